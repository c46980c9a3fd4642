#pragma once

// Voice activity detection on the 16-bit input: four sub-bands, adaptive noise levels,
// speech activity (Q8), per-band quality (Q15) and spectral tilt (Q15).

#include "Silk/SilkEncoder.h"

#include <cstdint>

namespace Silk
{
    void VadInit(VadState& vad);

    // Sigmoid of x / 32 in Q15 (0 ... 32767), table driven.
    std::int32_t SigmQ15(std::int32_t in_Q5);

    // Analyses one frame of `length` samples (a multiple of 8).
    void VadGetSaQ8(VadState& vad, int& sa_Q8, std::int32_t quality_Q15[VadBands], std::int32_t& tilt_Q15,
        const std::int16_t* in, int length);
}
