#pragma once

// One owned handle (a file descriptor on Linux), never invalid; closed through
// Win32::CloseHandleLogged with the owner name "HandleHolder".

#include "WinEmu/Win32Utils.h"

namespace Win32
{
    // Stands for an owned Win32 HANDLE: a file descriptor.
    class HandleHolder
    {
    public:
        // Fatal assertion "h" when the descriptor is invalid (negative).
        explicit HandleHolder(Handle h);
        ~HandleHolder();
        HandleHolder(const HandleHolder&) = delete;
        HandleHolder& operator=(const HandleHolder&) = delete;

        Handle Get() const { return m_h; }

    private:
        Handle m_h;
    };
}
