#pragma once

// The directions a new log root starts with.

#include "CvLogV2/CvLogDirectionsV2.h"

namespace CvLogV2
{
    inline constexpr const char* c_defaultTmpFileId = "tmp-file";
    inline constexpr const char* c_defaultMemStoreId = "mem-store";

    // "tmp-file": CSV to a new plain log file in the temporary folder; "mem-store": every
    // record kept in memory for the log set-up. Raises when the file cannot be made.
    void DefaultLogConfig(LogDirections& dirs);
    // "mem-store" alone: the fallback when the temporary file cannot be made.
    void DefaultLogConfigMemoryOnly(LogDirections& dirs);
}
