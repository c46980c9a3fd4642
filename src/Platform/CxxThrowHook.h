#pragma once

// The process's hook into the C++ runtime's throw entry: every throw anywhere passes through
// it before unwinding starts. Guarded execution notes the throw point's frames here; the layer
// above adds its own check through one observer, since this layer knows nothing of it.

#include <typeinfo>

namespace Platform
{
    // Called on the throwing thread for every thrown object; it may itself end the process.
    using CxxThrowObserver = void (*)(const std::type_info* type);

    // Replaces the observer (null: none). Any thread.
    void SetCxxThrowObserver(CxxThrowObserver observer);
}
