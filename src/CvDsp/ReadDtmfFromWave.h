#pragma once

#include <string>

namespace CvDsp
{
    // The keys of the chosen grid found in the first channel of a WAV file (PCM, A-law or
    // mu-law at 8000 Hz or a multiple of it, taken at every c-th sample for rate / 8000 = c).
    // Throws the reader's OpenError or BadFormat.
    std::string ReadDtmfFromWave(const std::string& fileName, bool special);
}
