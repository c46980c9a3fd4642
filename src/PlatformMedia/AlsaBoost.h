#pragma once

// The microphone boost of a sound card: ALSA's mixer element whose name contains "boost"
// (any case), read as a fraction of its range.

#include <string>

namespace PlatformMediaImpl
{
    // card: ALSA's card index as text. -1 when the card has no such element or cannot be read.
    float FindAlsaBoost(const std::string& card);
}
