#pragma once

// Microphone-level tracking: while it exists, the levels the audio driver measures reach the
// controller (one in five of them, so one every 250 ms at the driver's pace), and the silence
// player keeps the sound device running even when no call does.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Notification.h"
#include "VdiSonorel/ProxyDriver.h"
#include "iCore/MsgObject.h"

namespace VdiSonorel
{
    class MicLevelTracker : public iCore::MsgObject
    {
    public:
        using SendLevelFn = boost::function<void(int)>;
        using SilenceSwitchFn = boost::function<void(bool)>;

        // On the engine thread; the driver must outlive the tracker.
        MicLevelTracker(IProxyDriver& driver, const SendLevelFn& sendLevel, const SilenceSwitchFn& enableSilence);
        ~MicLevelTracker() override;

        MicLevelTracker(const MicLevelTracker&) = delete;
        MicLevelTracker& operator=(const MicLevelTracker&) = delete;

        // Of the levels received, the first and then every fifth is sent.
        static constexpr int c_sendEvery = 5;

    private:
        // What the driver's subscriber reaches: the driver calls it outside the profile lock,
        // so it may run while the tracker goes away and must not touch the tracker itself.
        struct Shared;

        SilenceSwitchFn m_enableSilence;
        IProxyDriver& m_driver;
        boost::shared_ptr<Shared> m_shared;
        Utils::NotificationHandle m_levelHandle;
    };
}
