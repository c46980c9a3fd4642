#pragma once

// Small fixed-point filters shared by the decoder's synthesis, concealment and output.

#include <cstdint>

namespace Silk
{
    // Energy of x with a right shift (even, >= 0) that leaves two leading zero bits.
    void SumSqrShift(std::int32_t& energy, int& shift, const std::int16_t* x, int len);

    // FIR whitening with Q12 coefficients; S carries `order` values of state.
    void MaPrediction(const std::int16_t* in, const std::int16_t* B_Q12, std::int32_t* S, std::int16_t* out, int len,
        int order);

    // All-pole synthesis with Q12 coefficients and a Q26 gain on the input; S holds `order`
    // past outputs (Q14), the newest last.
    void LpcSynthesisFilter(const std::int16_t* in, const std::int16_t* A_Q12, std::int32_t Gain_Q26,
        std::int32_t* S, std::int16_t* out, int len, int order);

    // Second-order section with Q13 coefficients (A without its leading 1); the output is
    // rounded and raised by one, as the published decoder's output filter does.
    void Biquad(const std::int16_t* in, const std::int16_t* B_Q13, const std::int16_t* A_Q13, std::int32_t* S,
        std::int16_t* out, int len);
}
