#include "VdiSonorel/MicLevelTracker.h"

#include <mutex>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"

namespace VdiSonorel
{
    struct MicLevelTracker::Shared
    {
        std::mutex m_mutex;
        MicLevelTracker* m_owner = nullptr;   // null once the tracker is going
        int m_levelCount = 0;                 // modulo c_sendEvery

        // On the driver's capture thread.
        void OnLevel(const SendLevelFn& send, int level)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const int count = m_levelCount;
            m_levelCount = (count + 1) % c_sendEvery;
            if (count != 0 || m_owner == nullptr) return;
            // Runs as the tracker's message: dropped with the tracker if it goes first.
            m_owner->PutFunctor([send, level] { send(level); });
        }
    };

    MicLevelTracker::MicLevelTracker(IProxyDriver& driver, const SendLevelFn& sendLevel,
                                     const SilenceSwitchFn& enableSilence)
        : iCore::MsgObject(iCore::MsgObject::CreatorOwns),
          m_enableSilence(enableSilence),
          m_driver(driver),
          m_shared(boost::make_shared<Shared>())
    {
        ESS_ASSERT(sendLevel);
        ESS_ASSERT(m_enableSilence);
        m_shared->m_owner = this;

        m_enableSilence(true);

        auto profile = m_driver.LockProfile();
        ESS_ASSERT(profile->m_micLevelNotification);
        profile->m_micTracking = true;
        const boost::shared_ptr<Shared> shared = m_shared;
        m_levelHandle = profile->m_micLevelNotification->CreateHandle(
            [shared, sendLevel](int level) { shared->OnLevel(sendLevel, level); });
    }

    MicLevelTracker::~MicLevelTracker()
    {
        m_enableSilence(false);
        {
            auto profile = m_driver.LockProfile();
            profile->m_micTracking = false;
            // The subscriber list is guarded by the profile's lock alone.
            m_levelHandle.reset();
        }
        // A level the driver is delivering right now finds no owner and posts nothing.
        std::lock_guard<std::mutex> lock(m_shared->m_mutex);
        m_shared->m_owner = nullptr;
    }
}
