#pragma once

// The operating system's level of the chosen microphone in percent, read and set through the
// device volume control; and the engine's default conference level of the microphone, taken
// from the configuration.

#include <string>

#include <boost/optional.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"

namespace VdiSonorel
{
    // The level in percent (truncated); negative, with an error line, when it cannot be read.
    int GetMicDeviceLevel(CvLogV2::Log& log, PlatformMedia::IAudioDeviceVolumeCtrl& volume, const std::wstring& mic);

    // Clamps the level to 0..100 and sets it; the outcome goes to the log.
    void SetMicDeviceLevel(CvLogV2::Log& log, PlatformMedia::IAudioDeviceVolumeCtrl& volume, const std::wstring& mic,
                           int level);

    inline constexpr float c_defaultMicLevel = 1.0f;
    // The conference multiplies samples by the level in 32-bit integers: above this they overflow.
    inline constexpr float c_maxMicLevel = 512.0f;

    // The configured default microphone level ("SonorelDefaultMicLevel"); a missing value gives
    // the default, and so does one that is no number or out of 0..c_maxMicLevel, with an error
    // line: a bad setting must not take the engine's calls down.
    float DefaultMicLevel(CvLogV2::Log& log, const boost::optional<std::string>& configured);
}
