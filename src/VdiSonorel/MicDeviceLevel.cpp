/*
 * Converts microphone levels between the volume control's fractions and whole percents, and checks
 * the configured default level. Problems end up in the log: a failed read also returns a negative
 * number, a failed set returns nothing, and an unusable default is replaced by the built-in one.
 */
#include "VdiSonorel/MicDeviceLevel.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "CvLogV2/CvLogTagV2.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace VdiSonorel
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }
    }

    int GetMicDeviceLevel(CvLogV2::Log& log, PlatformMedia::IAudioDeviceVolumeCtrl& volume, const std::wstring& mic)
    {
        // The cast cuts off the decimals, so 0.129 gives 12; a reported -1 becomes -100 and is
        // logged as a failure.
        const int level = static_cast<int>(volume.GetVolume(PlatformMedia::adtMicrophone, mic) * 100);
        if (level < 0) log.Add(Tags().Error, L"Unable to get device ({}) volume.", mic);
        return level;
    }

    void SetMicDeviceLevel(CvLogV2::Log& log, PlatformMedia::IAudioDeviceVolumeCtrl& volume, const std::wstring& mic,
                           int level)
    {
        // A request of 130 sets 1.0 and one of -5 sets 0.0; the log line shows the clamped level.
        level = std::clamp(level, 0, 100);
        const bool ok = volume.SetVolume(PlatformMedia::adtMicrophone, mic, static_cast<float>(level / 100.0));
        log.Add(ok ? Tags().Info : Tags().Error, L"Set mic level {}% Mic:'{}' Result: {}", level, mic,
                ok ? L"Success" : L"Failed");
    }

    float DefaultMicLevel(CvLogV2::Log& log, const boost::optional<std::string>& configured)
    {
        if (!configured) return c_defaultMicLevel;
        float value = 0;
        try
        {
            value = ::LexicalCast<float>(Utils::Trim(*configured));
        }
        catch (const std::exception&)
        {
            log.Add(Tags().Error, "SonorelDefaultMicLevel '{}' is not a number; using {}", *configured,
                    c_defaultMicLevel);
            return c_defaultMicLevel;
        }
        // NaN fails both comparisons and is refused with the rest.
        if (!(value >= 0.0f && value <= c_maxMicLevel))
        {
            // Both ends of the range are valid: 0 and 512 pass, while -1 and 513 end here.
            log.Add(Tags().Error, "SonorelDefaultMicLevel '{}' is outside 0..{}; using {}", *configured, c_maxMicLevel,
                    c_defaultMicLevel);
            return c_defaultMicLevel;
        }
        return value;
    }
}
