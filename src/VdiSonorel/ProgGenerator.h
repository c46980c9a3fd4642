#pragma once

// Audio programmes at 8000 Hz: generators that yield one sample at a time, played one after
// another by a programme that may start over. Used by one thread at a time; no locks.

#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>

#include "Utils/IBasicInterface.h"

namespace TarselMedia
{
    class IGenerator : public Utils::IBasicInterface
    {
    public:
        // Not after End().
        virtual int Next() = 0;
        virtual bool End() const = 0;
        virtual void Reset() = 0;
    };

    // A count of samples still to go, or no end at all.
    struct Period
    {
        bool m_infinite = false;
        int m_remain = 0;

        void Next();
        bool End() const { return !m_infinite && m_remain < 1; }
    };

    class GenSilence : public IGenerator
    {
    public:
        static constexpr int c_samplesPerMs = 8;

        // lengthMs -1 with infinite set: silence for ever. A finite one starts at its end
        // and gets its length from Reset.
        GenSilence(bool infinite, int lengthMs);

        int Next() override;
        bool End() const override { return m_period.End(); }
        void Reset() override { m_period.m_remain = m_lengthMs * c_samplesPerMs; }

    private:
        Period m_period;
        int m_lengthMs;
    };

    class ProgGenerator : public IGenerator, boost::noncopyable
    {
    public:
        explicit ProgGenerator(bool loop);

        // Before the first sample only; takes ownership of a generator that has not ended.
        void Add(IGenerator* p);

        int Next() override;
        bool End() const override { return m_current >= m_items.size(); }
        void Reset() override;

    private:
        std::size_t NextPlayable(std::size_t from) const;

        bool m_loop;
        bool m_started = false;
        std::size_t m_current = 0;
        std::vector<std::unique_ptr<IGenerator>> m_items;
    };
}
