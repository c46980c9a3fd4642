#pragma once

// What the in-band key detector is given of the received audio: only the blocks that a key's
// two tones dominate. A voice carries energy at the keypad's frequencies now and then, and a
// detector that hears it reports keys nobody pressed (the usual guard against talk-off).

#include <cstdint>
#include <vector>

namespace CallPeer
{
    // Samples at 8 kHz; each 20 ms block whose strongest row and column tones carry less than
    // this share of its energy becomes silence.
    constexpr double c_keyToneShare = 0.6;

    std::vector<std::int16_t> KeepKeyBlocks(const std::vector<std::int16_t>& samples);
}
