#pragma once

// Synthesis of one decoded frame: excitation from the pulses, long-term (pitch) and
// short-term (LPC) prediction, gains.

#include "Silk/SilkDecoder.h"

namespace Silk
{
    void DecodeCore(DecoderState& dec, DecoderControl& ctrl, std::int16_t* xq, const std::int32_t* q);

    // out[i] = in[i] + sum_j A_Q12[j] * out[i-1-j] on the Q14 state sLPC_Q14 (MaxLpcOrder
    // values of history first); the residual and result are Q10.
    void ShortTermSynthesis(std::int32_t* vec_Q10, const std::int32_t* res_Q10, std::int32_t* sLPC_Q14,
        const std::int16_t* A_Q12, int order, int length);
}
