#include <unistd.h>

#include <optional>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/AppSetupParams.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/Platform/PlatformProcExec.h"
#include "VdiCommon/Platform/TrustedProgram.h"
#include "VdiCommon/PluginBridge/PluginBridgeEx.h"
#include "iCore/MsgObject.h"

namespace VdiCommon::PluginBridge
{
    namespace
    {
        namespace fs = boost::filesystem;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // The engine beside the plug-in's folder; no file-name extension on this platform.
        const char* const c_engineProgram = "../Sonorel";

        std::string VdiModeName()
        {
            if (!TarselAppSetup::AppSetupInstanceInitialized()) return "VMware";
            return TarselAppSetup::AppSetupInstance().Params().GetVdiMode().ToString();
        }

        // Starts the engine once, in its constructor, and keeps its process handle only so
        // that the listener can tell the engine's connection from any other and the process
        // is reaped when it ends; releasing the handle leaves the engine running.
        class BridgeLauncher : public iCore::MsgObject, public IEngineProcess
        {
        public:
            BridgeLauncher(CvLogV2::Log& parentLog, const std::string& address)
                : iCore::MsgObject(CreatorOwns),
                  m_address(address),
                  m_log(std::make_unique<CvLogV2::Log>(parentLog, "Exec_prcLouncher", CvLogV2::CtorMode::Generator))
            {
                LaunchMediaExe();
            }

            std::int64_t Pid() const override { return m_pid; }

        private:
            void LaunchMediaExe()
            {
                const fs::path module(Utils::ExeName::Instance().Path());
                boost::system::error_code ec;
                const fs::path folder = fs::canonical(module.parent_path(), fs::current_path(), ec);
                if (ec)
                {
                    m_log->Add(Tags().Error, L"LaunchMediaExe: cannot find the plug-in's folder '{}': {}",
                               module.parent_path().wstring(), Utils::LocaleStringToUnicode(ec.message()));
                    return;
                }
                const fs::path program = (folder / c_engineProgram).lexically_normal();
                if (!Utils::PathExists(program))
                {
                    m_log->Add(Tags().Error, L"LaunchMediaExe: cannot find MediaExe file by path '{}'", program.wstring());
                    return;
                }
                const std::optional<fs::path> trusted = TrustedProgram(program);
                if (!trusted) return;

                const std::vector<std::wstring> args = {Utils::Utf8ToUnicode(VdiModeName()),
                                                        std::to_wstring(::getpid()),
                                                        Utils::Utf8ToUnicode(m_address)};
                m_log->Add(Tags().Info, L"LaunchMediaExe: launching MediaExe '{} {} {} {}'", trusted->wstring(), args[0],
                           args[1], args[2]);

                const Platform::ProcExecResult res = Platform::ExecProcess(
                    trusted->wstring(), args, QProcessEnvironment::systemEnvironment(), folder.wstring());
                if (!res.process)
                {
                    m_log->Add(Tags().Error, L"LaunchMediaExe: cannot launch MediaExe: {}", res.error);
                    return;
                }
                m_process = res.process;
                m_pid = res.processId;
                m_log->Add(Tags().Info, "LaunchMediaExe: success, pid {}", m_pid);
            }

            // The program as it is to be run (links resolved), when no other user than ours or
            // root can change it or put another in its place; otherwise none, logged.
            std::optional<fs::path> TrustedProgram(const fs::path& program)
            {
                const Platform::ProgramTrust trust = Platform::CheckProgramTrust(program.string());
                if (trust.problem.empty()) return fs::path(trust.path);
                m_log->Add(Tags().Error, L"LaunchMediaExe: refusing MediaExe '{}': {}", program.wstring(),
                           Utils::Utf8ToUnicode(trust.problem));
                return std::nullopt;
            }

            std::string m_address;
            std::unique_ptr<CvLogV2::Log> m_log;
            boost::shared_ptr<Platform::IProcExec> m_process;
            std::int64_t m_pid = 0;
        };
    }

    std::unique_ptr<IEngineProcess> LaunchEngine(CvLogV2::Log& parentLog, const std::string& port)
    {
        // Throws for a text that is no number, as a programming error of the caller would.
        const int p = std::stoi(port);
        return std::make_unique<BridgeLauncher>(parentLog, "127.0.0.1:" + std::to_string(p));
    }
}
