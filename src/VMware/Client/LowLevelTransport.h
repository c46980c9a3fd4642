#pragma once

// The channel's message-level transport over the driver core.

#include <memory>

#include "VdiCommon/ILowLevelTransport.h"

namespace iCore { class MsgThread; }
namespace CvLogV2 { class Log; }

namespace VMware::Client
{
    // Call it on the message thread that will own the transport: the transport binds to the
    // calling thread's message thread (the thread argument is not used). It becomes the driver
    // core's registered transport, replacing any earlier one. The driver core must exist.
    std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(iCore::MsgThread& thread,
                                                                           CvLogV2::Log& parentLog,
                                                                           VdiCommon::ILowLevelTransportEvents& events);
}
