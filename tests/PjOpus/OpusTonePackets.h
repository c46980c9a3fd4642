#pragma once

// A far end's 1 kHz tone in Opus packets of any frame layout (2.5 to 60 ms frames, up to 48
// in a packet, up to 120 ms), made with libopus's encoder and repacketizer at 48 kHz.

#include <cmath>
#include <cstdint>
#include <vector>

#include <opus/opus.h>

namespace PjOpusTest
{
    // Packets of `frames` frames of `frameUs` microseconds each, for `ms` of the call.
    struct Segment
    {
        unsigned frameUs;
        unsigned frames;
        unsigned ms;
        // An encoder for speech at a low rate (SILK's 40 and 60 ms frames), else music (CELT).
        bool speech = false;
        // Sent and lost: none of the segment's packets arrives.
        bool lost = false;
        // Added to the RTP timestamp before the segment's first packet.
        std::int32_t tsJump = 0;
        // From another sender: another SSRC, its sequence numbers elsewhere.
        bool newSender = false;
        // Added to the sequence number before the segment's first packet (a stale packet).
        std::int32_t seqJump = 0;
    };

    // Opus packets of a 1 kHz tone at 48 kHz, the tone's phase running on across packets.
    class TonePackets
    {
    public:
        TonePackets() = default;
        ~TonePackets()
        {
            if (m_music) opus_encoder_destroy(m_music);
            if (m_speech) opus_encoder_destroy(m_speech);
        }
        TonePackets(const TonePackets&) = delete;
        TonePackets& operator=(const TonePackets&) = delete;

        // The next packet of the segment's layout; empty when the encoder cannot make it.
        std::vector<unsigned char> Next(const Segment& s)
        {
            OpusEncoder* enc = Encoder(s.speech);
            const int frameSamples = static_cast<int>(s.frameUs * 48 / 1000);
            OpusRepacketizer* rp = opus_repacketizer_create();
            std::vector<std::vector<unsigned char>> parts(s.frames);
            bool ok = true;
            for (unsigned f = 0; f < s.frames; ++f)
            {
                std::vector<short> pcm(static_cast<std::size_t>(frameSamples));
                for (short& v : pcm) v = static_cast<short>(c_amplitude * std::sin(2 * M_PI * 1000.0 * m_phase++ / 48000));
                parts[f].resize(1500);
                const int n = enc ? opus_encode(enc, pcm.data(), frameSamples, parts[f].data(), 1500) : -1;
                parts[f].resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                if (n <= 0 || opus_repacketizer_cat(rp, parts[f].data(), n) != OPUS_OK) ok = false;
            }
            std::vector<unsigned char> pkt(1500 * 2);
            const int n = ok ? opus_repacketizer_out(rp, pkt.data(), static_cast<opus_int32>(pkt.size())) : -1;
            opus_repacketizer_destroy(rp);
            pkt.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            // A packet that is not what the segment asks for is none.
            if (pkt.empty() || opus_packet_get_samples_per_frame(pkt.data(), 48000) != frameSamples ||
                opus_packet_get_nb_frames(pkt.data(), static_cast<opus_int32>(pkt.size())) != static_cast<int>(s.frames))
                pkt.clear();
            return pkt;
        }

        static constexpr double c_amplitude = 10000.0;

    private:
        OpusEncoder* Encoder(bool speech)
        {
            OpusEncoder*& enc = speech ? m_speech : m_music;
            if (enc) return enc;
            int err = 0;
            enc = opus_encoder_create(48000, 1, speech ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                                      &err);
            if (err != OPUS_OK) return enc = nullptr;
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(speech ? 12000 : 64000));
            if (speech) opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            // Frames of one packet share their configuration.
            opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(speech ? OPUS_BANDWIDTH_WIDEBAND : OPUS_BANDWIDTH_FULLBAND));
            return enc;
        }

        OpusEncoder* m_music = nullptr;
        OpusEncoder* m_speech = nullptr;
        std::uint64_t m_phase = 0;
    };

}
