#pragma once

// The small text files of /proc, /sys and /etc that the platform layer reads whole.

#include <string>

namespace Platform
{
    // The whole file; false when it cannot be opened.
    bool ReadSysFile(const std::string& path, std::string& out);
    // The whole file; empty when it cannot be opened.
    std::string ReadSysFile(const std::string& path);
    // A /proc entry named by a number: only ASCII digits, at least one.
    bool IsAllDigits(const char* s);
}
