#pragma once

// Stops a process (SIGSTOP: a sound server then accepts connections but answers nothing) and
// lets it go on after `after`, or at the latest when this object goes, on every path.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport
{
    class StoppedProcess
    {
    public:
        // A pid below 1 is never signalled: kill() would take it for a process group, or all.
        StoppedProcess(pid_t pid, std::chrono::milliseconds after) : m_pid(pid)
        {
            if (m_pid > 0) ::kill(m_pid, SIGSTOP);
            m_thread = std::thread([this, after] {
                std::unique_lock l(m_mutex);
                m_cv.wait_for(l, after, [this] { return m_done; });
                if (m_pid > 0) ::kill(m_pid, SIGCONT);
            });
        }

        ~StoppedProcess()
        {
            {
                std::lock_guard l(m_mutex);
                m_done = true;
            }
            m_cv.notify_all();
            m_thread.join();
        }

        StoppedProcess(const StoppedProcess&) = delete;
        StoppedProcess& operator=(const StoppedProcess&) = delete;

    private:
        pid_t m_pid;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_done = false;
        std::thread m_thread;
    };
}
