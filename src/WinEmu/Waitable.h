#pragma once

// Win32::Waitable: waits for a descriptor to become readable (a pidfd, an eventfd, ...) or
// for its break event.

#include <cstdint>
#include <memory>

#include "Platform/Waitable.h"
#include "WinEmu/Event.h"
#include "WinEmu/HandleHolder.h"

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
