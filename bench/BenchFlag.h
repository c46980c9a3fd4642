#pragma once

// A benchmark program's own option after google-benchmark's: "--name=value".

#include <cstring>
#include <string>

inline bool BenchFlag(const char* arg, const char* name, std::string& value)
{
    const std::string prefix = std::string("--") + name + "=";
    if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
    value = arg + prefix.size();
    return true;
}
