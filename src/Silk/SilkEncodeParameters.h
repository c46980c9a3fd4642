#pragma once

// Writes one frame's parameters and pulses in the order the decoder reads them; the frame
// terminator is left to the packet assembly.

#include "Silk/SilkEncoder.h"

#include <cstdint>

namespace Silk
{
    // `frameInPacket` 0 marks the packet's first frame (rate index, absolute first gain, the
    // first-frame type table); `typeOffsetPrev` carries the previous frame's type/offset.
    void EncodeParameters(RangeCoder& rc, const EncoderControl& ctrl, const std::int32_t* pulses, int fs_kHz,
        int frameLength, int frameInPacket, int& typeOffsetPrev, int vadFlag);
}
