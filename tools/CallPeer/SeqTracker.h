#pragma once

// Loss of one RTP source counted from its sequence numbers (RFC 3550's cumulative loss:
// packets expected from the first to the highest extended number, less those received).

#include <cstdint>

namespace CallPeer
{
    class SeqTracker
    {
    public:
        void Add(std::uint16_t seq);

        std::uint64_t Received() const { return m_received; }
        std::uint64_t Expected() const;
        // Never below zero: duplicates do not make loss negative.
        std::uint64_t Lost() const;

    private:
        bool m_started = false;
        std::uint32_t m_base = 0;       // extended number of the first packet
        std::uint32_t m_maxExt = 0;     // highest extended number seen
        std::uint64_t m_received = 0;
    };
}
