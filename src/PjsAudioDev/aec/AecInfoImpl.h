#pragma once

// The SBACP library's state as aligned "name: value" lines for the log.

#include <string>
#include <utility>
#include <vector>

namespace SBACP { class C_SBACP; }

namespace PjsAudioDev
{
    namespace AecInfoImpl
    {
        using Pairs = std::vector<std::pair<std::string, std::string>>;

        // One line per pair: prefix, the name padded to the longest name + 1, ": ", the value.
        // An empty list is a caller fault.
        std::string Format(const Pairs& list, const std::string& prefix);
        std::string StateText(const SBACP::C_SBACP& aec);
        std::string FlagsText(const SBACP::C_SBACP& aec);
    }
}
