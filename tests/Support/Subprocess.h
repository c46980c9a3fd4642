#pragma once

// Runs a program to its end and returns what it wrote and how it ended.

#include <string>
#include <vector>

namespace TestSupport
{
    struct ProcessResult
    {
        int exitCode = -1;      // the exit status, or 128 + signal when a signal ended it
        bool timedOut = false;  // it did not end in time and was killed (exitCode is then 128 + 9)
        bool coreDumped = false; // a signal ended it and the kernel wrote a core dump
        std::string out;
        std::string err;
    };

    constexpr int c_processWaitMs = 60000;

    // argv0, when given, is what the program sees as its own name. A program still running
    // after timeoutMs is killed, so that a hang fails the test instead of stalling the suite.
    ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = {}, const std::string& argv0 = {},
                             int timeoutMs = c_processWaitMs);
}
