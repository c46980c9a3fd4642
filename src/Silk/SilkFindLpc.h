#pragma once

// Short-term prediction of one frame as NLSFs, optionally with an interpolated set for its
// first half when that predicts the first two subframes better.

namespace Silk
{
    // x holds 4 subframes, each preceded by `order` samples of history (subfrLength + order
    // values per subframe). Writes the NLSF vector (of the whole frame, or of the second half
    // when interpolating) and the interpolation factor (Q2, 4 = none).
    void FindLpc(float* nlsf, int& interpCoef_Q2, const float* prevNlsf, bool useInterp, int order, const float* x,
        int subfrLength);

    // NLSFs (0 ... 1) to a stable LPC set through the decoder's fixed-point conversion.
    void Nlsf2AStableFlp(float* a, const float* nlsf, int order);
}
