#pragma once

// Load for the benchmark's loaded mode: busy-loop child processes pinned to given cores,
// ended by their pids when the object goes.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

class CpuLoad
{
public:
    CpuLoad(int processes, const cpu_set_t& cores)
    {
        const pid_t parent = ::getpid();
        for (int i = 0; i < processes; ++i)
        {
            const pid_t pid = ::fork();
            if (pid == 0)
            {
                // Only system calls and a loop here: the parent has threads.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                ::sched_setaffinity(0, sizeof(cores), &cores);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~CpuLoad()
    {
        for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::vector<pid_t> m_pids;
};
