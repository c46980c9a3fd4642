// Developer entry "VMwareTestElf": starts one program the way the plug-in's environment would,
// detached or attached with a 30 s wait, and logs what it printed and how it ended.
//
//   /entry VMwareTestElf [detached (bool text)] [program] [arguments...]
//
// The default program is "launcher" beside the running program, never one under the user's
// writable data folder; a given program must be an absolute path. Arguments go to the
// program as they are (an argument vector, no shell). The result is 0 when the program was
// started (detached) or has ended (attached), otherwise 1.

#include <memory>
#include <string>

#include <QMetaEnum>
#include <QProcess>
#include <QStringList>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Exceptions.h"
#include "Tests/Vdi/Client/EntryAppSetUp.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace Tests::Vdi::Client
{
    namespace
    {
        namespace fs = boost::filesystem;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        constexpr int c_attachedWaitMs = 30000;
        const char* const c_defaultProgram = "launcher";

        fs::path ExeDir() { return fs::path(Utils::ExeName::Instance().Path()).parent_path(); }

        template <class E>
        std::string EnumKey(E value)
        {
            const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
            return key != nullptr ? key : std::to_string(static_cast<int>(value));
        }

        class RunBody : public iCore::MsgObject
        {
        public:
            RunBody(Utils::ArgStringList args, int& result)
                : iCore::MsgObject(ThreadOwns), m_log(CvLogV2::GetRootLog(), "RunBody")
            {
                bool detached = true;
                fs::path program = ExeDir() / c_defaultProgram;
                if (!args.empty())
                {
                    // Raises BadLexicalCast for anything but the twelve bool texts.
                    detached = LexicalCast<bool>(args[0]);
                    args.pop_front();
                }
                if (!args.empty())
                {
                    program = fs::path(Utils::Utf8ToUnicode(args[0]));
                    args.pop_front();
                }
                result = StartTestProc(detached, program, args) ? 0 : 1;
            }

        private:
            // True when the program was started (detached) or has ended (attached).
            bool StartTestProc(bool detached, const fs::path& program, const Utils::ArgStringList& args)
            {
                m_process.reset(new QProcess());
                QProcess* proc = m_process.get();
                QObject::connect(
                    proc, &QProcess::readyReadStandardOutput, proc,
                    [this, proc] {
                        m_log.Add(Tags().Info, L"RES: {}", QString::fromUtf8(proc->readAllStandardOutput()).toStdWString());
                    },
                    Qt::DirectConnection);
                QObject::connect(
                    proc, &QProcess::readyReadStandardError, proc,
                    [this, proc] {
                        m_log.Add(Tags().Warning, L"ERR: {}", QString::fromUtf8(proc->readAllStandardError()).toStdWString());
                    },
                    Qt::DirectConnection);

                const QString exe = QString::fromStdWString(program.wstring());
                const QString dir = QString::fromStdWString(program.parent_path().wstring());
                QStringList qargs;
                std::string joined;
                for (const std::string& a : args)
                {
                    qargs << QString::fromStdString(a);
                    joined += (joined.empty() ? "" : " ") + a;
                }
                m_log.Add(Tags().Info, L"Start, detached '{}', exe '{}', dir '{}', args '{}'",
                          std::wstring(detached ? L"true" : L"false"), program.wstring(), program.parent_path().wstring(),
                          Utils::Utf8ToUnicode(joined));

                bool success = false;
                qint64 pid = 0;
                bool ok = false;
                if (!program.is_absolute())
                {
                    // A bare or relative name would be looked up in PATH or the current folder.
                    m_log.Add(Tags().Warning, L"Program refused, not an absolute path: '{}'", program.wstring());
                }
                else if (detached)
                {
                    success = QProcess::startDetached(exe, qargs, dir, &pid);
                    if (!success) pid = 0;
                    ok = success;
                }
                else
                {
                    proc->setWorkingDirectory(dir);
                    proc->start(exe, qargs, QIODevice::ReadWrite);
                    if (proc->waitForFinished(c_attachedWaitMs))
                    {
                        m_log.Add(Tags().Warning, "StartTestProc, code: {}, {}, {}", proc->exitCode(),
                                  EnumKey(proc->exitStatus()), EnumKey(proc->error()));
                        ok = true;
                    }
                }
                m_log.Add(Tags().Warning, "StartTestProc: {}, {}", success, static_cast<std::int64_t>(pid));
                return ok;
            }

            CvLogV2::Log m_log;
            // Lives as long as this object: a program still running when it goes is ended.
            boost::shared_ptr<QProcess> m_process;
        };

        int Entry(const Utils::ArgStringList& args)
        {
            SetUpEntryApp(AppUtils::TarselAppMode::VdiModule);
            int result = 1;
            {
                const iCore::ThreadRunnerFuncProfile profile{0, "VMwareTestElfThread", Platform::LowPriority, 0, 0,
                                                             false};
                // The runner returns once the body is built, that is once the program was
                // started or waited for; its end stops the thread and deletes the body.
                iCore::ThreadRunnerFunc runner(profile, [args, &result](iCore::MsgThread&) {
                    try
                    {
                        new RunBody(args, result);
                    }
                    catch (const BadLexicalCast& e)
                    {
                        CvLogV2::GetRootLog().Add(Tags().Error, L"VMwareTestElf: bad detached flag: {}", e.Message());
                    }
                });
            }
            CvLogV2::GetRootLog().Add(Tags().Info, "Finished VMwareTestElf");
            return result;
        }

        const Utils::AppEntry::Registrar g_elf("VMwareTestElf", &Entry, false);
    }
}
