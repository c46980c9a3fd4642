// The library's decoding entry points: per-packet bookkeeping around the frame decoder, the
// conversion to the caller's rate, and the table-of-contents query.
#include "Silk/SKP_Silk_SDK_API.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ESS/Assert.h"
#include "Silk/SilkDecoder.h"
#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkResampler.h"

namespace
{
    constexpr int MaxPayloadBytes = 1024;
    constexpr int MaxFramesPerPacket = SILK_MAX_FRAMES_PER_PACKET;
    constexpr int MaxInternalFrame = 480;   // 20 ms at 24 kHz
    constexpr int MaxApiRate = 48000;
    constexpr int MinApiRate = 8000;
    // Frame terminators: last frame, more frames follow, FEC copy of 1 or 2 packets back.
    constexpr int TermLastFrame = 0;
    constexpr int TermMoreFrames = 1;
    constexpr int TermLbrr1 = 2;
    constexpr int TermLbrr2 = 3;
    constexpr int VadActive = 1;
    constexpr int NoFecFramesBeforeReset = 10;

    // What the caller allocates: the frame decoder and the output rate conversion beside it.
    struct SdkDecoder
    {
        Silk::DecoderState dec;
        Silk::ResamplerState resampler;
        std::int32_t prevApiRate;
    };

    SdkDecoder& State(void* p)
    {
        ESS_ASSERT(p != nullptr);
        return *std::launder(static_cast<SdkDecoder*>(p));
    }

    // After a frame that used payload bytes: whether the packet goes on, and FEC tracking.
    void EndOfFrame(Silk::DecoderState& dec)
    {
        if (dec.nBytesLeft > 0 && dec.FrameTermination == TermMoreFrames && dec.nFramesDecoded < MaxFramesPerPacket)
        {
            dec.moreInternalDecoderFrames = 1;
            return;
        }
        dec.moreInternalDecoderFrames = 0;
        dec.nFramesInPacket = dec.nFramesDecoded;
        if (dec.vadFlag != VadActive)
            return;
        if (dec.FrameTermination == TermLastFrame)
        {
            ++dec.no_FEC_counter;
            if (dec.no_FEC_counter > NoFecFramesBeforeReset)
                dec.inband_FEC_offset = 0;
        }
        else if (dec.FrameTermination == TermLbrr1)
        {
            dec.inband_FEC_offset = 1;
            dec.no_FEC_counter = 0;
        }
        else if (dec.FrameTermination == TermLbrr2)
        {
            dec.inband_FEC_offset = 2;
            dec.no_FEC_counter = 0;
        }
    }
}

