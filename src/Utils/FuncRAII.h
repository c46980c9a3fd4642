#pragma once

// Runs a function when it goes out of scope (scoped clean-up; also the usual undo
// handle, handed out as std::unique_ptr<Utils::IVirtualDestroy>).

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class FuncRAII : public IVirtualDestroy
    {
    public:
        // An empty function fails the fatal assertion "m_fn".
        explicit FuncRAII(const boost::function<void()>& fn) : m_fn(fn) { ESS_ASSERT(m_fn); }

        // Calls the function (when not empty), then clears it. An exception the function throws
        // is not caught here (and, from a destructor, ends the process).
        ~FuncRAII() override
        {
            if (!m_fn.empty()) m_fn();
            m_fn.clear();
        }

        FuncRAII(const FuncRAII&) = delete;
        FuncRAII& operator=(const FuncRAII&) = delete;

    protected:
        boost::function<void()> m_fn;
    };

    // A FuncRAII whose clean-up can be dropped before the scope ends.
    class FuncRAIIReset : public FuncRAII
    {
    public:
        using FuncRAII::FuncRAII;
        // Forget the function: the destructor then does nothing.
        void Reset() { m_fn.clear(); }
    };
}
