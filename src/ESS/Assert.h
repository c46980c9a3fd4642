#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ESS/CppLocation.h"
#include "ESS/Exceptions.h"

namespace ESS
{
    [[noreturn]] void AssertionFailed(const std::wstring& message, const CppLocation& location,
                                      bool offerToHooks);
    std::wstring MakeMessage(const std::string& text);
    void StoreStackTrace(BaseException& e);
    void ProcessHook(const BaseException* pE);

    // The recoverable raise: stack trace, hooks, then a copy is thrown.
    template <class E, class... Args>
    [[noreturn]] void RaiseException(const CppLocation& location, const std::wstring& message,
                                     std::unique_ptr<IExtraInfo> extra, Args&&... args)
    {
        E e(message, location, std::forward<Args>(args)..., std::move(extra));
        StoreStackTrace(e);
        ProcessHook(&e);
        throw E(e);
    }

    // The text of the calling thread: its registered name and id, or the id alone.
    std::wstring ThreadText();
    // Where ThreadText learns a thread's text: thread names live above this module, which
    // installs its source at start-up. Null: the id alone.
    using ThreadTextSource = std::wstring (*)(std::uint32_t threadId);
    void SetThreadTextSource(ThreadTextSource source);

    // While alive, asks for exceptions of this thread without a stack trace.
    class ExceptionStackTraceScopedDisabler
    {
    public:
        ExceptionStackTraceScopedDisabler();
        ~ExceptionStackTraceScopedDisabler();
        ExceptionStackTraceScopedDisabler(const ExceptionStackTraceScopedDisabler&) = delete;
        ExceptionStackTraceScopedDisabler& operator=(const ExceptionStackTraceScopedDisabler&) = delete;
        static bool IsSet();

    private:
        bool m_saved;
    };
}

// A failed check reports the expression text as written.
#define ESS_ASSERT(expr)                                                                  \
    do {                                                                                  \
        if (!(expr)) ::ESS::AssertionFailed(::ESS::MakeMessage(#expr), ESS_HERE, true);   \
    } while (false)

// A fatal failure with a narrow message of its own.
#define ESS_HALT(text) ::ESS::AssertionFailed(::ESS::MakeMessage(text), ESS_HERE, true)

#define ESS_UNIMPLEMENTED ESS_HALT("Unimplemented!")

// Raises exception class E with a wide message through the hooks.
#define ESS_THROW_MSG(E, msg) ::ESS::RaiseException<E>(ESS_HERE, (msg), nullptr)

#define ESS_THROW_T(E, msg, value) ::ESS::RaiseException<E>(ESS_HERE, (msg), nullptr, (value))
