#include "CrashReporter/CrHook.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "CrashReporter/CrHookImpl.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "Platform/StackTrace.h"
#include "Platform/Thread.h"
#include "Platform/UserData.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

namespace CrashReporter
{
    namespace
    {
        // Guards the hook, its attachments and the whole work of the exit handler.
        std::mutex g_mutex;
        // The thread that holds g_mutex (0: none), so that a failure of that thread while it
        // holds the lock (a fatal check in the installation, a fault while the crash files
        // are written) does not make the exit handler wait for itself.
        std::atomic<Platform::ThreadId> g_lockOwner{0};

        class CrLock
        {
        public:
            CrLock() : m_lock(g_mutex) { g_lockOwner = Platform::Thread::GetCurrentThreadID(); }
            ~CrLock() { g_lockOwner = 0; }
            CrLock(const CrLock&) = delete;
            CrLock& operator=(const CrLock&) = delete;

        private:
            std::lock_guard<std::mutex> m_lock;
        };

        bool LockHeldByThisThread()
        {
            return g_lockOwner.load() == Platform::Thread::GetCurrentThreadID();
        }

        Hook* g_pHook = nullptr;

        std::mutex g_infoMutex;
        AppBuildInfo g_buildInfo;

        // ---- the unhandled-exception filter

        class ExceptionFilter;
        ExceptionFilter* g_pFilter = nullptr;

        constexpr int c_faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
        // Writing the crash files runs on this stack after a stack overflow.
        constexpr std::size_t c_altStackSize = 1024 * 1024;

        [[noreturn]] void AbortForException(const Win::EXCEPTION_POINTERS& ep)
        {
            const Utils::ExceptionInfo info = Win::GetExceptionInfo(&ep);
            WinException exception(&ep);
            Platform::Abort(info.ToString(), L"Unhandled system exception", &exception);
        }

        class ExceptionFilter
        {
        public:
            ExceptionFilter()
            {
                ESS_ASSERT(g_pFilter == 0);
                // Loaded now: the unwinder's first use loads a library, which a signal
                // handler should not have to do.
                std::string warmUp;
                Platform::GetStackTrace(warmUp);
                Win::PrepareForFaults();

                void* stack = ::mmap(nullptr, c_altStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (stack != MAP_FAILED)
                {
                    stack_t ss{};
                    ss.ss_sp = stack;
                    ss.ss_size = c_altStackSize;
                    ::sigaltstack(&ss, nullptr);
                }
                struct sigaction sa{};
                sa.sa_sigaction = &SignalProc;
                // SA_NODEFER: a fault inside the report comes back here and ends as a
                // recursive exit instead of a kill by the kernel.
                sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
                sigemptyset(&sa.sa_mask);
                for (int sig : c_faultSignals) ::sigaction(sig, &sa, nullptr);
                m_previousTerminate = std::set_terminate(&TerminateProc);
            }

        private:
            static void SignalProc(int sig, siginfo_t* si, void* ucv)
            {
                ESS_ASSERT(g_pFilter != 0);
                // A signal sent by another process (si_code <= 0) is no fault of ours, and a
                // debugger that attached later wants to see the fault itself: the default
                // action takes over (the fault repeats when the handler returns).
                if (si == nullptr || si->si_code <= 0 || Platform::IsDebuggerPresent())
                {
                    struct sigaction dfl{};
                    dfl.sa_handler = SIG_DFL;
                    sigemptyset(&dfl.sa_mask);
                    ::sigaction(sig, &dfl, nullptr);
                    if (si == nullptr || si->si_code <= 0) ::raise(sig);
                    return;
                }
                // Describing the fault may need a lock the faulting code held.
                Platform::ArmExitWatchdog();
                const auto* uc = static_cast<const ucontext_t*>(ucv);
                Win::EXCEPTION_RECORD record;
                Win::FillSignalRecord(record, sig, si, uc);
                Win::EXCEPTION_POINTERS ep;
                ep.ExceptionRecord = &record;
                ep.ContextRecord = uc;
                AbortForException(ep);
            }

            // A thrown object that nothing caught.
            [[noreturn]] static void TerminateProc()
            {
                std::exception_ptr e = std::current_exception();
                if (!e) Platform::Abort(L"Unknown unhandled exception occurred", L"Unhandled Exception", nullptr);
                ucontext_t uc;
                ::getcontext(&uc);
                Win::CxxExceptionRecord record(e, &uc);
                if (!record.Valid())
                    Platform::Abort(L"Unknown unhandled exception occurred", L"Unhandled Exception", nullptr);
                AbortForException(*record.Pointers());
            }

            std::terminate_handler m_previousTerminate = nullptr;
        };

        CvLogV2::Log& CrashReporterLog()
        {
            static CvLogV2::Log* const log = new CvLogV2::Log(CvLogV2::GetRootLog(), "CrashReporter");
            return *log;
        }

        // The default action of SIGABRT: the kernel writes a core dump (as far as the core
        // limit lets it) and ends the process. Returns only if the signal could not end it.
        void EndWithCoreDump()
        {
            std::fflush(nullptr);
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGABRT, &dfl, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGABRT);
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(SIGABRT);
        }

