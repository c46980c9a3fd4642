// libFuzzer target of the SILK decoder through its C interface, as pjmedia's wrapper drives it.
// Input: packets, each a byte choosing the output rate (top bit: the packet is lost), a 16-bit
// little-endian length (up to 1100 so that over-long payloads are reached) and the bytes. Every
// packet's table of contents is read, then its frames are decoded while the decoder reports
// more, into a buffer of exactly one frame so that a longer write shows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Silk/SKP_Silk_SDK_API.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const SKP_int32 rates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 11025};
    SKP_SILK_SDK_DecControlStruct ctl{};

    SKP_int32 stateSize = 0;
    SKP_Silk_SDK_Get_Decoder_Size(&stateSize);
    std::vector<std::uint64_t> state(static_cast<std::size_t>(stateSize) / sizeof(std::uint64_t) + 1);
    SKP_Silk_SDK_InitDecoder(state.data());
    std::vector<SKP_int16> out;

    int packets = 0;
    while (size >= 3 && packets++ < 64)
    {
        // A change of rate re-initialises the output conversion.
        ctl.API_sampleRate = rates[data[0] & 7];
        const bool lost = (data[0] & 0x80) != 0;
        out.assign(static_cast<std::size_t>(ctl.API_sampleRate / 50), 0);
        std::size_t len = (data[1] | (data[2] << 8)) % 1101;
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        const std::vector<SKP_uint8> payload(data, data + len);
        data += len;
        size -= len;

        SKP_int16 n = static_cast<SKP_int16>(out.size());
        if (lost)
        {
            SKP_Silk_SDK_Decode(state.data(), &ctl, 1, nullptr, 0, out.data(), &n);
            if (n != static_cast<SKP_int16>(out.size()))
                __builtin_trap();
            continue;
        }

        SKP_Silk_TOC_struct toc;
        SKP_Silk_SDK_get_TOC(payload.data(), static_cast<SKP_int>(payload.size()), &toc);
        if (toc.framesInPacket < 0 || toc.framesInPacket > SILK_MAX_FRAMES_PER_PACKET)
            __builtin_trap();

        for (int frame = 0; frame < SILK_MAX_FRAMES_PER_PACKET; ++frame)
        {
            n = static_cast<SKP_int16>(out.size());
            SKP_Silk_SDK_Decode(state.data(), &ctl, 0, payload.data(), static_cast<SKP_int>(payload.size()), out.data(), &n);
            // A frame always comes out: decoded or, for a bad payload, concealed.
            if (n != static_cast<SKP_int16>(out.size()))
                __builtin_trap();
            if (!ctl.moreInternalDecoderFrames)
                break;
        }
        if (ctl.moreInternalDecoderFrames)
            __builtin_trap();
    }
    return 0;
}
