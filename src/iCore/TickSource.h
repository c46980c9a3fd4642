#pragma once

// The millisecond tick of the timer thread: a 32-bit counter that wraps from 0xFFFFFFFF to 0.
// Every time difference on it is an unsigned 32-bit subtraction.

#include <cstdint>

namespace iCore
{
    class ITickSource
    {
    public:
        virtual ~ITickSource() = default;
        virtual std::uint32_t GetTickCount() = 0;
    };

    // Milliseconds of the monotonic clock, cut to 32 bits.
    ITickSource& MonotonicTickSource();

    // The tick of the process's timer thread: the clock it was made with while one exists, the
    // monotonic one otherwise, so that ticks read outside the timers compare with theirs.
    // Defined in TimerThread.cpp, beside the instance whose clock it reads.
    std::uint32_t GetTickCount();
}
