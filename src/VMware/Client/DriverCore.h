#pragma once

// The plug-in's one object over the client's channel functions: registers and opens the
// channel, reassembles received chunks into messages, keeps the writes in flight and the
// objects that live until the client terminates the channel.

#include <memory>

#include "SonorelControl/SncTransport.h"
#include "VMware/Shared/VChannelApi.h"
#include "Utils/IBasicInterface.h"

namespace iCore { class MsgThread; }
namespace CvLogV2 { class Log; }

namespace VMware::Client
{
    // Validates the table and creates the driver core, which registers the channel.
    bool InitDriverInstance(PCHANNEL_ENTRY_POINTS pEntryPoints);

    // After a start that refused the plug-in once the channel was registered: the channel's
    // callbacks do nothing from now on, and the client objects (the start's hooks and log
    // set-up among them) are destroyed.
    void RetireDriverInstance();

    // Hands an object that must live until the client terminates the channel to the driver
    // core; the objects are destroyed in the order they were added.
    void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj);

    // The channel side of the bridge: the session adapter, as a client, over the channel's
    // low-level transport. On the message thread that is to own it.
    std::unique_ptr<SonorelControl::ISncTransp> CreateChannelTransport(iCore::MsgThread& thread, CvLogV2::Log& parentLog,
                                                                       SonorelControl::ISncTranspEvents& events);
}
