#pragma once

// Pre-processing of the encoder's input at the internal rate: the high-pass whose cut-off
// follows the talker's pitch, the low-pass that smooths a switch of internal rate, and the
// detector of band-limited input at the interface rate.

#include "Silk/SilkEncoder.h"

#include <cstdint>

namespace Silk
{
    // Second-order section with Q28 coefficients (A without its leading 1), in place allowed.
    void BiquadAlt(const std::int16_t* in, const std::int32_t* B_Q28, const std::int32_t* A_Q28, std::int32_t* S,
        std::int16_t* out, int len);

    // Moves the cut-off after voiced frames (needs s.prev_sigtype, s.prevLag, the VAD results)
    // and filters `in` into `out`.
    void HpVariableCutoff(EncoderState& s, std::int16_t* out, const std::int16_t* in, int len);
    // The cut-off (Hz) the filter uses now.
    float HpCutoffHz(const EncoderState& s);

    // Filters `x` in place while a rate-switch transition runs; advances its frame number.
    void LpTransition(LpState& lp, std::int16_t* x, int len);

    // Looks at the interface-rate input for content above 8 kHz.
    void SwbDetect(SwbDetectState& d, const std::int16_t* in, int n);
}
