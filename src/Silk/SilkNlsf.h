#pragma once

// Normalised line spectral frequencies (Q15, 0 ... 32767) and their conversion to LPC
// coefficients (Q12): multi-stage decoding, stabilisation to the codebook's minimum
// spacings, NLSF -> LPC with a stability guarantee, and the helpers around them.

#include "Silk/SilkTables.h"

#include <cstdint>

namespace Silk
{
    // Sum of the chosen stage vectors, then stabilised. Indices must lie inside their stages.
    void NlsfMsvqDecode(std::int32_t* nlsf_Q15, const NlsfCodebook& cb, const int* indices, int lpcOrder);

    // Moves the NLSFs apart until nlsf[0] >= d[0], nlsf[i] - nlsf[i-1] >= d[i] and
    // 32768 - nlsf[L-1] >= d[L] all hold, for any input.
    void NlsfStabilize(std::int32_t* nlsf_Q15, const std::int32_t* nDeltaMin_Q15, int order);

    // out = a + (factor_Q2 * (b - a)) >> 2: factor 0 gives a, 4 gives b.
    void NlsfInterpolate(std::int32_t* out, const std::int32_t* a, const std::int32_t* b, int factor_Q2, int order);

    // NLSFs (each 0 ... 32767) to a monic whitening filter in Q12.
    void Nlsf2A(std::int16_t* a_Q12, const std::int32_t* nlsf_Q15, int order);
    // As Nlsf2A, then bandwidth-expanded until stable (all zeros if that never happens).
    void Nlsf2AStable(std::int16_t* a_Q12, const std::int32_t* nlsf_Q15, int order);

    // 1 when the Q12 filter is unstable; otherwise 0 and its inverse prediction gain (Q30).
    int LpcInversePredGain(std::int32_t& invGain_Q30, const std::int16_t* a_Q12, int order);

    // Coefficient i is multiplied by chirp^(i+1) (Q16).
    void BwExpander(std::int16_t* ar, int order, std::int32_t chirp_Q16);
    void BwExpander32(std::int32_t* ar, int order, std::int32_t chirp_Q16);
}
