#pragma once

// CPU time of a process's threads from /proc: nanoseconds on a CPU per thread
// (/proc/<pid>/task/<tid>/schedstat, else utime + stime of its stat in clock ticks), with the
// thread's name (comm). Two snapshots give each thread's share of a stretch of time.

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ThreadCpu
{
    struct Thread
    {
        std::string name;
        std::uint64_t ns = 0;
    };
    using Snapshot = std::map<int, Thread>;   // by tid

    inline std::vector<int> Tids(int pid)
    {
        std::vector<int> tids;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return tids;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atoi(e->d_name));
        ::closedir(d);
        return tids;
    }

    inline Snapshot Take(int pid)
    {
        Snapshot s;
        const long ticks = ::sysconf(_SC_CLK_TCK);
        for (int tid : Tids(pid))
        {
            const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
            Thread t;
            std::getline(std::ifstream(base + "/comm"), t.name);
            std::ifstream sched(base + "/schedstat");
            std::uint64_t ns = 0;
            if (sched >> ns)
            {
                t.ns = ns;
            }
            else
            {
                std::string stat;
                std::getline(std::ifstream(base + "/stat"), stat);
                const std::size_t close = stat.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(stat.substr(close + 2));
                std::string field;
                std::uint64_t utime = 0, stime = 0;
                // Fields 3.. after the name; utime and stime are the 14th and 15th.
                for (int i = 3; i <= 15 && rest >> field; ++i)
                {
                    if (i == 14) utime = std::stoull(field);
                    if (i == 15) stime = std::stoull(field);
                }
                t.ns = (utime + stime) * 1000000000ull / static_cast<std::uint64_t>(ticks);
            }
            s[tid] = t;
        }
        return s;
    }

    // Milliseconds of CPU per second of wall time between the snapshots, per thread. A thread
    // is named by its comm; where several share one, "#n" gives its place by thread id
    // (their order of creation, alike from call to call). Threads that came meanwhile count
    // from 0; threads that went are not counted.
    inline std::map<std::string, double> PerSecond(const Snapshot& before, const Snapshot& after, double wallS)
    {
        std::map<std::string, double> out;
        if (wallS <= 0) return out;
        std::map<std::string, int> shared, seen;
        for (const auto& [tid, t] : after) ++shared[t.name];
        for (const auto& [tid, t] : after)   // in order of thread id
        {
            const auto b = before.find(tid);
            const std::uint64_t start = b != before.end() ? b->second.ns : 0;
            const std::string name =
                shared[t.name] > 1 ? t.name + "#" + std::to_string(++seen[t.name]) : t.name;
            out[name] += static_cast<double>(t.ns - start) / 1e6 / wallS;
        }
        return out;
    }

    // Pins every thread of the process to the cores; threads it makes later inherit the mask.
    inline void Pin(int pid, const cpu_set_t& cores)
    {
        for (int tid : Tids(pid)) ::sched_setaffinity(tid, sizeof(cores), &cores);
    }
}
