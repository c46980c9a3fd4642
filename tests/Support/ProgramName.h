#pragma once

// What linked start-up code expects of a test program: its own name, as a program's main
// function records it, and optionally the delayed initialisers run once.

#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

namespace TestSupport
{
    // Records the running program as Utils::ExeName (argv[0] only).
    inline void InitProgramName()
    {
        const std::string exe = boost::filesystem::read_symlink("/proc/self/exe").string();
        const char* argv[] = {exe.c_str()};
        Utils::ExeName::Init(1, argv, "{", "}");
    }

    // A global test environment that records the program's name and, with runDelayInit, runs
    // the delayed initialisers once.
    class ProgramNameEnvironment : public ::testing::Environment
    {
    public:
        explicit ProgramNameEnvironment(bool runDelayInit) : m_runDelayInit(runDelayInit) {}

        void SetUp() override
        {
            InitProgramName();
            if (m_runDelayInit && !Utils::DelayInitHost::Instance().InitDone()) Utils::DelayInitHost::Instance().DoInit();
        }

    private:
        bool m_runDelayInit;
    };
}
