#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "ESS/OsTryCatch.h"
#include "WinEmu/SafeCOM.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

class OsTryCatchTestError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Named, exported and not inlined, so that the throw point shows in the trace.
extern "C++" [[gnu::noinline]] void OsTryCatchProbeThrowPoint()
{
    throw std::runtime_error("boom");
}

// Faults, kept out of the sanitizers' view: the point is the processor's own exception.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void OsTryCatchProbeReadNull()
{
    volatile int* p = nullptr;
    int v = *p;
    (void)v;
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] void OsTryCatchProbeWriteNull()
{
    volatile int* p = reinterpret_cast<volatile int*>(0x10);
    *p = 1;
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] int OsTryCatchProbeDivideByZero(int divisor)
{
    volatile int n = 7;
    volatile int d = divisor;
    return n / d;
}

[[gnu::noinline]] void OsTryCatchProbeIllegalInstruction()
{
    __builtin_trap();
}

// Reading a page of a mapping beyond the end of its (empty) file.
void OsTryCatchProbeBusError()
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
    ASSERT_NE(p, MAP_FAILED);
    volatile char c = *static_cast<volatile char*>(p);
    (void)c;
}

namespace
{
    std::unique_ptr<Utils::ExceptionInfo> Guarded(const std::function<void()>& f, Platform::OsTryCatchType t)
    {
        Utils::ExecuterWrapper<const std::function<void()>> work(f);
        return Platform::OsTryCatch(work, t);
    }

    std::string Narrow(const std::wstring& w)
    {
        return Utils::UnicodeToUtf8(w);
    }

    struct sigaction CurrentAction(int sig)
    {
        struct sigaction sa{};
        ::sigaction(sig, nullptr, &sa);
        return sa;
    }
}

TEST(OsTryCatch, CompletedWorkGivesNull)
{
    int calls = 0;
    EXPECT_EQ(Guarded([&] { ++calls; }, Platform::enOsTCTRegular), nullptr);
    EXPECT_EQ(Guarded([&] { ++calls; }, Platform::enOsTCTDefault), nullptr);
    EXPECT_EQ(Guarded([&] { ++calls; }, Platform::enOsTCTAllWindows), nullptr);
    EXPECT_EQ(calls, 3);
}

TEST(OsTryCatch, StdExceptionIsDescribedWithTheThrowPointsTrace)
{
    for (auto type : {Platform::enOsTCTRegular, Platform::enOsTCTDefault, Platform::enOsTCTAllWindows})
    {
        auto info = Guarded([] { OsTryCatchProbeThrowPoint(); }, type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->typeName, "class std::runtime_error");
        EXPECT_EQ(info->info, L"boom");
        EXPECT_EQ(info->description, L"");
        // The trace starts at the throw point, not at the catch.
        EXPECT_THAT(info->stackTrace, StartsWith("0x"));
        EXPECT_THAT(info->stackTrace.substr(0, info->stackTrace.find('\n')), HasSubstr("OsTryCatchProbeThrowPoint"));
        EXPECT_THAT(Narrow(info->ToString()), StartsWith("Exception type 'std::runtime_error' info 'boom'\n * stack trace * \n"));
    }
}

TEST(OsTryCatch, EssExceptionGivesItsFullText)
{
    auto info = Guarded([] { ESS_THROW_MSG(OsTryCatchTestError, L"bad thing"); }, Platform::enOsTCTRegular);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeName, "class OsTryCatchTestError");
    EXPECT_THAT(Narrow(info->info), StartsWith("Exception \n>>>\nbad thing\n<<<\nOsTryCatchTestError in thread "));
}

TEST(OsTryCatch, AnyThrownObjectIsCaught)
{
    auto info = Guarded([] { throw 42; }, Platform::enOsTCTRegular);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeName, "int");
    EXPECT_EQ(info->info, L"");
    EXPECT_FALSE(info->stackTrace.empty());

    struct Plain {};
    info = Guarded([] { throw Plain(); }, Platform::enOsTCTDefault);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(info->typeName, HasSubstr("Plain"));
}

// Described with the crash filter's rules: a COM error by its result code's message.
TEST(OsTryCatch, ComErrorGivesItsResultCodesMessage)
{
    for (auto type : {Platform::enOsTCTRegular, Platform::enOsTCTAllWindows})
    {
        auto info = Guarded([] { throw Win32::COMError(Win32::c_eInvalidArg, ESS_HERE); }, type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->typeName, "class Win32::COMError");
        EXPECT_EQ(info->info, Win32::_com_error(Win32::c_eInvalidArg).ErrorMessage());
        EXPECT_FALSE(info->info.empty());
    }
}

TEST(OsTryCatch, RethrowKeepsTheOriginalThrowPoint)
{
    auto info = Guarded(
        [] {
            try
            {
                OsTryCatchProbeThrowPoint();
            }
            catch (...)
            {
                throw;
            }
        },
        Platform::enOsTCTRegular);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(info->stackTrace.substr(0, info->stackTrace.find('\n')), HasSubstr("OsTryCatchProbeThrowPoint"));
}

TEST(OsTryCatch, NestedGuardsCatchInnermostFirst)
{
    std::unique_ptr<Utils::ExceptionInfo> inner;
    auto outer = Guarded(
        [&] {
            inner = Guarded([] { throw std::logic_error("in"); }, Platform::enOsTCTRegular);
            throw std::logic_error("out");
        },
        Platform::enOsTCTAllWindows);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(inner->info, L"in");
    EXPECT_EQ(outer->info, L"out");
}

