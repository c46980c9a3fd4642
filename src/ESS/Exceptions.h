/*
 * Defines the exception types that the raise functions fill in and show to the hooks.
 * BaseException holds message, location, optional extra data and a stack trace set after
 * construction; what() turns them into text on demand. RaiseException throws a copy of the object
 * the hooks saw, so copying has to carry everything over, including a clone of the extra data.
 */
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "ESS/CppLocation.h"

namespace ESS
{
    // Optional data an exception carries; owned by the exception and cloned with it.
    class IExtraInfo
    {
    public:
        virtual ~IExtraInfo() = default;
        virtual std::unique_ptr<IExtraInfo> Clone() const = 0;
    };

    class BaseException : public std::exception
    {
    public:
        BaseException(const std::wstring& message, const CppLocation& location,
                      std::unique_ptr<IExtraInfo> extra = nullptr);
        BaseException(const BaseException& other);
        BaseException& operator=(const BaseException& other);
        ~BaseException() override;

        const char* what() const noexcept override;
        std::wstring FullText() const;

        const CppLocation& Location() const { return m_location; }
        const std::wstring& Message() const { return m_message; }
        const std::string& StackTrace() const { return m_stackTrace; }
        // Null when nothing was attached; the exception keeps ownership.
        const IExtraInfo* ExtraInfo() const { return m_extra.get(); }
        void SetStackTrace(const std::string& trace);

    private:
        CppLocation m_location;
        std::wstring m_message;
        std::unique_ptr<IExtraInfo> m_extra;
        std::string m_stackTrace;
        // Filled by the first what() and emptied by SetStackTrace, so a later trace still reaches
        // the text. Copies inherit it, and it names the thread that made that first call.
        mutable std::string m_textCache;
    };

    class Exception : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // An exception that carries one value of its own beside the message.
    template <class T>
    class BaseExceptionT : public Exception
    {
    public:
        // The value sits between location and extra because RaiseException forwards its arguments
        // there: ESS_THROW_T(E, msg, 5) constructs E(msg, location, 5, nullptr).
        BaseExceptionT(const std::wstring& message, const CppLocation& location, const T& value,
                       std::unique_ptr<IExtraInfo> extra = nullptr)
            : Exception(message, location, std::move(extra)), m_value(value)
        {
        }
        const T& Value() const { return m_value; }

    private:
        T m_value;
    };

    class IExceptionTrait
    {
    public:
        virtual ~IExceptionTrait() = default;
    };
    // Not written to the application's log by its exception hook.
    class INonTraceable : public IExceptionTrait {};
    class INoStackTrace : public IExceptionTrait {};

    // T is unused inside and only makes each instantiation a distinct type to catch.
    // IExceptionTrait is inherited twice, so convert to one of the two traits, not to it.
    template <class T>
    class InternalException : public Exception, public INonTraceable, public INoStackTrace
    {
    public:
        using Exception::Exception;
    };

    // Not an Exception, so handlers for that type do not catch it. AssertionFailed builds one for
    // the hooks and the final report without throwing it.
    class Assertion : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    class NoReturnException : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    class TutException : public BaseException
    {
    public:
        using BaseException::BaseException;
    };
}

class BadLexicalCast : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};
