#pragma once

#include <string>

namespace Platform
{
    // The calling thread's stack as text, one frame a line, innermost first
    // (the frames of the trace machinery itself left out).
    std::string& GetStackTrace(std::string& text);
}
