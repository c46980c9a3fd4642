/*
 * Runs a wrapping millisecond stopwatch: the base Wait polls Now() through Elapsed(), while
 * TimerTicks supplies the monotonic clock and sleeps instead, leaving the stopwatch fields as they
 * were.
 */
#include "Utils/TimerBase.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace Utils
{
    void TimerBase::Wait(std::uint32_t interval)
    {
        m_interval = interval;
        // Drops a restart request made before this call; one made while the loop runs is kept.
        m_restart = false;
        // Unsigned subtraction in Elapsed() survives a clock wrap: a start of 4294967290 and a
        // Now() of 4 give 10.
        m_start = Now();
        // An interval of 0 has been reached at once.
        while (Elapsed() < m_interval)
        {
        }
        if (m_restart)
        {
            m_restart = false;
            m_start = Now();
        }
        else
        {
            Reset();
        }
    }

    void TimerBase::Reset()
    {
        m_start = 0;
        m_interval = 0;
        m_restart = false;
    }

    std::uint32_t TimerTicks::Now()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
        // Wraps like a 32-bit tick count.
        return static_cast<std::uint32_t>(ms);
    }

    void TimerTicks::Wait(std::uint32_t interval)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
}
