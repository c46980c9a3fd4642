#include "Utils/ThreadTracking.h"

#include <atomic>

namespace Utils
{
    namespace
    {
        using Impl = Notification<ThreadTrackingInfo, details::NotificationStrategyThreadSafe>;

        std::atomic<bool> g_on{false};

        Impl& Instance()
        {
            static Impl* p = new Impl;
            return *p;
        }
    }

    NotificationHandle ThreadTrackingNotification::Subscribe(const Fn& fn)
    {
        Impl& n = Instance();
        g_on.store(true, std::memory_order_release);
        return n.CreateHandle(fn);
    }

    bool ThreadTrackingNotification::IsOn()
    {
        return g_on.load(std::memory_order_acquire);
    }

    void ThreadTrackingNotification::Notify(ThreadTrackingInfo info)
    {
        Instance().Notify(info);
    }

    ThreadTrackingScope::ThreadTrackingScope() : m_tracked(ThreadTrackingNotification::IsOn())
    {
        if (m_tracked) ThreadTrackingNotification::Notify({true});
    }

    ThreadTrackingScope::~ThreadTrackingScope()
    {
        if (m_tracked) ThreadTrackingNotification::Notify({false});
    }
}
