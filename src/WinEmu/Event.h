#pragma once

// An unnamed manual-reset event, created non-signalled. On Linux an eventfd:
// Set writes to it and nothing ever reads it, so once set it stays readable (signalled) for
// every later poll, as a manual-reset event that is never reset.

#include "WinEmu/Win32Utils.h"

namespace Win32
{
    // Stands for a Win32 manual-reset event: an eventfd.
    class Event
    {
    public:
        // ESS::Exception "Can't create event" when eventfd fails.
        Event();
        ~Event();
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        // ESS::Exception "Can't set event" when the write fails.
        void Set();
        // Whether the event is signalled (polls without waiting).
        bool IsSet() const;

        // The descriptor to poll for POLLIN.
        Handle Get() const { return m_fd; }

    private:
        Handle m_fd;
    };
}
