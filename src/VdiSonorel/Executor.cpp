/*
 * Checks the program arguments, sets up the process and holds the entry function until the
 * engine's thread has ended. AppEntry parses the mode, the parent id and the controller and
 * creates an Executor from them. Its constructor prepares configuration and log where the mode
 * needs them, then starts the thread that creates the main object; its destructor waits for that
 * thread. The log set-up hangs on a global pointer and outlives the executor.
 */
#include "VdiSonorel/Executor.h"

#include <string>

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/TarselAppMode.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvNet/Addr.h"
#include "CvNet/HostAddr.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/AppSetupParams.h"
#include "TarselAppSetup/LogSetup.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "VdiSonorel/PrintConsoleLine.h"
#include "VdiSonorel/Sonorel.h"
#include "iCore/ThreadRunner.h"

// Process-wide, like the set-up it belongs to; never released.
AppUtils::LogSetupInfo* g_engineLogSetup = nullptr;

namespace VdiSonorel
{
    ExecutorBase::EntryInit::EntryInit(const TarselAppSetup::VdiMode& mode)
    {
        const boost::filesystem::path appDir =
            boost::filesystem::path(Utils::ExeName::Instance().Path()).parent_path();
        const TarselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TarselAppMode::VdiModule,
                                                    mode, appDir);
        // Has to come before the log set-up, which takes its paths from the result.
        const TarselAppSetup::AppSetup& setup = TarselAppSetup::AppSetupInstanceSet(params);
        // The log set-up stays for the life of the process, as the set-up itself does.
        g_engineLogSetup =
            new AppUtils::LogSetupInfo(AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths()));
    }

    // The comparison is kept in a member because Start needs it again to decide whether the main
    // object gets the self-destroy flag.
    ExecutorBase::ExecutorBase(const TarselAppSetup::VdiMode& mode)
        : m_vdiActive(mode != TarselAppSetup::VdiMode(TarselAppSetup::VdiMode::NonActive))
    {
        // Has to precede the check below: the crash hook is installed only if the configuration
        // instance exists by then.
        if (m_vdiActive)
            m_entryInit = std::make_unique<EntryInit>(mode);
        // The crash hook reads the configuration; "NonActive" makes none, so it runs without.
        if (AppUtils::AppConfigInstanceInitialized())
            TarselAppSetup::InstallCrashHook();
        else
            CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Warning,
                                      "No configuration in this mode: the crash hook is not installed");
    }

    ExecutorBase::~ExecutorBase()
    {
        // Does nothing when a derived destructor has already joined, since the runner is null by
        // then.
        Join();
    }

    void ExecutorBase::Start(const SonorelControl::SncTranspSettings& settings, std::int64_t parentPid)
    {
        iCore::ThreadRunnerFuncProfile profile;
        // The functor only creates the main object and returns, so the thread has to go on after
        // it for that object to work.
        profile.keepRunning = 1;
        profile.threadName = "Sonorel";
        profile.threadPriority = 2;
        profile.creationTimeoutMs = 0;
        profile.runTimeoutMs = 0;
        const bool selfDestroy = !m_vdiActive;
        // Everything is captured by value: the functor runs on the new thread and must not refer
        // to the locals of this call.
        m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [settings, parentPid, selfDestroy](iCore::MsgThread&) {
            CreateSonorel(settings, parentPid, selfDestroy);
        });
    }

    void ExecutorBase::Join()
    {
        // Destroying the runner is what waits; with no runner the reset has no effect.
        m_runner.reset();
    }

    namespace
    {
        class Executor : public ExecutorBase
        {
        public:
            Executor(const TarselAppSetup::VdiMode& mode, std::int64_t parentPid,
                     const boost::optional<CvNet::HostAddr>& controller)
                : ExecutorBase(mode), m_controller(controller)
            {
                // Without a controller the engine gets default settings; with one they describe a
                // TCP client for that address.
                SonorelControl::SncTranspSettings settings;
                if (m_controller)
                    settings = SonorelControl::TcpClientArg(*m_controller);
                Start(settings, parentPid);
            }

            ~Executor() override
            {
                m_controller.reset();
                Join();
            }

        private:
            boost::optional<CvNet::HostAddr> m_controller;
        };

        // "host:port" with a host and a port that a TCP connection can use; anything else is
        // refused like a wrong argument instead of failing an assertion deeper down.
        bool ParseController(const std::string& text, boost::optional<CvNet::HostAddr>& controller)
        {
            // Text without a colon counts as "no controller", not as an error: the function
            // returns true and leaves the optional empty.
            if (text.empty() || text.find(':') == std::string::npos)
                return true;
            const CvNet::Addr addr(text, "");
            // An empty host or a port outside 0..65535, such as 70000, is refused before the
            // address is built; the finished address must still pass IsConsistent.
            if (addr.m_ip.empty() || addr.m_port < 0 || addr.m_port > 65535)
                return false;
            controller = CvNet::HostAddr(addr.m_ip, addr.m_port);
            return controller->IsConsistent();
        }
    }

    int AppEntry(const Utils::ArgStringList& args)
    {
        // All three arguments have to be present: a run without a controller still passes a third
        // one, with no colon in it.
        if (args.size() != 3)
        {
            PrintConsoleLine(std::string("entry arg: vdiMode ppid [host:port]"));
            return -1;
        }
        TarselAppSetup::VdiMode mode;
        if (!mode.FromString(args[0], false))
        {
            PrintConsoleLine(std::string("wrong arg: vdiMode"));
            return -1;
        }
        const std::int64_t parentPid = std::stoll(args[1], nullptr, 10);
        boost::optional<CvNet::HostAddr> controller;
        if (!ParseController(args[2], controller))
        {
            PrintConsoleLine(std::string("wrong arg: host:port"));
            return -1;
        }
        {
            // The enclosing block ends the executor's life here, so the wait for the engine thread
            // is over before "Exit!" is logged and the function returns.
            Executor executor(mode, parentPid, controller);
        }
        CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Info, "Exit!");
        return 0;
    }

    namespace
    {
        // Both names lead to the same function, registered while the namespace-scope objects are
        // initialised.
        const Utils::AppEntry::Registrar g_app("app", &AppEntry, true);
        const Utils::AppEntry::Registrar g_sonorel("Sonorel", &AppEntry, true);
    }
}
