#include "Utils/ThreadWait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
    struct ThreadEndState
    {
        std::mutex mutex;
        std::condition_variable cond;
        bool ended = false;
    };

    namespace
    {
        // One per thread, made at the thread's first CurrentThreadEnd: its destructor runs when
        // the thread's body has returned.
        struct EndSignal
        {
            std::shared_ptr<ThreadEndState> state = std::make_shared<ThreadEndState>();
            ~EndSignal()
            {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->ended = true;
                }
                state->cond.notify_all();
            }
        };
    }

    ThreadEnd CurrentThreadEnd()
    {
        thread_local EndSignal signal;
        ThreadEnd end;
        end.m_state = signal.state;
        return end;
    }

    ThreadWaitResult WaitForThread(const ThreadEnd& thread, std::int32_t timeoutMs)
    {
        if (!thread.m_state) return ThreadWaitResult::Error;
        ThreadEndState& st = *thread.m_state;
        std::unique_lock<std::mutex> lock(st.mutex);
        if (st.ended) return ThreadWaitResult::Error;
        if (timeoutMs < 0)
            st.cond.wait(lock, [&] { return st.ended; });
        else
            st.cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return st.ended; });
        return st.ended ? ThreadWaitResult::OK : ThreadWaitResult::Timeout;
    }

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
