// The library's encoding entry points: settings checks, input buffering and resampling into
// 20 ms frames at the internal rate, one packet out per completed packet.
#include "Silk/SKP_Silk_SDK_API.h"

#include "Silk/SilkEncFilters.h"
#include "Silk/SilkEncoder.h"

#include "ESS/Assert.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
    // Each accepted rate is a multiple of 100, so a 10 ms block is a whole number of samples, 441
    // at 44100. The check also keeps zero away from the divisions by the rate.
    bool IsApiRate(SKP_int32 r)
    {
        return r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 32000 || r == 44100 || r == 48000;
    }

    bool IsInternalRate(SKP_int32 r)
    {
        return r == 8000 || r == 12000 || r == 16000 || r == 24000;
    }

    constexpr std::int32_t MinBitRate = 5000;
    constexpr std::int32_t MaxBitRate = 100000;
}

extern "C" {

SKP_int SKP_Silk_SDK_Get_Encoder_Size(SKP_int32* encSizeBytes)
{
    ESS_ASSERT(encSizeBytes != nullptr);
    *encSizeBytes = static_cast<SKP_int32>(sizeof(Silk::EncoderState));
    return SKP_SILK_NO_ERROR;
}

// Builds the state inside the caller's block, which must have the size reported above and suitable
// alignment. encStatus is required too, as it receives the initial settings.
SKP_int SKP_Silk_SDK_InitEncoder(void* encState, SKP_SILK_SDK_EncControlStruct* encStatus)
{
    ESS_ASSERT(encState != nullptr);
    Silk::EncoderState* s = new (encState) Silk::EncoderState;
    Silk::EncoderInit(*s);
    return SKP_Silk_SDK_QueryEncoder(encState, encStatus);
}

SKP_int SKP_Silk_SDK_QueryEncoder(const void* encState, SKP_SILK_SDK_EncControlStruct* encStatus)
{
    ESS_ASSERT(encState != nullptr && encStatus != nullptr);
    const Silk::EncoderState& s = *static_cast<const Silk::EncoderState*>(encState);
    encStatus->API_sampleRate = s.API_fs_Hz;
    encStatus->maxInternalSampleRate = s.maxInternal_fs_kHz * 1000;
    // Reported in samples at the API rate: 20 ms at 44100 Hz is 882.
    encStatus->packetSize = s.PacketSize_ms * s.API_fs_Hz / 1000;
    encStatus->bitRate = s.TargetRate_bps;
    encStatus->packetLossPercentage = s.PacketLoss_perc;
    encStatus->complexity = s.Complexity;
    encStatus->useInBandFEC = s.useInBandFEC;
    encStatus->useDTX = s.useDTX;
    return SKP_SILK_NO_ERROR;
}

// nBytesOut holds the capacity of outData on entry and the payload size on return. It is cleared
// at once, so early errors and calls that complete no packet report 0 bytes.
SKP_int SKP_Silk_SDK_Encode(void* encState, const SKP_SILK_SDK_EncControlStruct* encControl,
                            const SKP_int16* samplesIn, SKP_int nSamplesIn, SKP_uint8* outData,
                            SKP_int16* nBytesOut)
{
    ESS_ASSERT(encState != nullptr && encControl != nullptr && nBytesOut != nullptr);
    Silk::EncoderState& s = *static_cast<Silk::EncoderState*>(encState);
    const SKP_int16 capacity = *nBytesOut;
    *nBytesOut = 0;

    const SKP_int32 api = encControl->API_sampleRate;
    if (!IsApiRate(api) || !IsInternalRate(encControl->maxInternalSampleRate))
        return SKP_SILK_ENC_FS_NOT_SUPPORTED;
    // Samples to milliseconds, truncated: 960 at 48000 gives 20. The 64-bit product keeps large
    // packet sizes from overflowing.
    const int packetMs = static_cast<int>(1000LL * encControl->packetSize / api);
    const std::int32_t bitRate = std::clamp<std::int32_t>(encControl->bitRate, MinBitRate, MaxBitRate);
    // Works for the four accepted rates only: 8000 >> 10 is 7, giving 8, and 24000 >> 10 is 23,
    // giving 24.
    const int maxInternal_kHz = (encControl->maxInternalSampleRate >> 10) + 1;

    // Input in whole 10 ms blocks only.
    const int blockLen = api / 100;
    // The sign needs its own test, since -160 % 160 is 0 and would pass.
    if (nSamplesIn < 0 || nSamplesIn % blockLen != 0)
        return SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES;
    ESS_ASSERT(nSamplesIn == 0 || samplesIn != nullptr);

    int ret = Silk::EncoderControlApply(s, api, maxInternal_kHz, packetMs, bitRate,
        encControl->packetLossPercentage, encControl->useInBandFEC, encControl->useDTX, encControl->complexity);
    if (ret != 0)
        return ret;
    // One call may bring at most one packet of audio, 320 samples for 20 ms at 16000 Hz. This has
    // to follow the settings call, which may change PacketSize_ms.
    if (static_cast<std::int64_t>(nSamplesIn) * 1000 > static_cast<std::int64_t>(s.PacketSize_ms) * api)
        return SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES;

    // Runs on the unconverted input, and only until either flag is set.
    if (std::min(api, 1000 * s.maxInternal_fs_kHz) == 24000 && !s.sSWBdetect.SWB_detected &&
        !s.sSWBdetect.WB_detected && nSamplesIn > 0)
        Silk::SwbDetect(s.sSWBdetect, samplesIn, nSamplesIn);

    ESS_ASSERT(outData != nullptr || capacity == 0);
    int blocks = nSamplesIn / blockLen;
    SKP_int16 packetLen = 0;
    // Each pass tops up the current frame and encodes it once full. 40 ms at 16 kHz with a
    // 320-sample frame takes two passes, the block count going from 4 to 2 to 0.
    while (true)
    {
        const int fs = s.fs_kHz;
        const int needed = s.frame_length - s.inputBufIx;
        int nInternal, nFromInput;
        if (api == fs * 1000)
        {
            nInternal = std::min(needed, blocks * blockLen);
            nFromInput = nInternal;
            std::memcpy(&s.inputBuf[s.inputBufIx], samplesIn, sizeof(SKP_int16) * static_cast<std::size_t>(nInternal));
        }
        else
        {
            nInternal = std::min(needed, blocks * 10 * fs);
            // Counts whole 10 ms blocks: 320 internal samples at 16 kHz are two blocks, so 960 are
            // taken from 48000 Hz input. This relies on inputBufIx moving in whole blocks.
            nFromInput = nInternal / (10 * fs) * blockLen;
            ret += Silk::Resample(s.resampler_state, &s.inputBuf[s.inputBufIx], samplesIn, nFromInput);
        }
        samplesIn += nFromInput;
        blocks -= nFromInput / blockLen;
        s.inputBufIx += nInternal;

        // A partly filled frame stays in inputBuf, and the next call continues at inputBufIx.
        if (s.inputBufIx < s.frame_length)
            break;
        SKP_int16 room = capacity;
        ret = Silk::EncodeFrame(s, outData, &room);
        // Frames that yield no bytes leave an earlier length in place.
        if (room > 0)
            packetLen = room;
        s.inputBufIx = 0;
        s.controlled_since_last_payload = 0;
        if (blocks == 0)
            break;
    }

    *nBytesOut = packetLen;
    if (s.useDTX && s.inDTX)
        *nBytesOut = 0; // the decoder's comfort noise covers the silence
    return ret;
}

}
