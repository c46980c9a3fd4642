#pragma once

// Packet loss concealment: after each good frame its pitch, taps, filter and gains are
// kept; a lost frame continues the last pitch period with decaying gain plus shaped
// noise, and the first good frame after a loss fades in when it is louder.

#include "Silk/SilkDecoder.h"

namespace Silk
{
    void PlcReset(DecoderState& dec);

    // Updates the kept parameters (lost 0) or conceals one frame into `signal` (lost 1,
    // then the loss counter grows).
    void Plc(DecoderState& dec, DecoderControl& ctrl, std::int16_t* signal, int length, int lost);

    void PlcGlueFrames(DecoderState& dec, std::int16_t* signal, int length);
}