        // Mode "Procdump": the core dump stands in for the outside tool's dump.
        bool StartProcDump(const HookParams&)
        {
            const std::string error = EnableCoreDumps();
            const auto& tags = CvLogV2::LegacyTags::Instance();
            if (error.empty())
                CrashReporterLog().Add(tags.Info, "ProcDump was installed");
            else
                CrashReporterLog().Add(tags.Info, "ProcDump run was failed: {}", error);
            return error.empty();
        }

    }

    Hook::Hook(const HookParams& params) : m_params(params)
    {
        if (m_params.mode == WinHookMode::Procdump)
        {
            StartProcDump(m_params);
            InstallSegfaultFilter();
        }
        if (m_params.mode == WinHookMode::Internal) InstallSegfaultFilter();
        // hookSetErrorMode: Linux shows no fault dialog box, there is nothing to guard.
        m_exitHandle = Platform::AddExitHandler([this](Platform::ExitInformation info) { Callback(info); });
    }

    void Hook::Callback(const Platform::ExitInformation& info)
    {
        // A failure of the thread that holds the lock: pass it through (the abort then
        // ends the process without crash files rather than hanging).
        if (LockHeldByThisThread()) return;
        CrLock lock;
        if (info.stage != 1) return;
        try
        {
            WriteCrash(info);
        }
        catch (const std::exception& e)
        {
            Halt(std::string("Unexpected exception in Callback(); ") + e.what());
        }
        // In mode "Procdump" an unhandled system exception (a fault, or a thrown object that
        // nothing caught) also leaves the core dump that the mode enabled.
        if (m_params.mode == WinHookMode::Procdump && info.sysInfo != nullptr) EndWithCoreDump();
        Platform::Terminate();
    }

    void Hook::WriteCrash(const Platform::ExitInformation& info)
    {
        namespace fs = boost::filesystem;
        const std::wstring crashPath = MakeCrashFilePath(m_params.path);
        const fs::path p(crashPath);
        const fs::path dumpPath = p.parent_path() / (p.stem().wstring() + L".dmp");
        if (WriteDumpFile(dumpPath.wstring(), info.sysInfo, m_params.fullDump)) AddAttachment(dumpPath.wstring(), "dump");
        WriteCrashReport(crashPath, *this, info);
    }

    void SetAppBuildInfo(const AppBuildInfo& info)
    {
        std::lock_guard lock(g_infoMutex);
        g_buildInfo = info;
    }

    AppBuildInfo GetAppBuildInfo()
    {
        std::lock_guard lock(g_infoMutex);
        return g_buildInfo;
    }

    std::wstring BaseReportPath()
    {
        const AppBuildInfo info = GetAppBuildInfo();
        if (!info.baseReportPath.empty()) return info.baseReportPath;
        return (boost::filesystem::path(Platform::UserDataHome()) / "Sonorel" / "CrashReports").wstring();
    }

    std::wstring VersionedReportPath()
    {
        return (boost::filesystem::path(BaseReportPath()) / Utils::AsciiToUnicode(GetAppBuildInfo().fullVersion)).wstring();
    }

    void InstallHook(const HookParams& params)
    {
        CrLock lock;
        ESS_ASSERT(g_pHook == 0);
        g_pHook = new Hook(params);
    }

    bool IsHookInstalled()
    {
        return g_pHook != nullptr;
    }

    bool AddAttachment(const std::wstring& path, const std::string& name)
    {
        CrLock lock;
        if (g_pHook == nullptr) return false;
        g_pHook->AddAttachment(path, name);
        return true;
    }

    bool InstallSegfaultFilter()
    {
        ESS_ASSERT(g_pFilter == 0);
        if (Platform::IsDebuggerPresent()) return true;
        g_pFilter = new ExceptionFilter();
        return true;
    }

    void Halt(const std::string& message)
    {
        std::string text = "CrashReporter halt\n" + message;
        std::string trace;
        Platform::GetStackTrace(trace);
        if (!trace.empty()) text += "\n" + trace;
        std::fputs(text.c_str(), stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
        Utils::DebugLogFile::Write(Utils::AsciiToUnicode(text), true);
        Platform::Terminate();
    }

    boost::optional<std::uint32_t> GetProcessErrorMode()
    {
        return boost::none;
    }

    std::string ErrorModeToString(std::uint32_t mode)
    {
        static const struct
        {
            std::uint32_t flag;
            const char* name;
        } c_flags[] = {
            {0x0001, "FAILCRITICALERRORS"},
            {0x0004, "SEM_NOALIGNMENTFAULTEXCEPT"},
            {0x0002, "SEM_NOGPFAULTERRORBOX"},
            {0x8000, "SEM_NOOPENFILEERRORBOX"},
        };
        std::string names;
        for (const auto& f : c_flags)
        {
            if ((mode & f.flag) == 0) continue;
            if (!names.empty()) names += " + ";
            names += f.name;
        }
        const std::string number = fmt::format("0x{:08x}", mode);
        return names.empty() ? number : fmt::format("{} ({})", names, number);
    }

    std::string ErrorModeToString()
    {
        const boost::optional<std::uint32_t> mode = GetProcessErrorMode();
        return mode ? ErrorModeToString(*mode) : std::string("N/A");
    }
}
