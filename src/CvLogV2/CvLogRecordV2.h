#pragma once

// One log message on its way from a node to the outputs.

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "Platform/ThreadId.h"

namespace CvLogV2
{
    class ILogRoot;

    struct LogRecord
    {
        // The text is cut by the root's trimming unless keepWhole; time, thread id and
        // thread name are those of the calling thread, now.
        LogRecord(ILogRoot& root, std::int16_t level, std::string tagName, bool keepWhole, std::string path,
                  std::wstring text);

        std::int16_t Level = 0;
        std::string TagName;
        std::string Path;
        std::wstring Text;
        boost::posix_time::ptime Time;
        Platform::ThreadId ThreadId = 0;
        std::string ThreadName;
    };

    // Local time now, with microseconds.
    boost::posix_time::ptime LocalTimeNow();
    // The kernel id of the calling thread, cached per thread (renewed in a forked child).
    Platform::ThreadId CachedThreadId();
}
