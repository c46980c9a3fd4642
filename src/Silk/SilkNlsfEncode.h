#pragma once

// NLSF quantisation: Laroia weights, the multi-stage vector quantiser search with
// survivors, and the frame step that turns a vector into indices and LPC sets.

#include "Silk/SilkEncoder.h"
#include "Silk/SilkTables.h"

#include <cstdint>

namespace Silk
{
    // Inverse distances to the neighbours (0 and 1 bound the ends); small gaps are capped.
    void NlsfWeightsLaroia(float* w, const float* nlsf, int order);

    // Searches `cb` for the indices of `target` (weighted squared error plus mu times the
    // rate, `survivors` paths kept per stage). When prevNlsf_Q15 is given, the survivors'
    // decoded vectors are also weighed against it with fluctuationWeight. Writes the
    // indices and the decoded (stabilised) vector, exactly as a decoder gets it.
    void NlsfMsvqEncode(int* indices, std::int32_t* nlsfQ_Q15, const NlsfCodebook& cb, const NlsfCodebookFlp& cbf,
        const float* target, const float* w, float mu, float fluctuationWeight, const std::int32_t* prevNlsf_Q15,
        int survivors, int order);

    // Quantises ctrl's NLSF vector `nlsf` (from FindLpc) for this frame: indices in ctrl,
    // both LPC sets in ctrl.PredCoef (exact Q12 values / 4096) and the quantised vector
    // kept in s.sPred for the next frame.
    void ProcessNlsfs(EncoderState& s, EncoderControl& ctrl, const float* nlsf);

    // Codebook pair for an LPC order and signal type.
    const NlsfCodebook& NlsfCodebookFor(int order, int sigtype);
    const NlsfCodebookFlp& NlsfCodebookFlpFor(int order, int sigtype);
}
