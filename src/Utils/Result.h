#pragma once

#include <memory>
#include <string>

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
            virtual std::wstring Text() const = 0;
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

    // A result whose error object holds a value of E. The error type supplies its text through
    // a free function `std::wstring ResultErrorText(const E&)` found by argument lookup.
    // N tells the instances for different libraries apart.
    template <class E, int N>
    class Result : public ResultBase
    {
    public:
        class ErrorImpl : public IError
        {
        public:
            explicit ErrorImpl(const E& value) : m_value(value) {}

            const E& Value() const { return m_value; }
            std::wstring Text() const override { return ResultErrorText(m_value); }

        private:
            E m_value;
        };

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

        // Success.
        Result() = default;

        // Failure carrying `value`.
        explicit Result(const E& value)
        {
            auto p = boost::make_shared<const ErrorImpl>(value);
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

        // Raises this instance's exception with `message`; the result must have failed.
        [[noreturn]] void Throw(const ESS::CppLocation& location, const std::wstring& message) const
        {
            ESS::RaiseException<Exception>(location, message, nullptr, Err(), boost::optional<E>(ErrValue()));
        }

    private:
        const ErrorImpl* m_pError = nullptr;
    };
}
