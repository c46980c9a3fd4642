/*
 * Gathers inserted values in one wide text buffer shared by the copies of a stream, next to the
 * function that takes the finished text. A stream without a body skips the insertion of values.
 */
#pragma once

// Messages built with insertion operators; one record when the last copy ends.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "ESS/Assert.h"

namespace CvLogV2
{
    class Stream
    {
    public:
        struct Body
        {
            explicit Body(std::function<void(const std::wstring&)> fn);
            std::function<void(const std::wstring&)> write;
            std::wostringstream text;
        };

        // A disabled stream: insertions do nothing.
        Stream() = default;
        explicit Stream(std::shared_ptr<Body> body) : m_body(std::move(body)) {}
        Stream(const Stream&) = default;
        // Without assignment a stream keeps the body it was built with until it is destroyed.
        Stream& operator=(const Stream&) = delete;
        ~Stream();

        bool Enabled() const { return m_body != nullptr; }

        Stream& operator<<(const char* p);
        Stream& operator<<(const std::string& s);
        Stream& operator<<(const wchar_t* p);
        Stream& operator<<(const std::wstring& s);

        template <class T>
        Stream& operator<<(const T& value)
        {
            // A disabled stream skips only the conversion to text; the caller has still evaluated
            // the value.
            if (m_body) m_body->text << value;
            return *this;
        }

    private:
        std::shared_ptr<Body> m_body;
    };
}
