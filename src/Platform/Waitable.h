#pragma once

// Waitables: the interfaces. Win32::Waitable (WinEmu/Waitable.h) waits for a descriptor to
// become readable (a pidfd, an eventfd, ...) or for its break event.

#include <cstdint>

namespace Platform
{
    class IWaitable
    {
    public:
        virtual ~IWaitable() = default;
        // Time-out in milliseconds, -1 (any negative value) = no time-out.
        // False only when the time-out ran out.
        virtual bool Wait(const std::int32_t& timeoutMs) = 0;
    };

    class IBreakingWaitable : public IWaitable
    {
    public:
        // Wakes a thread that waits; every later Wait returns true at once.
        virtual void Break() = 0;
        virtual bool IsBreakable() = 0;
    };
}
