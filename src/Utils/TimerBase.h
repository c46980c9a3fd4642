#pragma once

#include <cstdint>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // A stopwatch over a millisecond clock that the derived class supplies. Times are
    // unsigned 32-bit and wrap with the clock.
    class TimerBase : public IBasicInterface
    {
    public:
        virtual std::uint32_t Now() = 0;
        // Returns after `interval` milliseconds; the base form polls the clock.
        virtual void Wait(std::uint32_t interval);

        void Start() { m_start = Now(); }
        std::uint32_t Elapsed() { return Now() - m_start; }
        void Reset();

    protected:
        // Asks a running Wait to restart the timer with the same interval when it ends.
        void SetRestart() { m_restart = true; }

    private:
        std::uint32_t m_start = 0;
        std::uint32_t m_interval = 0;
        bool m_restart = false;
    };

    // Milliseconds of the monotonic clock; Wait sleeps.
    class TimerTicks : public TimerBase
    {
    public:
        std::uint32_t Now() override;
        void Wait(std::uint32_t interval) override;
    };
}
