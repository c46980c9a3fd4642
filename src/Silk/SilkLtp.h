#pragma once

// Long-term (pitch) prediction of voiced frames: the five taps per subframe from the pitch
// residual, their quantisation to one of three codebooks, and the scaling against error
// propagation after packet loss.

#include "Silk/SilkEncoder.h"

namespace Silk
{
    // res: the pitch residual buffer (look-back frame first); fills the taps (quantised),
    // their indices, the codebook and the coding gain of ctrl.
    void FindLtpParams(EncoderState& s, EncoderControl& ctrl, const float* res, const float* invGains);

    // Chooses ctrl.LTP_scaleIndex / LTP_scale from the coding gain and the expected loss.
    void LtpScaleCtrl(EncoderState& s, EncoderControl& ctrl);

    // Solves the symmetric positive system A x = b (n <= 5) by an LDL factorisation with a
    // growing diagonal load when a pivot gets too small.
    void SolveLdl(float* x, float* A, const float* b, int n);
}
