#pragma once

// Time moved by hand for whatever runs on message threads: the process's timer thread is made
// on a clock the test steps, for the life of a ManualTimerThread. Make it before the message
// threads it should drive and let it go after them; no other timer thread may exist then.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "iCore/TimerThread.h"
#include "iCore/TimerThreadClock.h"

namespace TestSupport
{
    class ManualTimerClock : public iCore::ITimerClock
    {
    public:
        explicit ManualTimerClock(std::uint32_t start) : m_now(start) {}

        std::uint32_t GetTickCount() override { return m_now.load(); }
        void Set(std::uint32_t tick) { m_now.store(tick); }
        void Add(std::uint32_t ms) { m_now.fetch_add(ms); }

        void CycleRan(std::uint64_t cycle) override
        {
            std::lock_guard lock(m_mutex);
            m_cycle = cycle;
            m_ran.notify_all();
        }

        // False when cycle number `cycle` has not ended within the time-out.
        bool WaitForCycle(std::uint64_t cycle, unsigned timeoutMs)
        {
            std::unique_lock lock(m_mutex);
            return m_ran.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_cycle >= cycle; });
        }

    private:
        std::atomic<std::uint32_t> m_now;
        std::mutex m_mutex;
        std::condition_variable m_ran;
        std::uint64_t m_cycle = 0;   // under m_mutex
    };

    class ManualTimerThread
    {
    public:
        explicit ManualTimerThread(std::uint32_t start) : m_clock(start), m_user(0, m_clock) {}
        ManualTimerThread(const ManualTimerThread&) = delete;
        ManualTimerThread& operator=(const ManualTimerThread&) = delete;

        ManualTimerClock& Clock() { return m_clock; }
        iCore::TimerThread& Thread() const { return m_user.GetTimerThread(); }

        // Wakes the timer thread and waits until a cycle that read the tick after this call has
        // posted its events; false when none did within the time-out.
        bool RunCycle(unsigned timeoutMs = 5000) { return m_clock.WaitForCycle(Thread().Wake(), timeoutMs); }

    private:
        ManualTimerClock m_clock;
        iCore::TimerThreadUser m_user;   // keeps the timer thread on m_clock
    };
}
