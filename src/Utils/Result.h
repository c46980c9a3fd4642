#pragma once

// Typed results: the outcome of a call into a library, carrying on failure the library's error
// value, an optional context, the source location that made it and (for some libraries) the
// stack trace at that point. Copies share the error object.

#include <memory>
#include <string>
#include <typeinfo>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    // The outcome of an operation: no error object means success.
    class ResultBase
    {
    public:
        class IError : public IBasicInterface
        {
        public:
            // "UResult<type>: value[ 'context'][ @ location][\n*Stack trace*\n...]".
            virtual std::wstring Text() const = 0;
            virtual std::wstring Context() const = 0;
            virtual ESS::CppLocation Location() const = 0;
            virtual std::wstring StackTrace() const = 0;
            // For a caller that cannot go on: a fatal assertion at location.
            [[noreturn]] virtual void AssertFailure(const ESS::CppLocation& location,
                                                    const std::wstring& context) const = 0;
            // For a caller that wants an exception: raises the result's exception, which
            // shares result's error object.
            [[noreturn]] virtual void Throw(const ESS::CppLocation& location, const std::wstring& context,
                                            const ResultBase& result) const = 0;
        };

        using ErrorPtr = boost::shared_ptr<const IError>;

        ResultBase() = default;
        explicit ResultBase(ErrorPtr error) : m_error(std::move(error)) {}

        bool Ok() const { return !m_error; }
        bool Failed() const { return static_cast<bool>(m_error); }

        const ErrorPtr& Err() const
        {
            ESS_ASSERT(m_error);
            return m_error;
        }

    protected:
        ErrorPtr m_error;
    };

    // Raised for a failed result; copies share the result's error object.
    class ResultException : public ESS::Exception
    {
    public:
        ResultException(const std::wstring& message, const ESS::CppLocation& location,
                        ResultBase::ErrorPtr error, std::unique_ptr<ESS::IExtraInfo> extra = nullptr);

        const ResultBase::ErrorPtr& Error() const { return m_error; }

    private:
        ResultBase::ErrorPtr m_error;
    };

    namespace ResultImpl
    {
        // The run-time name of the error type as the system shows type names.
        std::wstring TypeName(const std::type_info& type);
        std::wstring Widen(const std::string& text);
        // "UResult<typeName>: valueText[ 'context'][ @ location][\n*Stack trace*\n trace]".
        std::wstring ErrorText(const std::wstring& typeName, const std::wstring& valueText,
                               const std::wstring& context, const ESS::CppLocation& location,
                               const std::wstring& stackTrace);
        // "Failed result[ 'context']\n" + errorText.
        std::wstring FailureText(const std::wstring& context, const std::wstring& errorText);
    }

    // A result whose error object holds a value of E. The error type supplies its text through
    // a free function `std::wstring ResultErrorText(const E&)` found by argument lookup.
    // N tells the instances for different libraries apart; the instance with N == 1 keeps the
    // stack trace of the place where each of its errors is made.
    template <class E, int N>
    class Result : public ResultBase
    {
    public:
        class Exception : public ResultException
        {
        public:
            Exception(const std::wstring& message, const ESS::CppLocation& location,
                      ResultBase::ErrorPtr error, boost::optional<E> value,
                      std::unique_ptr<ESS::IExtraInfo> extra = nullptr)
                : ResultException(message, location, std::move(error), std::move(extra)),
                  m_value(std::move(value))
            {
            }

            const boost::optional<E>& Value() const { return m_value; }

        private:
            boost::optional<E> m_value;
        };

        class ErrorImpl : public IError
        {
        public:
            ErrorImpl(const E& value, const std::wstring& context, const ESS::CppLocation& location)
                : m_value(value), m_context(context), m_location(location)
            {
                if constexpr (N == 1)
                {
                    Exception probe(std::wstring(), ESS::CppLocation{}, nullptr, boost::none);
                    ESS::StoreStackTrace(probe);
                    m_stackTrace = ResultImpl::Widen(probe.StackTrace());
                }
            }

            const E& Value() const { return m_value; }

            std::wstring Text() const override
            {
                return ResultImpl::ErrorText(ResultImpl::TypeName(typeid(E)), ResultErrorText(m_value), m_context,
                                             m_location, m_stackTrace);
            }
            std::wstring Context() const override { return m_context; }
            ESS::CppLocation Location() const override { return m_location; }
            std::wstring StackTrace() const override { return m_stackTrace; }

            [[noreturn]] void AssertFailure(const ESS::CppLocation& location,
                                            const std::wstring& context) const override
            {
                ESS::AssertionFailed(ResultImpl::FailureText(context, Text()), location, true);
            }

            [[noreturn]] void Throw(const ESS::CppLocation& location, const std::wstring& context,
                                    const ResultBase& result) const override
            {
                ESS::RaiseException<Exception>(location, ResultImpl::FailureText(context, Text()), nullptr,
                                               result.Err(), boost::optional<E>(m_value));
            }

        private:
            E m_value;
            std::wstring m_context;
            ESS::CppLocation m_location;
            std::wstring m_stackTrace;
        };

        // Success.
        Result() = default;

        // Failure carrying `value`, made at location.
        explicit Result(const E& value, const std::wstring& context = std::wstring(),
                        const ESS::CppLocation& location = ESS::CppLocation{})
        {
            auto p = boost::make_shared<const ErrorImpl>(value, context, location);
            m_pError = p.get();
            m_error = std::move(p);
        }

        // The failure a caught exception of this instance carries; shares its error object.
        explicit Result(const Exception& e)
        {
            const IError* p = e.Error().get();
            ESS_ASSERT(p != 0);
            m_pError = dynamic_cast<const ErrorImpl*>(p);
            ESS_ASSERT(m_pError != 0);
            m_error = e.Error();
        }

        const E& ErrValue() const
        {
            ESS_ASSERT(m_pError != 0);
            return m_pError->Value();
        }

        // Raises this instance's exception; the result must have failed.
        [[noreturn]] void Throw(const ESS::CppLocation& location, const std::wstring& context = std::wstring()) const
        {
            Err()->Throw(location, context, *this);
            __builtin_unreachable();   // the slot never returns
        }

        // A fatal assertion; the result must have failed.
        [[noreturn]] void AssertFailure(const ESS::CppLocation& location,
                                        const std::wstring& context = std::wstring()) const
        {
            Err()->AssertFailure(location, context);
            __builtin_unreachable();   // the slot never returns
        }

    private:
        const ErrorImpl* m_pError = nullptr;
    };

    // A result that carries a value of T on success.
    template <class T, class E, int N>
    class ResultTx : public Result<E, N>
    {
    public:
        ResultTx() = default;
        // A failure (or a success still without its value).
        ResultTx(const Result<E, N>& r) : Result<E, N>(r) {}   // NOLINT: implicit on purpose

        boost::optional<T> m_value;
    };
}