TEST(OsTryCatch, OlderFormFillsTheRecord)
{
    auto f = [] { throw std::runtime_error("older"); };
    Utils::ExecuterWrapper<decltype(f)> work(f);
    Utils::ExceptionInfo info;
    EXPECT_FALSE(Platform::OsTryCatch(work, Platform::enOsTCTRegular, info));
    EXPECT_EQ(info.info, L"older");
    auto ok = [] {};
    Utils::ExecuterWrapper<decltype(ok)> okWork(ok);
    EXPECT_TRUE(Platform::OsTryCatch(okWork, Platform::enOsTCTRegular, info));
}

TEST(OsTryCatchAllWindows, NullReadIsAnAccessViolation)
{
    const struct sigaction before = CurrentAction(SIGSEGV);
    auto info = Guarded([] { OsTryCatchProbeReadNull(); }, Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    const std::string d = Narrow(info->description);
    EXPECT_THAT(d, StartsWith("Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x"));
    EXPECT_THAT(d, HasSubstr("; read 0x0000000000000000 [SIGSEGV]"));
    EXPECT_EQ(info->typeName, "");
    EXPECT_EQ(info->info, L"");
    // The trace starts in the faulting function.
    EXPECT_THAT(info->stackTrace.substr(0, info->stackTrace.find('\n')), HasSubstr("OsTryCatchProbeReadNull"));
    // The handler was there only around the work.
    const struct sigaction after = CurrentAction(SIGSEGV);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

TEST(OsTryCatchAllWindows, WriteIsReportedAsWrite)
{
    auto info = Guarded([] { OsTryCatchProbeWriteNull(); }, Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(Narrow(info->description), HasSubstr("; write 0x0000000000000010 [SIGSEGV]"));
}

TEST(OsTryCatchAllWindows, IntegerDivisionByZero)
{
    auto info = Guarded([] { OsTryCatchProbeDivideByZero(0); }, Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(Narrow(info->description),
                StartsWith("Windows Exception EXCEPTION_INT_DIVIDE_BY_ZERO (0xc0000094) at 0x"));
    EXPECT_THAT(Narrow(info->description), HasSubstr("[SIGFPE]"));
}

TEST(OsTryCatchAllWindows, IllegalInstruction)
{
    auto info = Guarded([] { OsTryCatchProbeIllegalInstruction(); }, Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(Narrow(info->description),
                StartsWith("Windows Exception EXCEPTION_ILLEGAL_INSTRUCTION (0xc000001d) at 0x"));
    EXPECT_THAT(Narrow(info->description), HasSubstr("[SIGILL]"));
}

TEST(OsTryCatchAllWindows, BusError)
{
    auto info = Guarded([] { OsTryCatchProbeBusError(); }, Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(Narrow(info->description), StartsWith("Windows Exception EXCEPTION_IN_PAGE_ERROR (0xc0000006) at 0x"));
    EXPECT_THAT(Narrow(info->description), HasSubstr("[SIGBUS]"));
}

TEST(OsTryCatchAllWindows, GuardIsUsableAgainAndOnManyThreadsAtOnce)
{
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
            {
                auto info = Guarded([] { OsTryCatchProbeReadNull(); }, Platform::enOsTCTAllWindows);
                if (info && info->description.find(L"EXCEPTION_ACCESS_VIOLATION") != std::wstring::npos) ++caught;
                EXPECT_EQ(Guarded([] {}, Platform::enOsTCTAllWindows), nullptr);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(caught.load(), 200);
}

TEST(OsTryCatchAllWindows, FaultInsideRegularGuardReachesTheOuterAllWindowsGuard)
{
    bool innerReturned = false;
    auto info = Guarded(
        [&] {
            Guarded([] { OsTryCatchProbeReadNull(); }, Platform::enOsTCTRegular);
            innerReturned = true;
        },
        Platform::enOsTCTAllWindows);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(innerReturned);
    EXPECT_THAT(Narrow(info->description), HasSubstr("EXCEPTION_ACCESS_VIOLATION"));
    // And a thrown object after that is still described with its throw point.
    auto again = Guarded([] { OsTryCatchProbeThrowPoint(); }, Platform::enOsTCTRegular);
    ASSERT_NE(again, nullptr);
    EXPECT_THAT(again->stackTrace.substr(0, again->stackTrace.find('\n')), HasSubstr("OsTryCatchProbeThrowPoint"));
}

TEST(OsTryCatchDeath, RegularLetsAFaultThrough)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Guarded([] { OsTryCatchProbeReadNull(); }, Platform::enOsTCTRegular), "");
    EXPECT_DEATH(Guarded([] { OsTryCatchProbeDivideByZero(0); }, Platform::enOsTCTDefault), "");
}

TEST(OsTryCatchDeath, FaultOnAnotherThreadIsNotCaughtByAGuardOfThisOne)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::atomic<bool> inGuard{false};
            std::thread other([&] {
                while (!inGuard) std::this_thread::yield();
                OsTryCatchProbeReadNull();
            });
            Guarded(
                [&] {
                    inGuard = true;
                    other.join();
                },
                Platform::enOsTCTAllWindows);
        },
        "");
}

TEST(OsTryCatchDeath, InvalidCatchTypeIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Guarded([] {}, static_cast<Platform::OsTryCatchType>(3)),
                      "( ( catchType == enOsTCTRegular ) || ( catchType == enOsTCTAllWindows ) ) && \"Incorrect catch type\"");
}
