#pragma once

// What stops the peer before or during a call: bad options, unreadable files, a port in
// use, a codec pjmedia does not have. The text says what to check.

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"

namespace CallPeer
{
    class PeerError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };
}
