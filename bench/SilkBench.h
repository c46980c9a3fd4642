#pragma once

// What the SILK benches share: the reference bitstream the SILK tests carry, our decoder
// through the library's C interface, and the speech it gives of that bitstream.

#include <cstdint>
#include <vector>

#include "Silk/SKP_Silk_SDK_API.h"
#include "Silk/SilkBitstreamFile.h"

namespace SilkBench
{
    using Packet = std::vector<std::uint8_t>;

    // The 16 kHz, 20 kbit/s reference bitstream; empty if the file is missing.
    inline const std::vector<Packet>& Packets16k()
    {
        static const std::vector<Packet> packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
        return packets;
    }

    struct Decoder
    {
        Decoder()
        {
            SKP_int32 size = 0;
            SKP_Silk_SDK_Get_Decoder_Size(&size);
            state.resize(static_cast<std::size_t>(size) / 8 + 1);
            SKP_Silk_SDK_InitDecoder(state.data());
            ctl.API_sampleRate = 16000;
        }

        // Decodes every frame of a packet at 16 kHz; returns the number of frames.
        int DecodePacket(const Packet& p, std::vector<std::int16_t>& pcm)
        {
            int frames = 0;
            do
            {
                std::int16_t out[320];
                SKP_int16 n = 320;
                SKP_Silk_SDK_Decode(state.data(), &ctl, 0, p.data(), static_cast<SKP_int>(p.size()), out, &n);
                pcm.insert(pcm.end(), out, out + n);
                ++frames;
            } while (ctl.moreInternalDecoderFrames && frames < SILK_MAX_FRAMES_PER_PACKET);
            return frames;
        }

        std::vector<std::uint64_t> state;
        SKP_SILK_SDK_DecControlStruct ctl{};
    };

    // The reference speech at 16 kHz as our decoder gives it.
    inline const std::vector<std::int16_t>& Speech16k()
    {
        static const std::vector<std::int16_t> pcm = [] {
            Decoder dec;
            std::vector<std::int16_t> out;
            for (const Packet& p : Packets16k())
                dec.DecodePacket(p, out);
            return out;
        }();
        return pcm;
    }
}
