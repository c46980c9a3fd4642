#pragma once

// A test body run in a process started afresh: gtest's threadsafe death-test style runs the
// test program again up to the test, so state that lasts as long as a process (a cache, a
// reaper thread) is new there, whatever ran before it and on a repeat. The body's failures
// show in that process's output; here the test fails when it ends with any.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace TestSupport
{
    template <typename Body>
    void InFreshProcess(Body body)
    {
        const std::string style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                body();
                std::fflush(nullptr);
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        GTEST_FLAG_SET(death_test_style, style);
    }
}
