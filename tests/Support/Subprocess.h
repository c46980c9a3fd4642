#pragma once

// Runs a program to its end and returns what it wrote and how it ended.

#include <string>
#include <vector>

namespace TestSupport
{
    struct ProcessResult
    {
        int exitCode = -1;      // the exit status, or 128 + signal when a signal ended it
        std::string out;
        std::string err;
    };

    // argv0, when given, is what the program sees as its own name.
    ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = {}, const std::string& argv0 = {});
}
