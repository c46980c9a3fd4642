#pragma once

// A test body run in a process started afresh: gtest's threadsafe death-test style runs the
// test program again up to the test, so state that lasts as long as a process (a cache, a
// reaper thread) is new there, whatever ran before it and on a repeat. That process reports
// no results of its own: the body's failures are written to its error output, which the test's
// failure here shows, and the test fails when it ends with any.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest-spi.h>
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
                ::testing::TestPartResultArray results;
                {
                    ::testing::ScopedFakeTestPartResultReporter capture(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                    body();
                }
                bool failed = false;
                for (int i = 0; i < results.size(); ++i)
                {
                    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                    if (!r.failed()) continue;
                    failed = true;
                    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                                 r.message());
                }
                std::fflush(nullptr);
                std::_Exit(failed ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        GTEST_FLAG_SET(death_test_style, style);
    }
}
