#pragma once

namespace Utils
{
    // One process-wide recursive mutex for the few places that serialise across modules.
    void LockGlobalMutex();
    void UnlockGlobalMutex();
}
