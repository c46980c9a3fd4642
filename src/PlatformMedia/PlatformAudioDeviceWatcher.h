#pragma once

// Turns the stream of device events into one call, without details, 100 ms after the last
// event of a burst, on the watcher's message thread. Made, used for callbacks and destroyed
// on that thread; GetDevices may be called from any thread.

#include <memory>

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioImplBase.h"

namespace PlatformMedia
{
    class AudioDeviceWatcher : public iCore::MsgObject
    {
    public:
        class Err : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        AudioDeviceWatcher(CvLogV2::Log& parentLog, iCore::MsgThread& thread, const boost::function<void()>& callback);
        ~AudioDeviceWatcher() override;

        static bool IsSupported();

        AudioDevices GetDevices(AudioDeviceType mask) const;

    private:
        void OnDeviceEvent(const AudioDeviceEvent& event);
        void OnTimer(iCore::MsgTimer* timer);

        iCore::MsgTimer m_timer;
        boost::function<void()> m_callBackFunc;
        CvLogV2::Log m_log;
        std::unique_ptr<PlatformMediaImpl::AudioDeviceManagerImplBase> m_manager;
        Utils::NotificationHandle m_subscription;
    };
}
