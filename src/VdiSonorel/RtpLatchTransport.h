#pragma once

// A pjmedia transport over a call's UDP transport that holds the call's RTP and RTCP to the
// peer of the remote SDP (RemoteLatch): packets from other sources never reach the stream
// and never move where the call's audio goes. pjmedia's own switching (symmetric RTP) lets
// any source take the call; here the UDP transport switches only when the latch says so,
// and RTCP is sent to the latch's address.

#include <pjmedia.h>

namespace VdiSonorel
{
    struct RtpLatchStat
    {
        unsigned m_rtpSeen = 0;   // every packet the UDP transport handed over
        unsigned m_rtcpSeen = 0;
        unsigned m_rtpDropped = 0;
        unsigned m_rtcpDropped = 0;
        bool m_rtpLatched = false;
        bool m_rtcpLatched = false;
        pj_sockaddr m_rtpRemote{};
        pj_sockaddr m_rtcpRemote{};
    };

    // Over `udp`, which stays the caller's: close it after this transport. The stream attached
    // to this one says which payload types are valid (its receiving and telephone-event ones).
    pj_status_t RtpLatchTransportCreate(pjmedia_transport* udp, pjmedia_transport** out);

    // The figures of a transport made by RtpLatchTransportCreate.
    RtpLatchStat RtpLatchTransportGetStat(pjmedia_transport* tp);
}
