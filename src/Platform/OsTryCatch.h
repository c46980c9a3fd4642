#pragma once

#include "ESS/ExceptionInfo.h"

namespace Platform
{
    // What guarded execution catches: thrown exceptions only, or also the processor's and
    // the system's own exceptions.
    enum OsTryCatchType
    {
        enOsTCTRegular,
        enOsTCTDefault,
        enOsTCTAllWindows,
    };

    // Runs the work; returns false and fills the record when an exception escaped it.
    bool OsTryCatch(Utils::IExecutor& work, OsTryCatchType type, Utils::ExceptionInfo& info);
}
