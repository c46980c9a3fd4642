#pragma once

// Subframe gains: the soft limit against the residual energy, quantisation to log-domain
// indices and the rate-distortion weight (lambda) of the quantiser.

#include "Silk/SilkEncoder.h"

#include <cstdint>

namespace Silk
{
    // Gains (Q16) to indices; `prevIndex` carries the last index, `conditional` is 0 for a
    // packet's first frame (absolute first index). Replaces the gains by their dequantised
    // values, which are exactly what the decoder derives from the indices.
    void GainsQuant(int indices[NbSubframes], std::int32_t gains_Q16[NbSubframes], int& prevIndex, int conditional);

    // Voiced damping, soft limit, quantisation, offset type of voiced frames and lambda, for the
    // frame in ctrl (gains, residual energies, coding gain and tilt already set).
    void ProcessGains(EncoderState& s, EncoderControl& ctrl);
}
