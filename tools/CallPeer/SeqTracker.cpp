#include "CallPeer/SeqTracker.h"

namespace CallPeer
{
    void SeqTracker::Add(std::uint16_t seq)
    {
        ++m_received;
        if (!m_started)
        {
            m_started = true;
            // Start one cycle up so that a packet reordered before the first stays above 0.
            m_base = m_maxExt = 0x10000u + seq;
            return;
        }
        // The extended number nearest to the highest so far: a difference read as signed
        // 16-bit tells a wrap forward from a late packet.
        const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(m_maxExt)));
        const auto ext = static_cast<std::uint32_t>(static_cast<std::int64_t>(m_maxExt) + delta);
        if (delta > 0) m_maxExt = ext;
        if (ext < m_base) m_base = ext;
    }

    std::uint64_t SeqTracker::Expected() const
    {
        return m_started ? static_cast<std::uint64_t>(m_maxExt - m_base) + 1 : 0;
    }

    std::uint64_t SeqTracker::Lost() const
    {
        const std::uint64_t e = Expected();
        return e > m_received ? e - m_received : 0;
    }
}
