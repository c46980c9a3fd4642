#pragma once

// A value of any type shared by whoever copies the holder; empty by default. Used where an
// owner hands one result to listeners it does not know (a cross-thread host's end).

#include <type_traits>
#include <utility>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace Utils
{
    class AnyValueHolder
    {
    public:
        AnyValueHolder() = default;

        template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AnyValueHolder>>>
        explicit AnyValueHolder(T&& value)
            : m_value(boost::make_shared<const boost::any>(std::forward<T>(value)))
        {
        }

        bool IsEmpty() const { return !m_value; }

        // The value when it is a T, else null (also when empty).
        template <class T>
        const T* Get() const
        {
            return m_value ? boost::any_cast<T>(m_value.get()) : nullptr;
        }

        // True when both share the same value (or both are empty).
        bool SameAs(const AnyValueHolder& other) const { return m_value == other.m_value; }

    private:
        boost::shared_ptr<const boost::any> m_value;
    };
}
