// The test helpers' own waits: a child that does not end is killed after the bound.
#include <chrono>

#include <gtest/gtest.h>

#include "Support/Subprocess.h"

TEST(RunProcess, ChildThatDoesNotEndIsKilledAfterTheBound)
{
    const auto start = std::chrono::steady_clock::now();
    const TestSupport::ProcessResult r = TestSupport::RunProcess("/bin/sleep", {"120"}, {}, {}, 300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + 9);
    EXPECT_LT(took, std::chrono::seconds(60));

    const TestSupport::ProcessResult quick = TestSupport::RunProcess("/bin/echo", {"hi"});
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitCode, 0);
    EXPECT_EQ(quick.out, "hi\n");
}
