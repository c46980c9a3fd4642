#pragma once

// libspeex alone, as a far phone's sender and as the receiver pjmedia's codec wraps: a sender
// at any of libspeex's settings, and the decode libspeex gives on its own (a lost frame, or one
// that does not decode, concealed), to hold pjmedia's codec against sample for sample.

#include <speex/speex.h>

#include <cstddef>
#include <vector>

namespace TestSupport
{
    using SpeexPackets = std::vector<std::vector<unsigned char>>;

    struct SpeexSender
    {
        int modeId = SPEEX_MODEID_NB;
        int quality = 8;
        int complexity = 2;
        bool vbr = false;
        // The quality it changes to from frame `laterFrom` on (-1: none), as a sender may mid-call,
        // and whether it turns VBR off then.
        int laterQuality = -1;
        std::size_t laterFrom = 0;
        bool laterCbr = false;
    };

    // The signal encoded one frame a packet (20 ms at the mode's rate).
    inline SpeexPackets SpeexEncode(const SpeexSender& s, const std::vector<short>& pcm)
    {
        void* enc = speex_encoder_init(speex_lib_get_mode(s.modeId));
        spx_int32_t frame = 0, quality = s.quality, complexity = s.complexity, vbr = s.vbr ? 1 : 0;
        speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frame);
        speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
        speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
        if (vbr)
        {
            float vbrQuality = static_cast<float>(s.quality);
            speex_encoder_ctl(enc, SPEEX_SET_VBR, &vbr);
            speex_encoder_ctl(enc, SPEEX_SET_VBR_QUALITY, &vbrQuality);
        }
        SpeexBits bits;
        speex_bits_init(&bits);
        SpeexPackets packets;
        std::vector<short> in(static_cast<std::size_t>(frame));
        for (std::size_t at = 0; frame > 0 && at + in.size() <= pcm.size(); at += in.size())
        {
            if (s.laterQuality >= 0 && at == s.laterFrom * in.size())
            {
                spx_int32_t later = s.laterQuality;
                float vbrLater = static_cast<float>(s.laterQuality);
                if (vbr && s.laterCbr)
                {
                    vbr = 0;
                    speex_encoder_ctl(enc, SPEEX_SET_VBR, &vbr);
                }
                speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &later);
                if (vbr) speex_encoder_ctl(enc, SPEEX_SET_VBR_QUALITY, &vbrLater);
            }
            in.assign(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + in.size()));
            speex_bits_reset(&bits);
            speex_encode_int(enc, in.data(), &bits);
            std::vector<unsigned char> packet(1000);
            packet.resize(static_cast<std::size_t>(
                speex_bits_write(&bits, reinterpret_cast<char*>(packet.data()), static_cast<int>(packet.size()))));
            packets.push_back(std::move(packet));
        }
        speex_bits_destroy(&bits);
        speex_encoder_destroy(enc);
        return packets;
    }

    // libspeex's own decode, with the perceptual enhancer as pjmedia's codec opens it.
    inline std::vector<short> SpeexDecodeAlone(int modeId, const SpeexPackets& packets, const std::vector<bool>& lost,
                                               int enhancer = 1)
    {
        void* dec = speex_decoder_init(speex_lib_get_mode(modeId));
        spx_int32_t frame = 0;
        speex_decoder_ctl(dec, SPEEX_GET_FRAME_SIZE, &frame);
        speex_decoder_ctl(dec, SPEEX_SET_ENH, &enhancer);
        SpeexBits bits;
        speex_bits_init(&bits);
        std::vector<short> out, pcm(static_cast<std::size_t>(frame));
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            bool decoded = false;
            if (!lost[i])
            {
                speex_bits_read_from(&bits, reinterpret_cast<const char*>(packets[i].data()),
                                     static_cast<int>(packets[i].size()));
                decoded = speex_decode_int(dec, &bits, pcm.data()) == 0;
            }
            if (!decoded) speex_decode_int(dec, nullptr, pcm.data());
            out.insert(out.end(), pcm.begin(), pcm.end());
        }
        speex_bits_destroy(&bits);
        speex_decoder_destroy(dec);
        return out;
    }
}
