#pragma once

// A child process that lives until the write end of its pipe is closed: something real for
// process waits to watch, ended when the test chooses.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace TestSupport
{
    class ChildProcess
    {
    public:
        ChildProcess()
        {
            int fds[2];
            if (::pipe(fds) != 0) throw std::runtime_error("pipe");
            m_pid = ::fork();
            if (m_pid == 0)
            {
                ::close(fds[1]);
                char c;
                while (::read(fds[0], &c, 1) != 0) {}
                ::_exit(0);
            }
            ::close(fds[0]);
            m_writeEnd = fds[1];
        }

        ~ChildProcess()
        {
            End();
            Reap();
        }

        ChildProcess(const ChildProcess&) = delete;
        ChildProcess& operator=(const ChildProcess&) = delete;

        pid_t Pid() const { return m_pid; }

        // Lets the child end.
        void End()
        {
            if (m_writeEnd >= 0) ::close(m_writeEnd);
            m_writeEnd = -1;
        }

        void Reap()
        {
            if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }

    private:
        pid_t m_pid = -1;
        int m_writeEnd = -1;
    };
}
