#pragma once

// The time base a timer thread is made with. Production uses the monotonic tick; a test gives
// one it moves by hand, and learns from it when the thread has looked at the new time.

#include <cstdint>

#include "iCore/TickSource.h"

namespace iCore
{
    class ITimerClock : public ITickSource
    {
    public:
        // On the timer thread, with the timer mutex held, when cycle number `cycle` (counted from
        // 1 for each timer thread) has posted its events and re-armed its timers. Must not block
        // or call back into the timer thread.
        virtual void CycleRan(std::uint64_t cycle) = 0;
    };

    // The monotonic tick (MonotonicTickSource) as a timer clock; nobody listens to its cycles.
    ITimerClock& MonotonicTimerClock();
}
