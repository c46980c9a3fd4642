#pragma once

#include "ESS/Exceptions.h"

namespace ESS
{
    // Sees every exception before it is thrown and every assertion before the process ends.
    // Registered by its owner; the destructor removes it.
    class ExceptionHook
    {
    public:
        ExceptionHook() = default;
        ExceptionHook(const ExceptionHook&) = delete;
        ExceptionHook& operator=(const ExceptionHook&) = delete;
        virtual ~ExceptionHook();
        virtual void Hook(const BaseException* pE) = 0;
    };

    // Thrown by a hook: stop the walk, the failure goes on as before.
    class BreakHookChain {};
    // Thrown by a hook: this object propagates instead of the exception being raised.
    class HookRethrow {};

    void RegisterHook(ExceptionHook* pHook);
    void UnregisterHook(ExceptionHook* pHook);
    void ProcessHook(const BaseException* pE);
}
