#pragma once

// Prediction coefficients of one frame: long-term predictor of voiced frames with its
// scaling, the LPC set estimated on the pitch-whitened input, the residual energies.

#include "Silk/SilkEncoder.h"

namespace Silk
{
    // res: the pitch residual buffer of FindPitchLags; x: the frame (with history before it).
    void FindPredCoefs(EncoderState& s, EncoderControl& ctrl, const float* res, const float* x);
}
