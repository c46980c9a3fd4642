#include "Utils/ThreadWait.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "ESS/Assert.h"

namespace
{
    bool TaskExists(std::uint32_t tid)
    {
        struct stat st;
        const std::string path = "/proc/self/task/" + std::to_string(tid);
        return ::stat(path.c_str(), &st) == 0;
    }
}

namespace Platform
{
    ThreadWaitResult WaitForThread(std::uint32_t threadId, std::int32_t timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        if (threadId == 0 || !TaskExists(threadId)) return ThreadWaitResult::Error;
        const bool infinite = timeoutMs < 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
        auto step = std::chrono::microseconds(200);
        for (;;)
        {
            if (!TaskExists(threadId)) return ThreadWaitResult::OK;
            const auto now = Clock::now();
            if (!infinite && now >= deadline) return ThreadWaitResult::Timeout;
            Clock::duration sleep = step;
            if (!infinite) sleep = std::min<Clock::duration>(sleep, deadline - now);
            std::this_thread::sleep_for(sleep);
            step = std::min(step * 2, std::chrono::microseconds(10000));
        }
    }

    std::string ToString(ThreadWaitResult r)
    {
        switch (r)
        {
        case ThreadWaitResult::OK: return "OK";
        case ThreadWaitResult::Error: return "Error";
        case ThreadWaitResult::Timeout: return "Timeout";
        }
        ESS_THROW_MSG(ESS::NoReturnException, L"No return!");
    }

    void Sleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}
