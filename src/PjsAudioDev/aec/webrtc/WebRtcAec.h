#pragma once

// The WebRTC AEC3 echo canceller behind IAec: 16000, 32000 or 48000 Hz, 10 ms frames only.

#include <cstdint>
#include <memory>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/aec/IAec.h"

namespace PjsAudioDev
{
    std::unique_ptr<IAec> CreateWebRTCAec(CvLogV2::Log& parentLog, std::uint32_t samplesPerFrame,
                                          std::uint32_t clockRate);
}
