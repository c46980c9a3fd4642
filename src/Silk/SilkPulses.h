#pragma once

// Excitation pulses of one frame: rate level, pulse counts per 16-sample block (with an
// escape for blocks whose low bits were split off), shell splits, low bits and signs.

#include "Silk/SilkRangeCoder.h"

#include <cstdint>

namespace Silk
{
    // Reads the pulses of `frameLength` samples (a multiple of 16) into q and returns the
    // rate level. A block announcing more shifts than any encoder writes sets error -2.
    int DecodePulses(RangeCoder& rc, std::int32_t* q, int frameLength, int sigtype, int quantOffsetType);

    // Writes the pulses of `frameLength` samples (a multiple of 16) with the rate level
    // that costs the fewest bits; returns that level.
    int EncodePulses(RangeCoder& rc, const std::int32_t* q, int frameLength, int sigtype, int quantOffsetType);
}
