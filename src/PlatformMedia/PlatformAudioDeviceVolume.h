/*
 * Separates an abstract volume interface from the class that carries it out through an owned
 * device manager, so callers can depend on the interface alone. A device is named by type and name
 * on each volume call, with no device object to keep. Only a volume subscription and the muting of
 * other sounds last beyond their call, until the returned handle or object is released.
 */
#pragma once

// The engine's one entry to device volume: devices named by their matching name, every
// operation first asks whether the sound system is there, failures become neutral answers
// (-1, false, empty). Destroyed on the thread that made it.

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/IBasicInterface.h"
#include "Utils/Notification.h"
#include "Utils/ThreadContext.h"

namespace PlatformMedia
{
    class IAudioDeviceVolumeCtrl : public Utils::IBasicInterface
    {
    public:
        using VolumeFn = boost::function<void(const AudioDeviceVolumeInfo&)>;

        // The caller has to keep the handle, since dropping it ends the subscription; an empty one
        // means that nothing was subscribed.
        virtual Utils::NotificationHandle SubscribeVolumeChanges(const Utils::ThreadContext& context,
                                                                 AudioDeviceType type, const std::wstring& name,
                                                                 const VolumeFn& fn) = 0;
        virtual boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log& log,
                                                                                const std::wstring& name) = 0;
        // The failure answer -1 lies outside the volume range 0..1, so it cannot be taken for a
        // silent device's 0.
        virtual float GetVolume(AudioDeviceType type, const std::wstring& name) = 0;
        virtual bool SetVolume(AudioDeviceType type, const std::wstring& name, float volume) = 0;
        virtual float GetSystemBoost(AudioDeviceType type, const std::wstring& name) = 0;
    };

    class AudioDeviceVolume : public IAudioDeviceVolumeCtrl
    {
    public:
        // Thrown by the constructor when the sound system cannot be reached; the operations give a
        // neutral answer in that case.
        class Err : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        AudioDeviceVolume();
        ~AudioDeviceVolume() override;

        Utils::NotificationHandle SubscribeVolumeChanges(const Utils::ThreadContext& context, AudioDeviceType type,
                                                         const std::wstring& name, const VolumeFn& fn) override;
        boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log& log,
                                                                        const std::wstring& name) override;
        float GetVolume(AudioDeviceType type, const std::wstring& name) override;
        // Clamped to 0..1; NaN is refused.
        bool SetVolume(AudioDeviceType type, const std::wstring& name, float volume) override;
        float GetSystemBoost(AudioDeviceType type, const std::wstring& name) override;

    private:
        // Set once in the constructor, which throws if it cannot, so the operations use it without
        // a null test.
        boost::shared_ptr<PlatformMediaImpl::AudioDeviceManagerImplBase> m_manager;
    };
}
