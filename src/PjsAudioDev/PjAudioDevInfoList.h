#pragma once

// pjmedia's audio devices in its global order (index = pjmedia device id), and the names of
// those that can capture or play, the engine's own devices left out.

#include <cstdint>
#include <string>
#include <vector>

#include <pjmedia-audiodev/audiodev.h>

#include "CvLogV2/CvLogNodeV2.h"

namespace PjsAudioDev
{
    class PjAudioDevInfoList
    {
    public:
        struct NameList
        {
            std::vector<std::wstring> m_names;
            std::int32_t m_defaultIndex = -1;
        };

        struct DeviceNames
        {
            NameList m_input;
            NameList m_output;
            NameList m_other;   // always empty
        };

        // Reads pjmedia's list (at most 64 devices); empty when that fails (logged).
        explicit PjAudioDevInfoList(CvLogV2::Log& log);

        std::wstring DeviceNameAt(unsigned index) const;
        DeviceNames GetDeviceNames() const;
        // The index of the first device of the direction named "<driver>/<name>" or "<name>";
        // -1 when none.
        int FindDevice(const std::wstring& name, bool capture) const;

        std::vector<pjmedia_aud_dev_info> m_info;
    };
}
