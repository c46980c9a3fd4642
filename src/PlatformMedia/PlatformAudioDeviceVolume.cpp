/*
 * Forwards volume calls, given by device name, to a device manager that the constructor creates
 * and the object owns. Each operation first checks that the sound system can be reached and
 * returns its neutral answer if not; past that check, finding the device and handling failures is
 * left to the manager.
 */
#include "PlatformMedia/PlatformAudioDeviceVolume.h"

#include <cmath>

namespace PlatformMedia
{
    AudioDeviceVolume::AudioDeviceVolume()
    {
        if (!IsAudioDeviceApiSupported()) ESS_THROW_MSG(Err, L"Not supported on this platform");
        // Passing false makes a manager without device change events, on which Subscribe must not
        // be called.
        m_manager.reset(PlatformMediaImpl::CreateAudioDeviceManager(false).release());
    }

    AudioDeviceVolume::~AudioDeviceVolume() = default;

    Utils::NotificationHandle AudioDeviceVolume::SubscribeVolumeChanges(const Utils::ThreadContext& context,
                                                                        AudioDeviceType type, const std::wstring& name,
                                                                        const VolumeFn& fn)
    {
        if (!IsAudioDeviceApiSupported()) return {};
        return m_manager->SubscribeVolumeChangesByName(context, type, name, fn);
    }

    boost::shared_ptr<Utils::IVirtualDestroy> AudioDeviceVolume::CreateMuteOtherSounds(CvLogV2::Log& log,
                                                                                       const std::wstring& name)
    {
        if (!IsAudioDeviceApiSupported()) return {};
        return m_manager->CreateMuteOtherSounds(log, name);
    }

    float AudioDeviceVolume::GetVolume(AudioDeviceType type, const std::wstring& name)
    {
        if (!IsAudioDeviceApiSupported()) return -1.0f;
        return m_manager->GetVolumeByName(type, name);
    }

    bool AudioDeviceVolume::SetVolume(AudioDeviceType type, const std::wstring& name, float volume)
    {
        if (!IsAudioDeviceApiSupported()) return false;
        // A NaN would reach the server as an arbitrary level.
        if (std::isnan(volume)) return false;
        // 1.7 becomes 1 and -0.2 becomes 0. fmax returns its other operand for a NaN, so without
        // the test above a NaN would set the volume to 0.
        volume = std::fmin(1.0f, std::fmax(0.0f, volume));
        return m_manager->SetVolumeByName(type, name, volume);
    }

    float AudioDeviceVolume::GetSystemBoost(AudioDeviceType type, const std::wstring& name)
    {
        if (!IsAudioDeviceApiSupported()) return -1.0f;
        return m_manager->GetSystemBoostByName(type, name);
    }
}
