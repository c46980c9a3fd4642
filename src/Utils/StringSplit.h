#pragma once

#include <string>

#include "Utils/ManagedList.h"

namespace Utils
{
    // Clears `out`, then appends the segments between occurrences of `separator`, the one
    // after the last included. An empty separator gives the whole text as one segment.
    // `out` must own its elements: each segment is a new string.
    void Split(const std::string& text, const std::string& separator, ManagedList<std::string>& out,
               bool skipEmpty);
}
