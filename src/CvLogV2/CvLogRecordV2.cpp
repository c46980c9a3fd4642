/*
 * Builds a log record on the thread that logs, stamping it with local time, thread id and thread
 * name. Two per-thread caches keep this cheap: after the first call, the thread id is fetched
 * again only after a fork, and the broken-down time only when the second changes.
 */
#include "CvLogV2/CvLogRecordV2.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "CvLogV2/CvLogRootV2.h"
#include "Utils/ThreadNames.h"

namespace CvLogV2
{
    namespace
    {
        std::atomic<unsigned> g_forkGeneration{0};

        struct AtForkInstaller
        {
            AtForkInstaller()
            {
                ::pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
            }
        };
        // Registers the handler during static initialisation. It raises the counter in the child
        // process only, where the surviving thread has a new id.
        const AtForkInstaller g_atFork;
    }

    Platform::ThreadId CachedThreadId()
    {
        // Differs from the counter's starting value 0, so the first call on a thread fetches the
        // id.
        thread_local unsigned generation = ~0u;
        thread_local Platform::ThreadId id = 0;
        unsigned g = g_forkGeneration.load(std::memory_order_relaxed);
        if (generation != g)
        {
            id = Platform::CurrentThreadId();
            generation = g;
        }
        return id;
    }

    boost::posix_time::ptime LocalTimeNow()
    {
        // localtime_r is costly (time-zone lock); the broken-down date and time of the current
        // second are kept per thread.
        thread_local time_t cachedSec = -1;
        thread_local boost::posix_time::ptime cachedBase;
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_sec != cachedSec)
        {
            tm t{};
            ::localtime_r(&ts.tv_sec, &t);
            cachedBase = boost::posix_time::ptime(
                boost::gregorian::date(static_cast<unsigned short>(t.tm_year + 1900),
                                       static_cast<unsigned short>(t.tm_mon + 1),
                                       static_cast<unsigned short>(t.tm_mday)),
                boost::posix_time::time_duration(t.tm_hour, t.tm_min, t.tm_sec));
            // Stored last, so that an exception while building the base leaves the cache marked as
            // stale.
            cachedSec = ts.tv_sec;
        }
        // Whole microseconds: 123456789 ns adds 123456.
        return cachedBase + boost::posix_time::microseconds(ts.tv_nsec / 1000);
    }

    LogRecord::LogRecord(ILogRoot& root, std::int16_t level, std::string tagName, bool keepWhole, std::string path,
                         std::wstring text)
        : Level(level), TagName(std::move(tagName)), Path(std::move(path))
    {
        if (keepWhole)
            Text = std::move(text);
        else
            root.TrimText(std::move(text), Text);
        Time = LocalTimeNow();
        ThreadId = CachedThreadId();
        ThreadName = Utils::ThreadNames::Instance().Name(ThreadId);
    }
}
