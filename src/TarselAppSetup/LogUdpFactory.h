#pragma once

// How the log set-up gets the output of its "udp" direction. The output lives in the
// networking module, which comes after this one and so cannot be linked from here; that
// module fills the slot in from a static registration. A program built without it has an
// empty slot, and the set-up then ignores "LogToUdp" with a warning.
//
// Header only, so that the networking module needs no link dependency on this one.

#include <functional>
#include <memory>
#include <string>

#include "CvLogV2/CvLogDirectionsV2.h"

namespace AppUtils
{
    // Makes the output sending to addressText ("host:port"), disabled when enabled is false.
    // Raises ESS::Exception for an address it cannot use.
    using LogUdpOutputFactoryFn =
        std::function<std::shared_ptr<CvLogV2::IOutputDevice>(const std::string& addressText, bool enabled)>;

    // The process-wide slot; made on first use, so a static registration may fill it at any time.
    inline LogUdpOutputFactoryFn& LogUdpOutputFactory()
    {
        static LogUdpOutputFactoryFn fn;
        return fn;
    }
}
