#pragma once

// Waitables. Platform::IWaitable / IBreakingWaitable are the interfaces;
// Win32::Waitable waits for a descriptor to become readable (a pidfd, an eventfd, ...) or
// for its break event.

#include <cstdint>
#include <memory>

#include "Platform/WinEmu/Event.h"
#include "Platform/WinEmu/HandleHolder.h"
#include "Utils/IBasicInterface.h"

namespace Platform
{
    class IWaitable : public Utils::IBasicInterface
    {
    public:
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

namespace Win32
{
    // Stands for WaitForSingleObject on a handle: poll on a file descriptor.
    class Waitable : public Platform::IBreakingWaitable
    {
    public:
        // Takes ownership of the object to wait for. A null holder fails "m_object".
        explicit Waitable(std::unique_ptr<HandleHolder> object);
        ~Waitable() override;   // closes the break event, then the object

        // poll() for the object or the break event. False only when the wait timed out and the
        // time-out was not infinite; signalled, broken or a failed wait all give true (a failed
        // wait reads as "ended", as the Windows original does).
        bool Wait(const std::int32_t& timeoutMs) override;
        void Break() override { m_break.Set(); }
        bool IsBreakable() override { return true; }

    private:
        std::unique_ptr<HandleHolder> m_object;
        Event m_break;
    };
}
