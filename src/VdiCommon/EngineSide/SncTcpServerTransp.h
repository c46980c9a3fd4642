#pragma once

// The control transport the plug-in offers the media engine: it listens on a local TCP port,
// takes one engine connection at a time and carries the control bytes over it as the
// engine's own TCP transport does.

#include <memory>

#include <boost/function.hpp>

#include "CvNet/HostAddr.h"
#include "SonorelControl/SncTransport.h"

namespace CvLogV2
{
    class Log;
}

namespace SonorelControl
{
    // Decides whether an accepted connection (its far end, our end) may become the engine's.
    using TcpPeerCheck = boost::function<bool(const CvNet::HostAddr& peer, const CvNet::HostAddr& local)>;

    // On a message thread, to which the transport binds. Listens on 127.0.0.1 only: the
    // engine runs on this machine and nothing else may reach the control channel. Port 0
    // lets the system choose; on success pAddr (when given) receives the bound address.
    // When listening fails pAddr is left as it is and the transport is returned in the
    // FatalError state ("Can't listen"), the owner told by a posted notice. A connection
    // that peerCheck refuses, or that arrives while the engine is connected, is closed at
    // once. An empty peerCheck lets any local connection through.
    std::unique_ptr<ISncTransp> CreateTcpServerTransp(CvLogV2::Log& parentLog, int port, ISncTranspEvents& events,
                                                      CvNet::HostAddr* pAddr, const TcpPeerCheck& peerCheck);
}
