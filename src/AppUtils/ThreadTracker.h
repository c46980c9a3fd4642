#pragma once

// Diagnostic account of the process's threads in the log node "Threads": a listing of all
// threads when the tracker is created, then one line per thread that begins or ends.

#include <cstdint>
#include <string>
#include <vector>

namespace AppUtils
{
    class ThreadTracker
    {
    public:
        // The one tracker of the process, created (listing and subscription) on the first call;
        // never destroyed. A failure of the thread snapshot propagates to the first caller.
        static ThreadTracker& Instance();

        struct ThreadEntry
        {
            std::uint32_t id;
            std::string name;   // empty: no registered name
        };

        // The listing text of the start record.
        static std::string ListingText(const std::vector<ThreadEntry>& threads);

        ThreadTracker(const ThreadTracker&) = delete;
        ThreadTracker& operator=(const ThreadTracker&) = delete;

    private:
        ThreadTracker();
        ~ThreadTracker() = delete;

        class Impl;
        Impl* m_impl;
    };
}
