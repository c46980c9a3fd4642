/*
 * Resolves device names to ids and runs volume operations on them, with defaults for a platform
 * that overrides nothing. A ByName call looks the name up in a new GetDevices listing, passes the
 * id to the matching virtual operation and turns a std::exception from either step into a neutral
 * answer. Device events take a separate path: SendEvent passes them to the handlers registered
 * through Subscribe, both using one thread-safe list.
 */
#include "PlatformMedia/PlatformAudioImplBase.h"

#include <algorithm>


namespace PlatformMediaImpl
{
    using namespace PlatformMedia;

    namespace
    {
        // Longer names are compared on their beginning only.
        const std::size_t c_maxCompareLength = 31;
    }

    AudioDeviceManagerImplBase::AudioDeviceManagerImplBase(bool deviceChangedSupported)
        : m_deviceChangedSupported(deviceChangedSupported)
    {
    }

    AudioDeviceManagerImplBase::~AudioDeviceManagerImplBase() = default;

    Utils::NotificationHandle AudioDeviceManagerImplBase::Subscribe(const EventFn& fn)
    {
        // The flag is fixed at construction; a manager made with false, as AudioDeviceVolume does,
        // must not be subscribed to.
        ESS_ASSERT(DeviceChangedSupported() && "Instance does not support device change");
        return m_events.CreateHandle(fn);
    }

    void AudioDeviceManagerImplBase::SendEvent(const AudioDeviceEvent& event)
    {
        m_events.Notify(event);
    }

    std::wstring AudioDeviceManagerImplBase::GetDeviceId(AudioDeviceType type, const std::wstring& name) const
    {
        // An empty name would fit every device by the prefix rule: it names none.
        if (name.empty()) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        const AudioDevices devices = GetDevices(type);
        const AudioDevice* found = nullptr;
        for (const auto& d : devices)
        {
            // The whole list is tried for an exact match first: for the name "Speaker" and the
            // devices "Speaker 2" and "Speaker", the second is taken although the first begins
            // with the name.
            if (d.m_matchingName == name)
            {
                found = &d;
                break;
            }
        }
        if (found == nullptr)
        {
            // "Head" gives a length of 4 and fits "Headset". A 40-character name is cut to 31, and
            // a device whose matching name is shorter than that cannot fit it.
            const std::size_t len = std::min(name.size(), c_maxCompareLength);
            for (const auto& d : devices)
            {
                if (d.m_matchingName.size() >= len && d.m_matchingName.compare(0, len, name, 0, len) == 0)
                {
                    found = &d;
                    break;
                }
            }
        }
        // A fitting device without an id counts as not found; the search does not go on to
        // another.
        if (found == nullptr || found->m_id.empty()) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        return found->m_id;
    }

    AudioDevices AudioDeviceManagerImplBase::GetDevices(AudioDeviceType) const
    {
        // With no devices listed, GetDeviceId throws, so the ByName calls give their neutral
        // answers before the ById defaults below are reached.
        return {};
    }

    float AudioDeviceManagerImplBase::GetSystemBoostById(AudioDeviceType, const std::wstring&) const
    {
        return -1.0f;
    }

    float AudioDeviceManagerImplBase::GetVolumeById(AudioDeviceType, const std::wstring&) const
    {
        return -1.0f;
    }

    bool AudioDeviceManagerImplBase::SetVolumeById(AudioDeviceType, const std::wstring&, float)
    {
        return false;
    }

    Utils::NotificationHandle AudioDeviceManagerImplBase::CreateVolumeObserver(const Utils::ThreadContext&,
                                                                              AudioDeviceType, const std::wstring&,
                                                                              const VolumeFn&)
    {
        return {};
    }

    boost::shared_ptr<Utils::IVirtualDestroy> AudioDeviceManagerImplBase::CreateMuteOtherSounds(CvLogV2::Log&,
                                                                                                const std::wstring&)
    {
        return {};
    }

    Utils::NotificationHandle AudioDeviceManagerImplBase::SubscribeVolumeChangesByName(
        const Utils::ThreadContext& context, AudioDeviceType type, const std::wstring& name, const VolumeFn& fn)
    {
        try
        {
            // The name is resolved once, here, so the observer is made for this id even if the
            // name later fits another device.
            return CreateVolumeObserver(context, type, GetDeviceId(type, name), fn);
        }
        catch (const std::exception&)
        {
            return {};
        }
    }

    float AudioDeviceManagerImplBase::GetVolumeByName(AudioDeviceType type, const std::wstring& name) const
    {
        try
        {
            return GetVolumeById(type, GetDeviceId(type, name));
        }
        catch (const std::exception&)
        {
            return -1.0f;
        }
    }

    bool AudioDeviceManagerImplBase::SetVolumeByName(AudioDeviceType type, const std::wstring& name, float volume)
    {
        try
        {
            return SetVolumeById(type, GetDeviceId(type, name), volume);
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

    float AudioDeviceManagerImplBase::GetSystemBoostByName(AudioDeviceType type, const std::wstring& name) const
    {
        try
        {
            // The default GetSystemBoostById also answers -1, so a caller cannot tell a missing
            // boost service from a failed lookup.
            return GetSystemBoostById(type, GetDeviceId(type, name));
        }
        catch (const std::exception&)
        {
            return -1.0f;
        }
    }
}
