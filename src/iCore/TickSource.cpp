/*
 * Reads the monotonic clock as a 32-bit millisecond count and serves it from one shared object,
 * both as a plain tick source and as a timer clock, so the two views agree.
 */
#include "iCore/TickSource.h"

#include <ctime>

#include "iCore/TimerThreadClock.h"

namespace iCore
{
    namespace
    {
        class Monotonic : public ITimerClock
        {
        public:
            std::uint32_t GetTickCount() override
            {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
                // The cast keeps the low 32 bits, so the tick is 0 again after 4294967296 ms,
                // about 49.7 days.
                return static_cast<std::uint32_t>(ms);
            }
            void CycleRan(std::uint64_t) override {}
        };
    }

    ITimerClock& MonotonicTimerClock()
    {
        // Never freed: timers may read it late in process exit.
        static Monotonic* p = new Monotonic;
        return *p;
    }

    ITickSource& MonotonicTickSource()
    {
        return MonotonicTimerClock();
    }
}
