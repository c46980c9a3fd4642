#include "Platform/Abort.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "Platform/TextCodec.h"

namespace Platform
{
    namespace
    {
        std::atomic<ExitObserver> g_exitObserver{nullptr};

        void NotifyExitObserver(const ExitInformation& info)
        {
            if (ExitObserver observer = g_exitObserver.load(std::memory_order_acquire)) observer(info);
        }

        // Set by the first thread that aborts; atomic, so that two threads that abort
        // together cannot both walk the handler list.
        std::atomic<bool> g_exitInProgress{false};
        // This thread is inside Abort already (a handler or the reporting failed).
        thread_local bool t_inAbort = false;

        // The local time as Boost.Date_Time's to_simple_string writes it: 2023-Oct-31 20:06:21.
        std::string LocalTimeText()
        {
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            if (localtime_r(&now, &tm) == nullptr) return "could not convert calendar time to local time";
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%b-%d %H:%M:%S", &tm);
            return buf;
        }

        void WriteStderr(const std::string& s)
        {
            std::fwrite(s.data(), 1, s.size(), stderr);
            std::fflush(stderr);
        }
    }

    void SetExitObserver(ExitObserver observer)
    {
        g_exitObserver.store(observer, std::memory_order_release);
    }

    // Plain system calls and a stack buffer: a fault handler asks this, possibly while the
    // allocator's or a stream's lock is held.
    bool IsDebuggerPresent()
    {
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[4096];
        std::size_t len = 0;
        for (ssize_t n; len < sizeof buf - 1 && (n = ::read(fd, buf + len, sizeof buf - 1 - len)) != 0;)
        {
            if (n < 0)
            {
                if (errno == EINTR) continue;
                break;
            }
            len += static_cast<std::size_t>(n);
        }
        ::close(fd);
        buf[len] = 0;
        static constexpr char c_key[] = "\nTracerPid:";
        const char* p = std::strstr(buf, c_key);
        if (p == nullptr) return false;
        p += sizeof c_key - 1;
        while (*p == ' ' || *p == '\t') ++p;
        return *p >= '1' && *p <= '9';
    }

    namespace
    {
        void WatchdogProc(int)
        {
            static constexpr char c_text[] = "\nThe crash report did not finish in time: process ended\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, c_text, sizeof c_text - 1);
            ::_exit(c_abnormalExitCode);
        }
    }

    void ArmExitWatchdog()
    {
        struct sigaction sa{};
        sa.sa_handler = &WatchdogProc;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        // Any thread may take the alarm: the one that holds the lock may be the one reporting.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::alarm(c_exitWatchdogSeconds);
    }

    void Abort(const std::wstring& description, const std::wstring& location, const SysExceptionInfoBase* sysInfo)
    {
        const std::wstring text = description.empty() ? std::wstring(L"<no description>") : description;
        const std::string report = "\n\nAborted! " + LocalTimeText() + "\n" +
                                   // UTF-8 rather than the low byte of each character:
                                   // Cyrillic and other texts stay readable.
                                   UnicodeToUtf8(text) + "\n";

        // The report may block on a lock that the failing code held (the allocator's, a
        // stream's): the watchdog ends the process all the same.
        if (!IsDebuggerPresent()) ArmExitWatchdog();

        if (t_inAbort)
        {
            // A handler (or the report itself) failed and came back here: no second notice.
            WriteStderr(report);
            WriteStderr("\nRecursive exit!\n");
            Terminate();
        }
        t_inAbort = true;

        if (g_exitInProgress.exchange(true))
        {
            // Another thread is ending the process and its handlers are writing their
            // reports: this one only reports and waits for the end.
            WriteStderr(report);
            for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
            Terminate();
        }

        NotifyExitObserver(ExitInformation{0, text, location, sysInfo});
        WriteStderr(report);
        NotifyExitObserver(ExitInformation{1, text, location, sysInfo});
        Terminate();
    }

    void Terminate()
    {
        if (IsDebuggerPresent()) ::raise(SIGTRAP);
        std::fflush(nullptr);
        ::_exit(c_abnormalExitCode);
    }
}
