/*
 * Accumulates samples one by one without storing them and renders chosen results as text. Add
 * updates the fields that the getters and ToString read, and a zero count stands for "no samples".
 * Sum, Average, Min and Max assert that there is a sample, while ToString tests for that itself
 * and can be called at any time. There is no locking here, so callers that share an instance
 * between threads must serialize access.
 */
#pragma once

#include <string>

#include "ESS/Assert.h"

namespace Utils
{
    // A running statistic of integer samples: last, smallest, largest, sum and count.
    // A wrapped count or an overflowed sum raises the overflow flag; the text marks it.
    template <class TValue, class TSum, class TCount>
    class StatisticElement
    {
    public:
        // Parts of the text, chosen by ToString's flags, in the order they are written.
        enum Flags : unsigned int
        {
            FlagLast = 1u << 0,
            FlagAvg = 1u << 1,
            FlagMin = 1u << 2,
            FlagMax = 1u << 3,
            FlagSum = 1u << 4,
            FlagCount = 1u << 5,
            FlagOverflow = 1u << 6,
        };

        explicit StatisticElement(std::string leading = {}, std::string trailing = {})
            : m_leading(std::move(leading)), m_trailing(std::move(trailing))
        {
        }

        void Add(TValue sample)
        {
            // The first sample seeds both limits. Starting from the zero-initialized fields
            // instead, samples 5 and 7 would give a minimum of 0.
            if (m_count == 0)
            {
                m_sum = 0;
                m_overflow = false;
                m_min = sample;
                m_max = sample;
            }

            ++m_count;
            if (m_count == 0)
            {
                m_overflow = true;
                m_sum = 0;
            }

            if (sample != 0)
            {
                TSum sum;
                // The builtin stores the wrapped result in sum even when it reports overflow, so
                // m_sum stays defined but is no longer the true total.
                if (__builtin_add_overflow(m_sum, sample, &sum)) m_overflow = true;
                m_sum = sum;
            }

            if (sample > m_max) m_max = sample;
            if (sample < m_min) m_min = sample;
            m_last = sample;
        }

        bool Empty() const { return m_count == 0; }
        TCount Count() const { return m_count; }
        bool Overflow() const { return m_overflow; }
        // Does not assert: before the first sample it returns the value-initialized TValue.
        TValue Last() const { return m_last; }

        TSum Sum() const
        {
            ESS_ASSERT(!Empty());
            return m_sum;
        }

        TValue Average() const
        {
            ESS_ASSERT(!Empty());
            // Both operands become signed first; an int sum divided by an unsigned count would
            // otherwise be converted to unsigned, spoiling negative sums. Division truncates
            // toward zero: samples -3 and -4 give -7 / 2 = -3.
            return static_cast<TValue>(static_cast<long long>(m_sum) / static_cast<long long>(m_count));
        }

        TValue Min() const
        {
            ESS_ASSERT(!Empty());
            return m_min;
        }

        TValue Max() const
        {
            ESS_ASSERT(!Empty());
            return m_max;
        }

        // Appends the leading text, the chosen parts ("(empty)" without samples) and the
        // trailing text to `out`.
        void ToString(std::string& out, unsigned int flags) const
        {
            out += m_leading;
            if (Empty())
            {
                out += "(empty)";
            }
            else
            {
                // Put ends each part with a space, so samples 2 and 5 with FlagLast | FlagSum give
                // "last = 5 sum = 7 " between the leading and trailing texts.
                if (flags & FlagLast) Put(out, "last = ", m_last);
                if (flags & FlagAvg) Put(out, "avg = ", Average());
                if (flags & FlagMin) Put(out, "min = ", m_min);
                if (flags & FlagMax) Put(out, "max = ", m_max);
                if (flags & FlagSum) Put(out, "sum = ", m_sum);
                if (flags & FlagCount) Put(out, "count = ", m_count);
                if ((flags & FlagOverflow) && m_overflow) out += "[!]";
            }
            out += m_trailing;
        }

        std::string ToString(unsigned int flags) const
        {
            std::string out;
            ToString(out, flags);
            return out;
        }

    private:
        template <class V>
        static void Put(std::string& out, const char* label, V value)
        {
            out += label;
            // The unary plus shows narrow integer types as numbers.
            out += std::to_string(+value);
            out += ' ';
        }

        TValue m_last{};
        TValue m_min{};
        TValue m_max{};
        TSum m_sum{};
        TCount m_count{};
        bool m_overflow = false;
        std::string m_leading;
        std::string m_trailing;
    };

    using IntStatistic = StatisticElement<int, long long, unsigned int>;
}
