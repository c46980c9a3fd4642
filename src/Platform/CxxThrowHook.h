#pragma once

// The process's hook into the C++ runtime's throw entry: every throw anywhere passes through
// it before unwinding starts. The errors module above notes the throw point's frames for
// guarded execution and adds its own check through one observer, since this layer knows
// nothing of either.

#include <typeinfo>

namespace Platform
{
    // Called on the throwing thread for every thrown object; it may itself end the process.
    using CxxThrowObserver = void (*)(const std::type_info* type);

    // Replaces the observer (null: none). Any thread.
    void SetCxxThrowObserver(CxxThrowObserver observer);
}
