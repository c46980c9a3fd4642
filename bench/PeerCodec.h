/*
 * Carries the peer's audio both ways: Encode turns one 20 ms frame of 16-bit samples into an RTP
 * payload, and Decode turns a payload back into samples. The free functions derive rate, frame
 * length, payload type and SDP from the same Kind that a Codec is built with, so packets paced and
 * labelled by them match what the Codec makes. Ok tells whether a Codec came up with the state it
 * needs, and belongs between construction and the first Encode or Decode.
 */
#pragma once

// The latency benchmark peer's codec: bare libopus (48 kHz mono, 20 ms, voice settings) or
// PCMU through pjmedia's G.711 tables, with the SDP the peer offers for it.

#include <memory>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <pjmedia/alaw_ulaw.h>

namespace PeerCodec
{
    enum class Kind
    {
        Opus,
        Pcmu
    };

    inline const char* Name(Kind k) { return k == Kind::Opus ? "Opus" : "PCMU"; }
    inline unsigned Rate(Kind k) { return k == Kind::Opus ? 48000 : 8000; }
    // A fiftieth of a second: 48000 / 50 = 960 samples for Opus, 8000 / 50 = 160 for PCMU. Encode
    // reads exactly this many samples from its argument.
    inline unsigned FrameSamples(Kind k) { return Rate(k) / 50; }
    // 0 is PCMU's static RTP number. 105 is a dynamic one that means Opus only through the rtpmap
    // line in Sdp, so the two have to change together.
    inline int PayloadType(Kind k) { return k == Kind::Opus ? 105 : 0; }

    inline std::string Sdp(Kind k, int port)
    {
        const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        if (k == Kind::Opus)
            return head + "m=audio " + std::to_string(port) +
                   " RTP/AVP 105 101\r\na=rtpmap:105 opus/48000\r\n"
                   "a=rtpmap:101 telephone-event/48000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
        return head + "m=audio " + std::to_string(port) +
               " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
               "a=fmtp:101 0-15\r\na=sendrecv\r\n";
    }

    class Codec
    {
    public:
        explicit Codec(Kind k) : m_kind(k)
        {
            if (k != Kind::Opus) return;
            int err = 0;
            m_enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
            // 32000 bit/s over 50 frames a second comes to about 80 bytes a frame, far below the
            // 1500 that Encode leaves room for.
            opus_encoder_ctl(m_enc, OPUS_SET_BITRATE(32000));
            opus_encoder_ctl(m_enc, OPUS_SET_COMPLEXITY(5));
            opus_encoder_ctl(m_enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            m_dec = opus_decoder_create(48000, 1, &err);
        }
        ~Codec()
        {
            if (m_enc != nullptr) opus_encoder_destroy(m_enc);
            if (m_dec != nullptr) opus_decoder_destroy(m_dec);
        }
        // The destructor frees raw pointers, so a copy would destroy the same Opus states twice.
        Codec(const Codec&) = delete;
        Codec& operator=(const Codec&) = delete;

        // PCMU has no state to create and is always ready; for Opus both pointers must be set.
        bool Ok() const { return m_kind != Kind::Opus || (m_enc != nullptr && m_dec != nullptr); }

        // One 20 ms frame to a payload.
        std::vector<unsigned char> Encode(const short* pcm)
        {
            const unsigned n = FrameSamples(m_kind);
            std::vector<unsigned char> out;
            if (m_kind == Kind::Pcmu)
            {
                out.resize(n);
                for (unsigned i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(pjmedia_linear2ulaw(pcm[i]));
                return out;
            }
            out.resize(1500);
            const int len = opus_encode(m_enc, pcm, static_cast<int>(n), out.data(), 1500);
            // A negative length is an Opus error code, so a failed encode comes back as an empty
            // payload.
            out.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
            return out;
        }

        // A payload to samples; empty on a payload the codec refuses.
        std::vector<short> Decode(const unsigned char* data, std::size_t size)
        {
            std::vector<short> pcm;
            if (m_kind == Kind::Pcmu)
            {
                pcm.resize(size);
                for (std::size_t i = 0; i < size; ++i) pcm[i] = static_cast<short>(pjmedia_ulaw2linear(data[i]));
                return pcm;
            }
            // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so packets
            // longer than the peer's own 20 ms decode too.
            pcm.resize(5760);
            const int n = opus_decode(m_dec, data, static_cast<opus_int32>(size), pcm.data(), 5760, 0);
            pcm.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return pcm;
        }

    private:
        Kind m_kind;
        OpusEncoder* m_enc = nullptr;
        OpusDecoder* m_dec = nullptr;
    };
}
