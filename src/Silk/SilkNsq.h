#pragma once

// Noise-shaping quantisation of one frame: the weighted input becomes excitation pulses
// while the decoder's own synthesis runs in the loop, so that encoder and decoder
// reconstruct the same signal and the quantisation noise takes the analysed shape.

#include "Silk/SilkEncoder.h"

#include <cstdint>

namespace Silk
{
    // Quantises frameLength samples of `x` (the prefiltered input) with the parameters in ctrl
    // (dequantised gains, quantised LPC and LTP sets, shaping); writes the pulses (each
    // -64 ... 64) and keeps nsq's state for the next frame. ctrl.Seed is the frame's seed;
    // returns the seed to transmit (the delayed-decision search may pick another path's).
    // With more than one delayed-decision state the delayed-decision search runs, else the
    // sample-by-sample quantiser.
    int NoiseShapeQuantize(const EncoderState& s, NsqState& nsq, const EncoderControl& ctrl, const float* x,
        std::int32_t* pulses);
}
