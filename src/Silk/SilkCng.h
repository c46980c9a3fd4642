#pragma once

// Comfort noise: while frames are inactive (VAD 0) the decoder learns their spectrum and
// level; while frames are lost it adds noise shaped like them.

#include "Silk/SilkDecoder.h"

namespace Silk
{
    void CngReset(DecoderState& dec);
    void Cng(DecoderState& dec, const DecoderControl& ctrl, std::int16_t* signal, int length);
}
