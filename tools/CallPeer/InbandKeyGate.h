#pragma once

// What the in-band key detector is given of the received audio: only the blocks that a key's
// two tones dominate. A voice carries energy at the keypad's frequencies now and then, and a
// detector that hears it reports keys nobody pressed (the usual guard against talk-off).

#include <cstdint>
#include <string>
#include <vector>

namespace CallPeer
{
    // Samples at 8 kHz; each 20 ms block whose strongest row and column tones carry less than
    // this share of its energy becomes silence.
    constexpr double c_keyToneShare = 0.6;

    std::vector<std::int16_t> KeepKeyBlocks(const std::vector<std::int16_t>& samples);

    // The keys in samples at 8 kHz: the blocks KeepKeyBlocks keeps, through the detector. A key
    // the detector loses and finds again with no block left out in between is one key held:
    // a coded tone's noise can bring a neighbour of its tones within the detector's 8 dB for
    // two of its blocks, which made one tone two keys at some alignments of those blocks to
    // the tone. A pause between keys leaves out at least one block.
    std::string ReadKeys(const std::vector<std::int16_t>& samples);
}
