// The developer entries of the platform layer, run in the probe.
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CrashProbeSupport.h"

using ::testing::HasSubstr;

TEST(Entries, WinExceptionsTestFindsBaseAtItsOffset)
{
    CrashTest::Probe probe;
    const TestSupport::ProcessResult r = probe.Run({"WinExceptionsTest"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("Cast class .*B -> class .*A is same"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("Cast class .*D -> class std::exception is not same"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("class .*CastTest.*::D"));
    EXPECT_EQ(lines[3], " what: Everything is fine");
}

TEST(Entries, WinHeapTestWaitsForThreeLines)
{
    // Half a gigabyte in a thousand blocks, each mapped and unmapped by the sanitizer's
    // allocator: about 45 s on a loaded machine (4 s for a trivial entry). The bound only
    // catches a hang, clear of that and inside CTest's 300 s.
    constexpr int c_hangMs = 240000;
    CrashTest::Probe probe;
    const TestSupport::ProcessResult r = probe.Run({"WinHeapTest"}, "\n\n\n", {}, c_hangMs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::MatchesRegex("allocated 1000 x 512\\.0K via .*AllocCRT\\.\\.\\.\nHalf free\\.\\.\\.\n"
                                               "Full free\\.\\.\\.\n"));
}
