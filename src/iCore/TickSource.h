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

    // The source the timer thread reads; null puts the monotonic one back. The source must
    // outlive its use. Meant for tests that drive the tick by hand.
    void SetTickSource(ITickSource* pSource);

    std::uint32_t GetTickCount();
}
