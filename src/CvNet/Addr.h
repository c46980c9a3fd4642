#pragma once

// "host:port" as given on the command line and in the settings. The text is split at its
// first ':', so IPv6 literals cannot be given this way.

#include <cstdint>
#include <string>

namespace CvNet
{
    struct Addr
    {
        // Without ':' the whole text is the port and defaultIp the host (an empty default
        // throws "Default IP is empty for <text>"); a port text that is not an integer throws
        // BadLexicalCast. No range is checked here.
        Addr(const std::string& text, const std::string defaultIp);

        std::string m_ip;
        std::int32_t m_port = 0;
    };
}
