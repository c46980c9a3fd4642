#pragma once

#include <memory>

#include "Utils/IBasicInterface.h"

namespace VdiCommon
{
    // The plug-in's default entry: relays the channel to the media engine's control
    // connection. Destroying the result stops the relay.
    std::unique_ptr<Utils::IVirtualDestroy> RunTcpSocketTransport();
}
