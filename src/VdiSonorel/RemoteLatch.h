#pragma once

// Where a call's RTP (or RTCP) goes. It starts at the address of the remote SDP. A peer behind
// NAT may send from another address: while nothing valid has come from the current address,
// a source that sends `probation` valid packets in a row with one SSRC takes its place. The
// first valid packet from the current address (or a switch) latches it for the call: from
// then on no other source can take the call's audio, however much it sends.

#include <cstdint>

#include <pjlib.h>

namespace VdiSonorel
{
    class RemoteLatch
    {
    public:
        enum class Verdict
        {
            Pass,       // from the current address: the stream gets it
            Drop,       // from another source: counted and dropped
            Switched,   // the source took the address: the stream gets it
        };

        RemoteLatch(const pj_sockaddr& remote, unsigned probation);

        // valid: the packet is what the call negotiated (RTP: its payload types; RTCP: an RTCP
        // packet type); ssrc: its sender's, read only when valid.
        Verdict OnPacket(const pj_sockaddr& src, bool valid, std::uint32_t ssrc);

        // A new address while not latched (RTCP follows RTP's switch to the port above); the
        // latched address stays.
        void Predict(const pj_sockaddr& remote);

        const pj_sockaddr& Remote() const { return m_remote; }
        bool Latched() const { return m_latched; }

    private:
        pj_sockaddr m_remote;
        unsigned m_probation;
        bool m_latched = false;
        pj_sockaddr m_candidate;
        std::uint32_t m_candidateSsrc = 0;
        unsigned m_candidateCount = 0;
    };
}