extern "C" {

SKP_int SKP_Silk_SDK_Get_Decoder_Size(SKP_int32* decSizeBytes)
{
    ESS_ASSERT(decSizeBytes != nullptr);
    *decSizeBytes = static_cast<SKP_int32>(sizeof(SdkDecoder));
    return SKP_SILK_NO_ERROR;
}

SKP_int SKP_Silk_SDK_InitDecoder(void* decState)
{
    ESS_ASSERT(decState != nullptr);
    SdkDecoder* s = new (decState) SdkDecoder{};
    Silk::DecoderInit(s->dec);
    return SKP_SILK_NO_ERROR;
}

SKP_int SKP_Silk_SDK_Decode(void* decState, SKP_SILK_SDK_DecControlStruct* decControl, SKP_int lostFlag,
                            const SKP_uint8* inData, const SKP_int nBytesIn, SKP_int16* samplesOut,
                            SKP_int16* nSamplesOut)
{
    ESS_ASSERT(decControl != nullptr && samplesOut != nullptr && nSamplesOut != nullptr);
    SdkDecoder& s = State(decState);
    Silk::DecoderState& dec = s.dec;

    SKP_int ret = SKP_SILK_NO_ERROR;
    const std::int32_t prevFs_kHz = dec.fs_kHz;
    lostFlag = lostFlag != 0 ? 1 : 0;
    if (!dec.moreInternalDecoderFrames)
        dec.nFramesDecoded = 0;
    if (!dec.moreInternalDecoderFrames && lostFlag == 0)
    {
        if (nBytesIn > MaxPayloadBytes)
        {
            lostFlag = 1;
            ret = SKP_SILK_DEC_PAYLOAD_TOO_LARGE;
        }
        else if (inData == nullptr || nBytesIn < 0)
        {
            // Nothing readable: conceal rather than read through a bad pointer or count. Later
            // frames of a packet come from the range decoder's own copy of the payload.
            lostFlag = 1;
            ret = SKP_SILK_DEC_PAYLOAD_ERROR;
        }
    }
    std::int16_t internal[MaxInternalFrame];
    std::int16_t internalLen = 0;
    std::int32_t usedBytes = 0;
    ret += Silk::DecodeFrame(dec, internal, &internalLen, inData, lostFlag ? 0 : nBytesIn, lostFlag, &usedBytes);
    // A state that never went through SKP_Silk_SDK_InitDecoder has no rate.
    ESS_ASSERT(dec.fs_kHz > 0 && internalLen >= 0 && internalLen <= MaxInternalFrame);
    if (usedBytes)
        EndOfFrame(dec);

    const std::int32_t apiRate = decControl->API_sampleRate;
    if (apiRate < MinApiRate || apiRate > MaxApiRate)
    {
        *nSamplesOut = 0;
        return SKP_SILK_DEC_INVALID_SAMPLING_FREQUENCY;
    }

    const std::int32_t fsHz = dec.fs_kHz * 1000;
    std::int32_t outLen = internalLen;
    if (fsHz != apiRate)
    {
        if (prevFs_kHz != dec.fs_kHz || s.prevApiRate != apiRate)
            Silk::ResamplerInit(s.resampler, fsHz, apiRate);
        // Rates off the 100 Hz grid can give a sample more per 10 ms batch than the frame's
        // share: convert into room of our own and hand out exactly the share.
        std::int16_t converted[2 * (MaxApiRate / 50) + 16];
        Silk::Resample(s.resampler, converted, internal, internalLen);
        outLen = internalLen * apiRate / fsHz;
        std::memcpy(samplesOut, converted, static_cast<std::size_t>(outLen) * sizeof(std::int16_t));
    }
    else
    {
        std::memcpy(samplesOut, internal, static_cast<std::size_t>(outLen) * sizeof(std::int16_t));
    }
    *nSamplesOut = static_cast<SKP_int16>(outLen);

    s.prevApiRate = apiRate;
    decControl->frameSize = apiRate / 50;
    decControl->framesPerPacket = dec.nFramesInPacket;
    decControl->moreInternalDecoderFrames = dec.moreInternalDecoderFrames;
    decControl->inBandFECOffset = dec.inband_FEC_offset;
    return ret;
}

void SKP_Silk_SDK_get_TOC(const SKP_uint8* inData, const SKP_int nBytesIn, SKP_Silk_TOC_struct* Silk_TOC)
{
    ESS_ASSERT(Silk_TOC != nullptr);
    *Silk_TOC = SKP_Silk_TOC_struct{};
    if (inData == nullptr || nBytesIn < 0)
    {
        Silk_TOC->corrupt = 1;
        return;
    }

    // A private decoder: no running one is touched.
    Silk::DecoderState dec{};
    Silk::DecoderInit(dec);
    dec.nFramesDecoded = 0;
    dec.fs_kHz = 0;
    Silk::RangeDecInit(dec.sRC, inData, nBytesIn);

    bool corrupt = false;
    int frames = 0;
    for (;;)
    {
        Silk::DecoderControl ctrl{};
        Silk::DecodeParameters(dec, ctrl, nullptr, false);
        if (dec.sRC.error)
        {
            corrupt = true;
            break;
        }
        Silk_TOC->vadFlags[frames] = dec.vadFlag;
        Silk_TOC->sigtypeFlags[frames] = ctrl.sigtype;
        ++frames;
        // A sixth frame makes the packet unusable whatever it holds: no need to read it.
        if (dec.nBytesLeft > 0 && dec.FrameTermination == TermMoreFrames && frames < MaxFramesPerPacket)
            ++dec.nFramesDecoded;
        else
            break;
    }

    const bool moreAnnounced = dec.FrameTermination == TermMoreFrames;
    if (corrupt || moreAnnounced)
    {
        *Silk_TOC = SKP_Silk_TOC_struct{};
        Silk_TOC->corrupt = 1;
        return;
    }
    Silk_TOC->framesInPacket = frames;
    Silk_TOC->fs_kHz = dec.fs_kHz;
    Silk_TOC->inbandLBRR = dec.FrameTermination == TermLastFrame ? 0 : dec.FrameTermination - 1;
}

const char* SKP_Silk_SDK_get_version(void)
{
    return "1.0.9";
}

}
