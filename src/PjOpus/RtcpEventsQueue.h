#pragma once

// Loss reports waiting for their codec's next encode; bounded, thread-safe.

#include <cstdint>
#include <deque>

#include <boost/optional.hpp>

#include "Platform/Mutex.h"

namespace PjOpus::Detail
{
    class RtcpEventsQueue
    {
    public:
        static constexpr std::size_t c_maxQueued = 128;

        // Percentages outside 0..100 are counted and dropped; a full queue drops its oldest.
        void Put(const void* pCodec, std::int32_t lossPercent);
        // The codec's oldest report, removed.
        boost::optional<int> Take(const void* pCodec);
        // Every report of the codec, removed.
        void Purge(const void* pCodec);

        std::uint32_t Size() const;
        std::uint32_t Overflow() const;
        std::uint32_t BadPercent() const;

    private:
        struct Entry
        {
            const void* m_codec;
            std::int32_t m_lossPercent;
        };

        mutable Platform::Mutex m_mutex;
        std::deque<Entry> m_queue;
        std::uint32_t m_overflow = 0;
        std::uint32_t m_badPercent = 0;
    };
}
