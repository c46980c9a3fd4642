// Developer entries that exercise the plug-in's process execution with real children:
// "VMwareTestProcExe" starts one child (by default this program again, in its child role) and
// holds it for 20 s; "TestProcExeZombie" starts two children of this program that end after
// 10 s while their handles are held for 15 s, so that they exist for a while only as ended
// processes. They run from a program with the "/entry" switch, never inside a client.
// Children are started with argument vectors; a program to start must be given by absolute
// path; the entries report failure through their result.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Utils/ThreadWait.h"
#include "Tests/Vdi/Client/EntryAppSetUp.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/Platform/PlatformProcExec.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace Tests::Vdi::Client
{
    namespace
    {
        namespace fs = boost::filesystem;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        constexpr int c_childWaitMs = 20000;
        constexpr int c_zombieChildMs = 10000;
        constexpr int c_zombieParentMs = 15000;
        constexpr int c_zombieChildren = 2;
        constexpr std::uint32_t c_zombiePauseMs = 100;
        // The children end 10 s after their own start, which a loaded machine may delay by
        // many seconds: collecting them waits well beyond that, but not for ever.
        constexpr int c_reapWaitMs = 60000;

        std::wstring ExePath() { return Utils::ExeName::Instance().Path(); }

        void CommonSetUp(const Utils::ArgStringList& args, AppUtils::TarselAppMode mode)
        {
            SetUpEntryApp(mode);
            if (!args.empty()) CvLogV2::GetRootLog().Add(Tags().Info, "FirstArg: {}", args[0]);
        }

        // A test object on a worker thread that ends itself; the entry waits for that end.
        template <class T, class P>
        int RunOnWorker(const P& params)
        {
            int result = 0;
            iCore::ThreadRunnerFuncProfile profile{1, "WorkerThread", Platform::LowPriority, 0, 0, false};
            auto runner = std::make_unique<iCore::ThreadRunnerFunc>(
                profile, [params, &result](iCore::MsgThread&) { new T(params, result); });
            runner.reset();
            return result;
        }

        class WorkerBase : public iCore::MsgObject
        {
        protected:
            explicit WorkerBase(const char* logName)
                : iCore::MsgObject(ThreadOwns), m_log(CvLogV2::GetRootLog(), logName)
            {
            }

            // Logs text (when not empty) and ends the thread after delayMs.
            void ExitAfter(const std::wstring& text, int delayMs, const std::function<void()>& before = {})
            {
                RunDelayed(
                    [this, text, before] {
                        if (before) before();
                        if (!text.empty()) m_log.Add(Tags().Info, text.c_str());
                        getMsgThread().RequestStop();
                    },
                    delayMs, false);
            }

            void StopNow(const std::wstring& text, int& result)
            {
                m_log.Add(Tags().Info, text.c_str());
                result = 1;
                getMsgThread().RequestStop();
            }

            CvLogV2::Log m_log;
        };

        struct ChildProcParams
        {
            bool launchSelf = false;
            bool childRun = false;
            std::wstring path;
        };

        class ChildProc : public WorkerBase
        {
        public:
            ChildProc(const ChildProcParams& p, int& result) : WorkerBase("ChildProc")
            {
                if (p.childRun)
                {
                    ExitAfter(L"Exit by stop flag", c_childWaitMs);
                    return;
                }
                const std::vector<std::wstring> args =
                    p.launchSelf ? std::vector<std::wstring>{L"/entry", L"VMwareTestProcExe", L"true"}
                                 : std::vector<std::wstring>{};
                const Platform::ProcExecResult r =
                    Platform::ExecProcess(p.path, args, QProcessEnvironment::systemEnvironment());
                if (!r.process)
                {
                    StopNow(L"Couldn't launch child process: " + r.error, result);
                    return;
                }
                m_child = r.process;
                m_log.Add(Tags().Info, L"Started child process {}: {}", r.processId, r.commandLine);
                ExitAfter(L"Exit by timeout", c_childWaitMs);
            }

        private:
            boost::shared_ptr<Platform::IProcExec> m_child;
        };

        class ChildZmbProc : public WorkerBase
        {
        public:
            ChildZmbProc(int, int&) : WorkerBase("ChildProc") { ExitAfter(L"", c_zombieChildMs); }
        };

        class ParentZmbProc : public WorkerBase
        {
        public:
            ParentZmbProc(int, int& result) : WorkerBase("ParentProc")
            {
                for (int i = 0; i < c_zombieChildren; ++i)
                {
                    const Platform::ProcExecResult r = Platform::ExecProcess(
                        ExePath(), {L"/entry", L"TestProcExeZombie", L"true"}, QProcessEnvironment::systemEnvironment());
                    if (!r.process)
                    {
                        StopNow(L"Couldn't launch child process: " + r.error, result);
                        return;
                    }
                    m_log.Add(Tags().Info, L"Started child process {}: {}", r.processId, r.commandLine);
                    m_children.push_back({r.processId, r.process});
                    Platform::Sleep(c_zombiePauseMs);
                }
                // The handles are given up only after the children are collected: none is
                // left behind as a zombie when the entry returns.
                ExitAfter(L"", c_zombieParentMs, [this, &result] {
                    for (const auto& c : m_children)
                    {
                        if (c.second->Wait(c_reapWaitMs))
                        {
                            m_log.Add(Tags().Info, "Child process {} ended with code {}, reaped", c.first,
                                      c.second->ExitInfo().code);
                            continue;
                        }
                        m_log.Add(Tags().Warning, "Child process {} still runs; killed", c.first);
                        c.second->Terminate();
                        c.second->Wait(c_reapWaitMs);
                        result = 1;
                    }
                    m_children.clear();
                });
            }

        private:
            std::vector<std::pair<std::int64_t, boost::shared_ptr<Platform::IProcExec>>> m_children;
        };

        int ProcExeEntry(const Utils::ArgStringList& args)
        {
            CommonSetUp(args, AppUtils::TarselAppMode::VdiModuleQuellix);
            ChildProcParams p;
            if (!args.empty())
            {
                // A bool text chooses the role; anything else is the program to start.
                const boost::optional<bool> flag = Utils::ParseBool(args[0]);
                if (flag)
                    p.childRun = *flag;
                else
                    p.path = Utils::Utf8ToUnicode(args[0]);
            }
            if (p.path.empty())
            {
                p.launchSelf = true;
                p.path = ExePath();
            }
            if (!fs::path(p.path).is_absolute() || !Utils::PathExists(p.path))
            {
                CvLogV2::GetRootLog().Add(Tags().Info, L"Exit because path is incorrect: {}", p.path);
                return 1;
            }
            return RunOnWorker<ChildProc>(p);
        }

        int ProcExeZombieEntry(const Utils::ArgStringList& args)
        {
            CommonSetUp(args, AppUtils::TarselAppMode::VdiModuleQuellix);
            const bool childRun = !args.empty() && Utils::ParseBool(args[0]).value_or(false);
            return childRun ? RunOnWorker<ChildZmbProc>(0) : RunOnWorker<ParentZmbProc>(0);
        }

        const Utils::AppEntry::Registrar g_zombie("TestProcExeZombie", &ProcExeZombieEntry, false);
        const Utils::AppEntry::Registrar g_procExe("VMwareTestProcExe", &ProcExeEntry, false);
    }
}
