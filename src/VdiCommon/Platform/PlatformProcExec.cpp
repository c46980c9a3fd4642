#include "VdiCommon/Platform/PlatformProcExec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/EssAssertElse.h"
#include "VdiCommon/Platform/ProcAppArgs.h"
#include "WinEmu/Win32Utils.h"
#include "Utils/StringUtils.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Platform
{
    namespace
    {
        std::string ToLocal(const std::wstring& s) { return Utils::UnicodeToUtf8(s); }

        ProcExitInfo FromSiginfo(const siginfo_t& info)
        {
            ProcExitInfo res;
            if (info.si_code == CLD_EXITED)
            {
                res.exited = true;
                res.code = info.si_status;
            }
            else
            {
                res.signal = info.si_status;
            }
            return res;
        }

        // A handle that fails to close is our fault (closed twice, or never ours): a soft check.
        void CloseChecked(int pidfd)
        {
            if (::close(pidfd) != 0)
                ESS::AssertElse::DoProcess("CloseHandle(m_pi.hProcess)", ESS_HERE, "");
        }

        // Reaps children whose handles were released while they still ran. One thread,
        // started on first need, sleeping in poll on their pidfds and a wake-up event.
        class ChildReaper
        {
        public:
            // Never destroyed: a handle may be released late in the process's end, and the
            // thread, asleep in poll, ends with the process.
            static ChildReaper& Instance()
            {
                static ChildReaper* reaper = new ChildReaper;
                return *reaper;
            }

            // Takes over the pidfd.
            void Add(int pidfd)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_thread.joinable())
                {
                    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                    if (m_wake < 0)
                    {
                        // Without the thread the child is still ours: a blocking reap would
                        // stall the caller, so it becomes a zombie until the process ends.
                        ::close(pidfd);
                        return;
                    }
                    m_thread = std::thread([this] { Run(); });
                }
                m_fds.push_back(pidfd);
                Wake();
            }

        private:
            void Wake()
            {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t r = ::write(m_wake, &one, sizeof(one));
            }

            void Run()
            {
                for (;;)
                {
                    std::vector<pollfd> polls;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        polls.push_back({m_wake, POLLIN, 0});
                        for (int fd : m_fds) polls.push_back({fd, POLLIN, 0});
                    }
                    // A poll that fails (out of memory, more descriptors than the limit now
                    // allows) must not end the reaping: look at every child a little later.
                    const bool polled = ::poll(polls.data(), polls.size(), -1) >= 0;
                    if (!polled && errno != EINTR) std::this_thread::sleep_for(c_retryAfterPollError);

                    std::uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof(count));
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (std::size_t i = 1; i < polls.size(); ++i)
                    {
                        if (polled && polls[i].revents == 0) continue;
                        if (!Reap(polls[i].fd)) continue;
                        CloseChecked(polls[i].fd);
                        std::erase(m_fds, polls[i].fd);
                    }
                }
            }

            // True when the child is done with: reaped now, or not ours to wait for any more
            // (reaped by someone else).
            static bool Reap(int pidfd)
            {
                siginfo_t info{};
                return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                WEXITED | WNOHANG) != 0 ||
                       info.si_pid != 0;
            }

            static constexpr std::chrono::milliseconds c_retryAfterPollError{100};

            std::mutex m_mutex;
            std::vector<int> m_fds;
            int m_wake = -1;
            std::thread m_thread;
        };

        class ProcExec : public IProcExec
        {
        public:
            // The pidfd stands for the process handle and the process id for the thread handle.
            ProcExec(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd)
            {
                if (m_pidfd < 0) ESS::AssertElse::DoProcess("pi.hProcess != INVALID_HANDLE_VALUE", ESS_HERE, "");
                if (m_pid <= 0) ESS::AssertElse::DoProcess("pi.hThread != INVALID_HANDLE_VALUE", ESS_HERE, "");
            }

            // The last reference: no other thread can be inside a call.
            ~ProcExec() override
            {
                // Still ours to reap, now or when it ends; the process itself keeps running.
                if (m_reaped || TryReap())
                {
                    CloseChecked(m_pidfd);
                    return;
                }
                ChildReaper::Instance().Add(m_pidfd);
            }

            bool Wait(const int& timeoutMs) override
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_reaped) return true;
                }
                // Waits outside the lock: other threads may wait, read or kill meanwhile.
                pollfd p{m_pidfd, POLLIN, 0};
                int r;
                do
                    r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
                while (r < 0 && errno == EINTR);
                if (r != 1) return false;
                std::lock_guard<std::mutex> lock(m_mutex);
                return TryReap();
            }

            std::wstring Terminate() override
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_reaped) return Win32::GetErrorText(ESRCH);
                if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0)
                    return Win32::GetErrorText(errno);
                return std::wstring();
            }

            ProcExitInfo ExitInfo() const override
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_exit;
            }

        private:
            // Under m_mutex (or from the destructor): the reaping and its record are one step,
            // so a waiter never sees the child reaped before its exit is recorded.
            bool TryReap()
            {
                if (m_reaped) return true;
                siginfo_t info{};
                if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) != 0)
                {
                    // Someone else reaped it (a host that waits for any child): it has ended.
                    if (errno == ECHILD) m_reaped = true;
                    return m_reaped;
                }
                if (info.si_pid == 0) return false;
                m_exit = FromSiginfo(info);
                m_reaped = true;
                return true;
            }

            pid_t m_pid;
            int m_pidfd;
            mutable std::mutex m_mutex;   // guards m_reaped and m_exit
            bool m_reaped = false;
            ProcExitInfo m_exit;
        };

        // Frees the spawn attribute objects on every path.
        struct SpawnActions
        {
            SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
            ~SpawnActions()
            {
                if (ok) ::posix_spawn_file_actions_destroy(&actions);
            }
            posix_spawn_file_actions_t actions;
            bool ok = false;
        };

        ProcExecResult Failure(int err, const std::wstring& commandLine)
        {
            ProcExecResult res;
            res.error = Win32::GetErrorText(err);
            res.commandLine = commandLine;
            return res;
        }
    }

    ProcExecResult ExecProcess(const std::wstring& path, const std::vector<std::wstring>& args,
                               QProcessEnvironment env, const std::wstring& workingDir)
    {
        const Win32::ProcAppArgs appArgs(path, args);
        const Win32::ProcAppArgs::ArgsTempWrapper commandLine(appArgs.CommandLine());

        std::vector<std::string> argStore;
        argStore.push_back(ToLocal(path));
        for (const std::wstring& a : args) argStore.push_back(ToLocal(a));
        std::vector<char*> argv;
        for (std::string& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStore;
        for (const QString& kv : env.toStringList()) envStore.push_back(kv.toStdString());
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        SpawnActions fa;
        if (!fa.ok) return Failure(ENOMEM, commandLine.Text());
        // Sockets and files of the host (the listener among them) stay with the host.
        int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
        if (rc == 0 && !workingDir.empty())
        {
            const std::string dir = ToLocal(workingDir);
            rc = ::posix_spawn_file_actions_addchdir_np(&fa.actions, dir.c_str());
        }
        if (rc != 0) return Failure(rc, commandLine.Text());

        pid_t pid = 0;
        rc = ::posix_spawn(&pid, argStore[0].c_str(), &fa.actions, nullptr, argv.data(), envp.data());
        if (rc != 0) return Failure(rc, commandLine.Text());

        // Our own unreaped child: its id cannot be reused before we open the pidfd.
        const long fd = ::syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
        if (fd < 0)
        {
            const int err = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return Failure(err, commandLine.Text());
        }

        ProcExecResult res;
        res.process = boost::make_shared<ProcExec>(pid, static_cast<int>(fd));
        res.processId = pid;
        res.commandLine = commandLine.Text();
        return res;
    }
}
