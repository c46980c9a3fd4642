#pragma once

// The asynchronous platform waitable. Waits on a Platform::IBreakingWaitable on a
// thread of its own and, when the wait ends, calls a cross-thread reference, so that the owner
// hears about it on its own thread. Destroying it stops the waiting (unless told to keep
// waiting) and never calls the reference afterwards.

#include <memory>
#include <string>

#include "Platform/Waitable.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    struct AsyncWaitableSetup
    {
        // Called once the wait has ended.
        CtRefImpl::CrossThreadRef reference;
        // When true, destroying the waitable does not interrupt the wait (and so blocks until
        // the waitable is signalled by itself).
        int keepWaitingOnDestruction = 0;
        // Wait slice in milliseconds for waitables that cannot be interrupted (values below 1
        // are taken as 1).
        int pollIntervalMs = 100;
        // Thread name; "AsyncWaitable" when empty.
        std::string name;
    };

    namespace AsyncWaitableImpl
    {
        // A null waitable fails "m_waitable".
        std::unique_ptr<IVirtualDestroy> Create(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                const AsyncWaitableSetup& setup);
    }
}
