#pragma once

#include "VMware/Shared/VChannelApi.h"

namespace AppUtils { class LogAbnormalExit; }

namespace VMware::Client
{
    // Made by the start, never destroyed: it records how the process ends.
    extern AppUtils::LogAbnormalExit* g_abnormalExitRecord;

    // The plug-in's start inside the client's process: registers the channel, then runs the
    // start-up a program would run in main and the configured entry. Runs once per process;
    // may raise, the exported entry catches.
    bool InitializeDriver(PCHANNEL_ENTRY_POINTS pEntryPoints);
}
