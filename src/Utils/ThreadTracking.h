#pragma once

// Begin and end of threads, told on the thread concerned.
//
// Linux has no per-library thread-attach notice, so the system's thread entry
// (Platform::Thread) holds a ThreadTrackingScope for the life of its body: threads made by
// the system report, threads made by the host process or third-party libraries do not.
// A thread reports only when tracking was already switched on when it started; a thread that
// started before sends neither begin nor end.

#include <boost/function.hpp>

#include "Utils/Notification.h"

namespace Utils
{
    struct ThreadTrackingInfo
    {
        bool begin;   // true: the calling thread starts; false: it ends
    };

    // The process-wide notification; never destroyed, so threads that end during static
    // destruction still find it.
    class ThreadTrackingNotification
    {
    public:
        using Fn = boost::function<void(ThreadTrackingInfo)>;

        // Switches tracking on for the rest of the process (it is never switched off), then
        // subscribes fn; the subscription lasts while the handle is held.
        static NotificationHandle Subscribe(const Fn& fn);
        static bool IsOn();
        // Calls every subscriber on the calling thread.
        static void Notify(ThreadTrackingInfo info);
    };

    // Held by a thread entry while the body runs: sends begin when made and end when
    // destroyed, both only when tracking was on when it was made.
    class ThreadTrackingScope
    {
    public:
        ThreadTrackingScope();
        ~ThreadTrackingScope();
        ThreadTrackingScope(const ThreadTrackingScope&) = delete;
        ThreadTrackingScope& operator=(const ThreadTrackingScope&) = delete;

    private:
        bool m_tracked;
    };
}
