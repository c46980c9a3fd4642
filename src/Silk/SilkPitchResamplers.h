// The pitch analysis's own fixed converters to 8 kHz: 12 -> 8 kHz (two outputs per three
// inputs) and 24 -> 8 kHz (one output per three inputs). Any input length; the state joins
// consecutive calls.
#pragma once

#include <cstdint>

namespace Silk
{
    // S: 6 values (4 FIR history, 2 AR2). Writes 2 * (inLen / 3) samples.
    void ResamplerDown2_3(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t inLen);
    // S: 8 values (6 FIR history, 2 AR2). Writes inLen / 3 samples.
    void ResamplerDown3(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t inLen);
}
