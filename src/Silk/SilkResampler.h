// Fixed-point sample-rate conversion between 8 and 192 kHz, block by block with kept filter
// state. Converters by ratio: copy, high-quality up-by-2, IIR (up-by-2 or ARMA4) followed by a
// 144-phase fractional interpolator, AR2 followed by a down-sampling FIR; rates above 48 and
// 96 kHz go through one or two half-band stages around the core converter.
#pragma once

#include <cstdint>

namespace Silk
{
    inline constexpr int ResamplerMaxBatchIn = 480;
    inline constexpr int ResamplerOrderFir144 = 6;
    inline constexpr int ResamplerDownOrderFir = 12;
    inline constexpr std::int32_t ResamplerMagic = 123456789;

    enum class ResamplerKind : std::int32_t
    {
        None,
        Copy,
        Up2Hq,    // exactly twice the rate
        IirFir,   // doubling or ARMA4, then the fractional interpolator
        DownFir,  // AR2 then a 1-, 2- or 3-phase FIR, optionally halved first
    };

    enum class PrePostKind : std::int32_t
    {
        None,
        Two,   // one half-band stage
        Four,  // two stages
    };

    // Plain data (no pointers), so a state can live in a caller's opaque block.
    struct ResamplerState
    {
        std::int32_t sIIR[6];
        std::int16_t sFIR16[ResamplerOrderFir144];   // interpolator history
        std::int32_t sFIR32[ResamplerDownOrderFir];  // down-sampling FIR history (Q8)
        std::int32_t sDown2[2];
        ResamplerKind kind;
        std::int32_t up2Hq;            // the doubling stage is the high-quality one
        std::int32_t batchSize;
        std::int32_t invRatio_Q16;
        std::int32_t firFracs;
        std::int32_t input2x;          // input doubled (IirFir) or halved (DownFir) first
        std::int32_t coefSet;          // index into the coefficient sets, see the .cpp
        std::int32_t sDownPre[2];
        std::int32_t sUpPost[2];
        PrePostKind downPre;
        PrePostKind upPost;
        std::int32_t batchSizePrePost;
        std::int32_t ratio_Q16;
        std::int32_t magic;
    };

    // 0, or -1 when either rate is outside 8000 ... 192000 Hz (the state is then unusable).
    int ResamplerInit(ResamplerState& s, std::int32_t fsInHz, std::int32_t fsOutHz);

    // Converts inLen samples; writes inLen * fsOut / fsIn samples for whole 10 ms blocks.
    // -1 without output when the state was never initialised.
    int Resample(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t inLen);
}
