#pragma once

// The "PcapToWave" diagnostic entry: RTP packets of an Opus call, written as C byte-array
// text ({ 0x80, 0x6f, ... } per packet), decoded at 16 kHz mono into "<file>.wav".

#include <iosfwd>
#include <string>

#include "Utils/AppEntry.h"

namespace Opus
{
    // 0 on success; -1 on wrong use or bad input (the reason goes to `err`). The WAV file
    // appears only when every packet decoded.
    int PcapToWave(const Utils::ArgStringList& params, std::ostream& out, std::ostream& err);
}
