#pragma once

// A waitable on another process, opened by process id (pidfd_open on Linux).
// The engine watches its parent process with it.

#include <memory>
#include <string>
#include <sys/types.h>

#include "Platform/Waitable.h"

namespace Platform
{
    struct OpenProcessWaitableResult
    {
        // Null on failure. A breakable waitable (Win32::Waitable), so that it can be handed to
        // Utils::AsyncWaitableImpl::Create as it is.
        std::unique_ptr<IBreakingWaitable> waitable;
        std::wstring error;   // the error text; empty on success
    };

    // pidfd_open(pid); the waitable is signalled once the process has ended (for a child of
    // ours: once it is a zombie or reaped). Never throws for a failed open: the result carries
    // the system's error text instead.
    OpenProcessWaitableResult OpenProcessWaitable(pid_t pid);
}
