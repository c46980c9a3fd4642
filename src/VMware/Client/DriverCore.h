#pragma once

// The plug-in's one object over the client's channel functions: registers and opens the
// channel, reassembles received chunks into messages, keeps the writes in flight and the
// objects that live until the client terminates the channel.

#include <memory>

#include "VMware/Shared/VChannelApi.h"
#include "Utils/IBasicInterface.h"

namespace VMware::Client
{
    // Validates the table and creates the driver core, which registers the channel.
    bool InitDriverInstance(PCHANNEL_ENTRY_POINTS pEntryPoints);

    // Hands an object that must live until the client terminates the channel to the driver
    // core; the objects are destroyed in the order they were added.
    void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj);
}
