#pragma once

// One call from the far end's side: waits on its loopback port for the engine's first RTP
// packet, latches on its source, then sends the far-end signal (looped) in real time,
// records what arrives and counts it, until the time is up or the stop descriptor becomes
// readable (a signalfd in the program). Single-threaded: one poll loop does everything.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "CallPeer/PeerCodec.h"
#include "CallPeer/PeerOptions.h"
#include "CallPeer/PeerReport.h"
#include "CallPeer/Recording.h"
#include "CallPeer/SeqTracker.h"
#include "CallPeer/TelephoneEvents.h"
#include "CallPeer/UdpEndpoint.h"

namespace CallPeer
{
    class PjEnvironment;

    std::uint64_t MonotonicNs();

    class PeerSession
    {
    public:
        // Binds the ports and reads the far-end file; throws PeerError.
        PeerSession(PjEnvironment& env, const PeerOptions& options);
        ~PeerSession();
        PeerSession(const PeerSession&) = delete;
        PeerSession& operator=(const PeerSession&) = delete;

        // stopFd: -1 or a descriptor whose readability ends the call.
        void Run(int stopFd);
        // The recording is written and the in-band digits are found here.
        const PeerReport& Finish();

        const Recording& Received() const { return m_recording; }

    private:
        struct Source
        {
            SeqTracker m_seq;
            std::int64_t m_anchor;      // recording position of m_ts0
            std::uint32_t m_ts0;
        };

        void OnRtp(const UdpEndpoint::Datagram& d, std::uint64_t now);
        void SendFrame();

        PjEnvironment& m_env;
        PeerOptions m_options;
        PeerCodec m_codec;
        unsigned m_pt;
        UdpEndpoint m_rtp;
        UdpEndpoint m_rtcp;
        std::vector<std::int16_t> m_farEnd;     // at the codec's rate
        std::size_t m_farPos = 0;
        Recording m_recording;
        TelephoneEvents m_events;
        std::map<std::uint32_t, Source> m_sources;
        std::optional<sockaddr_in> m_remote;
        std::uint64_t m_lastArrivalNs = 0;      // of the remote's last packet
        std::uint32_t m_lastSsrc = 0;
        std::uint32_t m_lastTs = 0;
        struct RtpState;
        std::unique_ptr<RtpState> m_tx;
        PeerReport m_report;
    };
}
