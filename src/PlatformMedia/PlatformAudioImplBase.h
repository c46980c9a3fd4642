#pragma once

// The abstract device manager. A platform implements the virtual operations; the defaults
// here are what a platform without sound services gets. Name resolution and the turning of
// failures into neutral answers are the base's own, so every platform shares them.

#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "PlatformMedia/PlatformAudio.h"
#include "Utils/IBasicInterface.h"
#include "Utils/Notification.h"
#include "Utils/ThreadContext.h"

namespace PlatformMediaImpl
{
    class AudioDeviceError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class AudioDeviceManagerImplBase : public Utils::IBasicInterface
    {
    public:
        using EventFn = boost::function<void(const PlatformMedia::AudioDeviceEvent&)>;
        using VolumeFn = boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)>;

        explicit AudioDeviceManagerImplBase(bool deviceChangedSupported);
        ~AudioDeviceManagerImplBase() override;
        AudioDeviceManagerImplBase(const AudioDeviceManagerImplBase&) = delete;
        AudioDeviceManagerImplBase& operator=(const AudioDeviceManagerImplBase&) = delete;

        // The handler stays subscribed while the handle lives.
        Utils::NotificationHandle Subscribe(const EventFn& fn);
        bool DeviceChangedSupported() const { return m_deviceChangedSupported; }

        // The id of the device of the type whose matching name fits the name: an exact match
        // first, else the first device whose matching name begins with the name (compared on
        // at most 31 characters). An empty name fits nothing. AudioDeviceError when none fits.
        std::wstring GetDeviceId(PlatformMedia::AudioDeviceType type, const std::wstring& name) const;

        virtual PlatformMedia::AudioDevices GetDevices(PlatformMedia::AudioDeviceType mask) const;
        virtual float GetSystemBoostById(PlatformMedia::AudioDeviceType type, const std::wstring& id) const;
        virtual float GetVolumeById(PlatformMedia::AudioDeviceType type, const std::wstring& id) const;
        virtual bool SetVolumeById(PlatformMedia::AudioDeviceType type, const std::wstring& id, float volume);
        virtual Utils::NotificationHandle CreateVolumeObserver(const Utils::ThreadContext& context,
                                                               PlatformMedia::AudioDeviceType type,
                                                               const std::wstring& id, const VolumeFn& fn);
        virtual boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log& log,
                                                                                const std::wstring& name);

        // By name, every std::exception turned into a neutral answer (-1, false, empty).
        Utils::NotificationHandle SubscribeVolumeChangesByName(const Utils::ThreadContext& context,
                                                               PlatformMedia::AudioDeviceType type,
                                                               const std::wstring& name, const VolumeFn& fn);
        float GetVolumeByName(PlatformMedia::AudioDeviceType type, const std::wstring& name) const;
        bool SetVolumeByName(PlatformMedia::AudioDeviceType type, const std::wstring& name, float volume);
        float GetSystemBoostByName(PlatformMedia::AudioDeviceType type, const std::wstring& name) const;

    protected:
        // Hands a device event to every subscriber, on the calling thread.
        void SendEvent(const PlatformMedia::AudioDeviceEvent& event);

    private:
        Utils::NotificationThreadSafe<const PlatformMedia::AudioDeviceEvent&> m_events;
        bool m_deviceChangedSupported;
    };

    // The platform's manager: PulseAudio unless a test installed another sound system.
    // Throws AudioDeviceError when the sound server cannot be reached.
    std::unique_ptr<AudioDeviceManagerImplBase> CreateAudioDeviceManager(bool deviceChangedSupported);
}
