// Stack traces begin with the caller of Platform::GetStackTrace and name its functions.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace
{
    std::string g_jitTrace;

    void TraceFromJit() { Platform::GetStackTrace(g_jitTrace); }
}

// A frame in code that no module holds (a page of machine code made here) shows as
// "<undefined>" in the trace.
TEST(StackTrace, FrameInCodeOfNoModuleShowsUndefined)
{
#if defined(__x86_64__)
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // sub rsp, 8; movabs rax, TraceFromJit; call rax; add rsp, 8; ret
    unsigned char code[] = {0x48, 0x83, 0xEC, 0x08, 0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,
                            0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x08, 0xC3};
    void (*target)() = &TraceFromJit;
    std::memcpy(code + 6, &target, 8);
    std::memcpy(page, code, sizeof code);
    ASSERT_EQ(::mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);
    g_jitTrace.clear();
    reinterpret_cast<void (*)()>(page)();
    ::munmap(page, 4096);
    // The line of the frame in the page: its address, a tab and "<undefined>".
    const auto begin = reinterpret_cast<std::uintptr_t>(page);
    bool found = false;
    std::istringstream lines(g_jitTrace);
    for (std::string line; std::getline(lines, line);)
    {
        const std::uintptr_t pc = std::strtoull(line.c_str(), nullptr, 16);
        if (pc >= begin && pc < begin + 4096)
        {
            EXPECT_EQ(line.substr(line.find('\t')), "\t<undefined>") << line;
            found = true;
        }
    }
    EXPECT_TRUE(found) << g_jitTrace;
#else
    GTEST_SKIP() << "the code page is x86-64 machine code";
#endif
}

TEST(StackTrace, FrameWithoutSymbolIsUndefined)
{
    Platform::CallstackEntry entry;
    EXPECT_FALSE(Platform::GetStackWalker().GetCallstackEntry(0, entry));
    // An address inside no module.
    EXPECT_FALSE(Platform::GetStackWalker().GetCallstackEntry(0x10, entry));
    EXPECT_TRUE(entry.name.empty());
}
