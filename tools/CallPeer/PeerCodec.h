#pragma once

// One codec of the call, opened through pjmedia's codec manager for both directions:
// 20 ms frames of mono samples in, RTP payloads out, and back.

#include <cstdint>
#include <string>
#include <vector>

#include <pjmedia.h>

namespace CallPeer
{
    class PjEnvironment;

    class PeerCodec
    {
    public:
        struct DecodedFrame
        {
            std::uint32_t m_timestamp;          // RTP timestamp of the frame's first sample
            std::vector<std::int16_t> m_samples;  // mono, at ClockRate
        };

        // "pcmu" or "opus" (48 kHz; mono on our side, a stereo far end is mixed down by
        // the decoder). Throws PeerError for any other name.
        PeerCodec(PjEnvironment& env, const std::string& name);
        ~PeerCodec();
        PeerCodec(const PeerCodec&) = delete;
        PeerCodec& operator=(const PeerCodec&) = delete;

        unsigned ClockRate() const { return m_info.clock_rate; }
        unsigned SamplesPerFrame() const { return ClockRate() / 50; }
        // pjmedia's static payload type, or our factory's for the codec.
        unsigned DefaultPt() const { return m_info.pt; }

        // One 20 ms frame (SamplesPerFrame samples) as one RTP payload.
        std::vector<std::uint8_t> Encode(const std::vector<std::int16_t>& frame);
        // The frames of one payload; a payload the codec refuses gives none.
        std::vector<DecodedFrame> Decode(const std::uint8_t* payload, std::size_t size, std::uint32_t timestamp,
                                         std::uint16_t seq);

    private:
        pjmedia_codec_mgr* m_mgr;
        pjmedia_codec_info m_info{};
        pjmedia_codec* m_codec = nullptr;
        pj_pool_t* m_pool = nullptr;
        std::vector<std::int16_t> m_decodeBuf;
        // The decode extension a codec may offer (our Opus decodes only through it), as the
        // engine's stream calls it.
        struct PjmediaCodecExtendedOp* m_ext = nullptr;
    };
}
