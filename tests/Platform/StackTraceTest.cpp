// Stack traces begin with the caller of Platform::GetStackTrace and name its functions.
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/StackTrace.h"

namespace StackTraceTestNs
{
    [[gnu::noinline]] std::string Inner(int depth)
    {
        std::string trace;
        if (depth > 0) return Inner(depth - 1) + "";
        Platform::GetStackTrace(trace);
        return trace;
    }

    [[gnu::noinline]] std::string Outer()
    {
        std::string t = Inner(2);
        return t + "";
    }
}

TEST(StackTrace, StartsAtCallerWithDemangledNames)
{
    const std::string trace = StackTraceTestNs::Outer();
    ASSERT_FALSE(trace.empty());
    // Without a separate symbol file every line is "0x" + 16 hex digits + tab + name.
    EXPECT_THAT(trace, ::testing::MatchesRegex("(0x[0-9a-f]{16}\t[^\n]+\n)+"));
    std::istringstream lines(trace);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_THAT(first, ::testing::HasSubstr("\tStackTraceTestNs::Inner"));
    EXPECT_THAT(trace, ::testing::HasSubstr("\tStackTraceTestNs::Outer"));
    EXPECT_THAT(trace, ::testing::Not(::testing::HasSubstr("GetStackTrace")));
    EXPECT_THAT(trace, ::testing::Not(::testing::HasSubstr("GetCallstackText")));
}

TEST(StackTrace, FrameWithoutSymbolIsUndefined)
{
    Platform::CallstackEntry entry;
    EXPECT_FALSE(Platform::GetStackWalker().GetCallstackEntry(0, entry));
    // An address inside no module.
    EXPECT_FALSE(Platform::GetStackWalker().GetCallstackEntry(0x10, entry));
    EXPECT_TRUE(entry.name.empty());
}
