#pragma once

// The engine's platform-independent records of the system's sound devices: what a listing
// gives, what a device change reports and what a volume observer delivers. Their texts are
// kept here, header-only, so that code below this module (the device matching) can print
// them without linking it.

#include <string>
#include <vector>

#include "ESS/Assert.h"

namespace PlatformMedia
{
    // A device kind; as a listing mask adtAny lists both, speakers first.
    enum AudioDeviceType
    {
        adtUnknown = 0,
        adtSpeakers = 1,
        adtMicrophone = 2,
        adtAny = 3,
    };

    inline std::wstring AudioDeviceTypeName(AudioDeviceType type)
    {
        switch (type)
        {
        case adtUnknown: return L"Unknown";
        case adtSpeakers: return L"Speakers";
        case adtMicrophone: return L"Microphone";
        case adtAny: return L"Any";
        }
        ESS::RaiseException<ESS::NoReturnException>(ESS_HERE, L"No return!", nullptr);
    }

    struct AudioDevice
    {
        AudioDeviceType m_type = adtUnknown;
        std::wstring m_id;
        std::wstring m_displayName;
        // The name by which other parts find the device again.
        std::wstring m_matchingName;
        // The system's default communication device of its kind.
        bool m_isDefault = false;

        std::wstring ToString() const
        {
            return L"Type: " + AudioDeviceTypeName(m_type) + L"; Name: `" + m_displayName + L"` DeviceId: " + m_id +
                   L"; Default: " + (m_isDefault ? L"YES" : L"no");
        }
    };

    using AudioDevices = std::vector<AudioDevice>;

    inline std::wstring AudioDeviceListToString(const AudioDevices& devices)
    {
        std::wstring s;
        for (const auto& d : devices)
            s += (s.empty() ? L"" : L"\n\t") + d.ToString();
        return s;
    }

    struct AudioDeviceEvent
    {
        enum Kind
        {
            Unknown = 0,
            Activated = 1,
            Disconnected = 2,
            DefaultChanged = 3,
        };

        Kind m_kind = Unknown;
        // For DefaultChanged the new default.
        std::wstring m_id;

        std::wstring ToString() const
        {
            const wchar_t* kind = nullptr;
            switch (m_kind)
            {
            case Unknown: kind = L"Unknown"; break;
            case Activated: kind = L"Activated"; break;
            case Disconnected: kind = L"Disconnected"; break;
            case DefaultChanged: kind = L"DefaultChanged"; break;
            }
            if (kind == nullptr) ESS_HALT("false");
            return std::wstring(L"Event: ") + kind + L"; DeviceID: " + m_id;
        }
    };

    struct AudioDeviceVolumeInfo
    {
        AudioDeviceType m_type = adtUnknown;
        std::wstring m_id;
        // 0..1, 0 while muted.
        float m_volume = 0;
    };

    // Whether the system's sound server can be reached.
    bool IsAudioDeviceApiSupported();
}
