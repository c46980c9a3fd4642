#pragma once

// What the far end saw of a call, written as peer.json. Times are CLOCK_MONOTONIC
// nanoseconds, the clock the softphone side logs its stream start in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CallPeer
{
    struct PeerReport
    {
        std::string m_codec;
        unsigned m_pt = 0;
        unsigned m_eventPt = 0;
        unsigned m_clockRate = 0;
        std::uint16_t m_port = 0;
        std::string m_remote;                   // "host:port" latched on, empty if none came
        std::uint64_t m_packetsReceived = 0;    // RTP from the remote, events included
        std::uint64_t m_audioPacketsReceived = 0;
        std::uint64_t m_eventPacketsReceived = 0;
        std::uint64_t m_otherPacketsReceived = 0;   // other payload types
        std::uint64_t m_foreignPackets = 0;     // from anyone but the latched remote: dropped
        std::uint64_t m_rtcpReceived = 0;
        std::uint64_t m_packetsSent = 0;
        std::uint64_t m_expected = 0;
        std::uint64_t m_lost = 0;
        std::string m_rfc2833Digits;
        std::string m_inbandDigits;
        std::uint64_t m_startNs = 0;
        std::optional<std::uint64_t> m_firstPacketNs;
        std::optional<std::uint64_t> m_lastPacketNs;   // a stream that stopped shows here
        std::uint64_t m_endNs = 0;
        std::string m_endedBy;                  // "time" or "signal"
        // Stretches without any packet from the remote longer than c_gapNs: when the last
        // packet before came, and how long nothing came (a device switch shows here).
        struct Gap
        {
            std::uint64_t m_afterNs = 0;
            std::uint64_t m_lengthNs = 0;
            bool m_silence = false;     // the sender left out silent frames
        };
        static constexpr std::uint64_t c_gapNs = 60'000'000;
        static constexpr std::size_t c_maxGaps = 200;
        std::vector<Gap> m_gaps;
        // The peer's own send timer woke late by at least c_overrunNs: a reference for whether
        // the machine kept real time during the call, apart from what the remote did. One per
        // stretch of late sends (those catching up after it are not counted again): when the
        // send was due, and how late the first one came.
        struct Overrun
        {
            std::uint64_t m_dueNs = 0;
            std::uint64_t m_lateNs = 0;
        };
        static constexpr std::uint64_t c_overrunNs = 2'000'000;
        static constexpr std::size_t c_maxOverruns = 2000;
        std::vector<Overrun> m_overruns;
        std::uint64_t m_timedSends = 0;     // sends made on the timer (the overruns' whole)

        double LossPercent() const { return m_expected ? 100.0 * static_cast<double>(m_lost) / static_cast<double>(m_expected) : 0.0; }
        std::string ToJson() const;
        // Throws PeerError when the file cannot be written.
        void Write(const std::string& path) const;
    };
}
