#include "Platform/CxxThrowHook.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>

namespace
{
    std::atomic<Platform::CxxThrowObserver> g_observer{nullptr};
}

namespace Platform
{
    void SetCxxThrowObserver(CxxThrowObserver observer)
    {
        g_observer.store(observer, std::memory_order_release);
    }
}

// Every throw goes through __cxa_throw; ours looks at the type, then forwards to the runtime's.
// Declared as the C++ runtime's header declares it, so every compiler sees one function.
namespace __cxxabiv1
{
    extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
    {
        using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
        static ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
        if (Platform::CxxThrowObserver observer = g_observer.load(std::memory_order_acquire)) observer(type);
        next(object, type, destructor);
        __builtin_unreachable();
    }
}
