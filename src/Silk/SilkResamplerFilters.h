// The resampler's building blocks: all-pass half-band stages, the AR2 and ARMA4 pre-filters.
// Each keeps its state in the caller's array so that blocks join without clicks.
#pragma once

#include <cstdint>

namespace Silk
{
    // Two outputs per input: high quality (two all-pass sections per phase and a notch). S: 6 values.
    void ResamplerUp2Hq(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len);
    // Two outputs per input, one all-pass section per phase. S: 2 values.
    void ResamplerUp2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len);
    // Four outputs per input: the simple up-by-2 with each output repeated. S: 2 values.
    void ResamplerUp4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len);
    // One output per two inputs (len / 2 outputs). S: 2 values.
    void ResamplerDown2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len);
    // One output per four inputs (len / 4 outputs): pairs summed, then halved. S: 2 values.
    void ResamplerDown4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len);
    // Second-order all-pole filter (coefficients Q14) giving Q8 values. S: 2 values.
    void ResamplerAr2(std::int32_t* S, std::int32_t* outQ8, const std::int16_t* in, const std::int16_t* aQ14,
                      std::int32_t len);
    // Two cascaded second-order sections (coef[0..5] Q14) and a gain (coef[6] Q16). S: 4 values.
    void ResamplerArma4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, const std::int16_t* coef,
                        std::int32_t len);
}
