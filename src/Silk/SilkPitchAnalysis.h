#pragma once

// Pitch analysis of one frame: the LPC residual of the analysis buffer, the voiced/unvoiced
// decision, the pitch lags of the four subframes with their coded lag and contour indices.

#include "Silk/SilkEncoder.h"

namespace Silk
{
    // xBuf: look-back frame, the frame, and the pitch look-ahead (2 x frame_length + la_pitch).
    // Writes the residual of the same span to `res` and the pitch results to ctrl.
    void FindPitchLags(EncoderState& s, EncoderControl& ctrl, float* res, const float* xBuf);
}
