/*
 * Checks a set of small helpers in turn: number and hex texts, results with a shared error,
 * running statistics, timers, a repeatable random sequence, string splitting and the global mutex.
 * Text helpers are driven by tables of cases. The result tests compare error pointers, which shows
 * that copies and exceptions share one error object. The polling tests use a clock that advances
 * by one per reading, so readings can be counted exactly, and the mutex test watches a second
 * thread with bounded waits.
 */
#include <chrono>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/GlobalMutex.h"
#include "Utils/IntToString.h"
#include "Utils/Random.h"
#include "Utils/Result.h"
#include "Utils/StatisticElement.h"
#include "Utils/StringSplit.h"
#include "Utils/TimerBase.h"

// ---- texts of numbers

TEST(SmallUtilsTest, IntToString)
{
    struct Case
    {
        int value;
        int width;
        const char* text;
    };
    // The width is a minimum that counts the sign and is filled with zeros on the left, ahead of
    // the sign: -5 at width 3 becomes "0-5". A longer number is not cut, so 1234 at width 2 stays
    // whole.
    const Case cases[] = {
        {0, 0, "0"},
        {7, 3, "007"},
        {1234, 2, "1234"},
        {-5, 0, "-5"},
        {-5, 3, "0-5"},
        {INT_MAX, 0, "2147483647"},
        {INT_MIN, 0, "-2147483648"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Utils::IntToString(c.value, c.width)) << c.value << " width " << c.width;
}

TEST(SmallUtilsTest, IntToHexString)
{
    struct Case
    {
        unsigned int value;
        bool prefix;
        int minBytes;
        const char* text;
    };
    // The minimum is given in bytes, two digits each, and does not include the prefix: 26 with 2
    // bytes gives "0x" and "001a". Beyond the minimum no padding to whole bytes takes place, so
    // 0x12345 keeps its five digits.
    const Case cases[] = {
        {26, false, 1, "1a"},
        {26, true, 2, "0x001a"},
        {0, false, 0, "0"},
        {0xABCDEF12u, true, 0, "0xabcdef12"},
        {0x1u, false, 4, "00000001"},
        {0x12345u, false, 1, "12345"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Utils::IntToHexString(c.value, c.prefix, c.minBytes)) << c.value;

    // More than 4 bytes fails in every form, also where the text would still fit.
    for (const bool prefix : {true, false})
        EXPECT_ESS_ASSERT(Utils::IntToHexString(1, prefix, 5),
                          "IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes)")
            << prefix;
    char big[64];
    EXPECT_FALSE(Utils::IntToHexString(1, big, sizeof big, false, 5));
    EXPECT_TRUE(Utils::IntToHexString(1, big, sizeof big, false, 4));
    EXPECT_STREQ(big, "00000001");
}

TEST(SmallUtilsTest, HexStringToInt)
{
    struct Case
    {
        const char* text;
        bool require0x;
        bool ok;
        unsigned int value;
    };
    // A failed conversion leaves what was read up to the failure: "12g4" gives 0x12, and nine
    // digits give the first eight. Without require0x the prefix is not skipped, so "0x10" stops at
    // the 'x' with 0. The required prefix must have a small 'x'.
    const Case cases[] = {
        {"aB1f", false, true, 0xAB1F},
        {"0x1A", true, true, 0x1A},
        {"ffffffff", false, true, 0xFFFFFFFFu},
        {"", false, false, 0},
        {"0x", true, false, 0},
        {"0X1", true, false, 0},
        {"1a", true, false, 0},
        {"123456789", false, false, 0x12345678},
        {"12g4", false, false, 0x12},
        {"0x10", false, false, 0},
    };
    for (const Case& c : cases)
    {
        // Preset to a number that no case expects, so the rows with 0 prove that the output is
        // written on failure too.
        unsigned int value = 0xDEAD;
        EXPECT_EQ(c.ok, Utils::HexStringToInt(c.text, value, c.require0x)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }

    // Reading stops at the first zero character.
    unsigned int value = 0;
    // The explicit length keeps the zero character inside the string; the "zz" behind it would
    // fail the conversion if it were read.
    EXPECT_TRUE(Utils::HexStringToInt(std::string("1f\0zz", 5), value, false));
    EXPECT_EQ(0x1Fu, value);
}

TEST(SmallUtilsTest, DumpToHexString)
{
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    // The old text must disappear: this form replaces the output instead of appending to it.
    std::string out = "stale";
    // A limit of 0 means no limit, so all three bytes are printed and the cut mark is not used.
    Utils::DumpToHexString(bytes, 3, out, 0, "(...)");
    EXPECT_EQ("01 ab ff", out);
    Utils::DumpToHexString(bytes, 3, out, 2, "<cut>");
    EXPECT_EQ("01 ab <cut>", out);
    // A limit equal to the size cuts nothing.
    EXPECT_EQ("01 ab ff", Utils::DumpToHexString(bytes, 3, 3));
    EXPECT_EQ("01 ab (...)", Utils::DumpToHexString(bytes, 3, 2));
    // A size of 0 is fine with a valid pointer and gives an empty text; a null pointer fails even
    // with size 0.
    EXPECT_EQ("", Utils::DumpToHexString(bytes, 0));

    EXPECT_ESS_ASSERT(Utils::DumpToHexString(nullptr, 0), "pData != 0");
}

// ---- result

namespace
{
    struct TestError
    {
        int code;
    };

    // Supplies the value part of the error text: code -3 appears as "code -3" behind the type
    // name.
    std::wstring ResultErrorText(const TestError& e)
    {
        return L"code " + std::to_wstring(e.code);
    }

    using TestResult = Utils::Result<TestError, 0>;
    using OtherResult = Utils::Result<TestError, 1>;
}

TEST(SmallUtilsTest, ResultCarriesSharedError)
{
    TestResult ok;
    EXPECT_TRUE(ok.Ok());
    // A successful result has no error object, so callers must test for failure before asking for
    // it.
    EXPECT_ESS_ASSERT(ok.Err(), "m_error");

    TestResult failed(TestError{-3});
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(L"UResult<class (anonymous namespace)::TestError>: code -3", failed.Err()->Text());
    EXPECT_EQ(-3, failed.ErrValue().code);

    TestResult copy = failed;
    EXPECT_EQ(failed.Err().get(), copy.Err().get());
}

// The error text: type and value, then context, location and stack trace when present; the
// instance with N == 1 records the stack trace where the error was made.
TEST(SmallUtilsTest, ResultErrorTextParts)
{
    const ESS::CppLocation where{"src/X/Y.cpp", "int X::F()", 12};
    const TestResult plain(TestError{1}, L"opening", where);
    EXPECT_EQ(L"UResult<class (anonymous namespace)::TestError>: code 1 'opening' @ " + where.ToWString(),
              plain.Err()->Text());
    EXPECT_EQ(L"opening", plain.Err()->Context());
    EXPECT_EQ(12, plain.Err()->Location().line);
    EXPECT_EQ(L"", plain.Err()->StackTrace());

    const OtherResult traced(TestError{2});
    // The trace differs from run to run and build to build, so it is read back from the error and
    // used to build the expected text.
    const std::wstring trace = traced.Err()->StackTrace();
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(L"UResult<class (anonymous namespace)::TestError>: code 2\n*Stack trace*\n" + trace,
              traced.Err()->Text());
}

TEST(SmallUtilsTest, ResultExceptionSharesErrorObject)
{
    TestResult failed(TestError{7});
    try
    {
        failed.Throw(ESS_HERE, L"open failed");
        FAIL() << "no exception";
    }
    catch (const TestResult::Exception& e)
    {
        // The base class views show that the error can be reached without knowing the concrete
        // result or exception type.
        const Utils::ResultBase& asBase = failed;
        const Utils::ResultException& base = e;
        EXPECT_EQ(failed.Err().get(), base.Error().get());
        EXPECT_EQ(L"Failed result 'open failed'\n" + failed.Err()->Text(), e.Message());
        ASSERT_TRUE(e.Value());
        EXPECT_EQ(7, e.Value()->code);

        TestResult::Exception copy(e);
        EXPECT_EQ(failed.Err().get(), copy.Error().get());

        // A result can be rebuilt from a caught exception and again points to the same error
        // object, not to a clone.
        TestResult back(e);
        EXPECT_EQ(failed.Err().get(), back.Err().get());
        EXPECT_EQ(7, back.ErrValue().code);

        // Through the error object's own slot, without a context.
        try
        {
            // Thrown through the base class, yet it arrives as the typed exception below. The
            // empty context drops the quoted part of the message.
            asBase.Err()->Throw(ESS_HERE, L"", asBase);
        }
        catch (const TestResult::Exception& e2)
        {
            EXPECT_EQ(L"Failed result\n" + failed.Err()->Text(), e2.Message());
            EXPECT_EQ(failed.Err().get(), e2.Error().get());
        }
    }
}

TEST(SmallUtilsTest, ResultAssertFailureIsFatalWithTheFailureText)
{
    const TestResult failed(TestError{5});
    EXPECT_ESS_FATAL(failed.AssertFailure(ESS_HERE, L"must open"),
                     "Failed result 'must open'\nUResult<class (anonymous namespace)::TestError>: code 5");
}

TEST(SmallUtilsTest, ResultTxHoldsItsValueOnlyOnSuccess)
{
    using Tx = Utils::ResultTx<int, TestError, 0>;
    Tx ok;
    ok.m_value = 3;
    EXPECT_TRUE(ok.Ok());
    EXPECT_EQ(3, *ok.m_value);
    // A failed result without a value type converts to one with a value type; the error is carried
    // over and the value stays unset.
    const Tx failed = TestResult(TestError{9});
    EXPECT_TRUE(failed.Failed());
    EXPECT_FALSE(failed.m_value);
    EXPECT_EQ(9, failed.ErrValue().code);
}

TEST(SmallUtilsTest, ResultFromExceptionOfAnotherInstanceFails)
{
    OtherResult other(TestError{1});
    // Both instances use TestError, but they differ in their number and so are separate types. The
    // error of one is not accepted by the other, even though the exception has the right type.
    TestResult::Exception foreign(L"", ESS::CppLocation{}, other.Err(), boost::none);
    EXPECT_ESS_ASSERT(TestResult{foreign}, "m_pError != 0");

    // A missing error object is caught by a different check than one of the wrong type.
    TestResult::Exception empty(L"", ESS::CppLocation{}, nullptr, boost::none);
    EXPECT_ESS_ASSERT(TestResult{empty}, "p != 0");
}

// ---- statistic

TEST(SmallUtilsTest, StatisticElementValues)
{
    Utils::IntStatistic s("<", ">");
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ("<(empty)>", s.ToString(0x7F));
    // Without samples even the sum is refused rather than given as 0, so callers have to test
    // Empty first.
    EXPECT_ESS_ASSERT(s.Sum(), "!Empty()");
    EXPECT_ESS_ASSERT(s.Average(), "!Empty()");
    EXPECT_ESS_ASSERT(s.Min(), "!Empty()");
    EXPECT_ESS_ASSERT(s.Max(), "!Empty()");

    // Four samples with sum 5 - 3 + 0 + 10 = 12, hence an average of 12 / 4 = 3.
    for (int v : {5, -3, 0, 10}) s.Add(v);
    EXPECT_EQ(4u, s.Count());
    EXPECT_EQ(12, s.Sum());
    EXPECT_EQ(3, s.Average());
    EXPECT_EQ(-3, s.Min());
    EXPECT_EQ(10, s.Max());
    EXPECT_EQ(10, s.Last());

    using S = Utils::IntStatistic;
    EXPECT_EQ("<avg = 3 min = -3 max = 10 count = 4 >",
              s.ToString(S::FlagAvg | S::FlagMin | S::FlagMax | S::FlagCount));
    // The overflow flag adds nothing to the text as long as no overflow has happened.
    EXPECT_EQ("<last = 10 sum = 12 >", s.ToString(S::FlagLast | S::FlagSum | S::FlagOverflow));

    // The text is appended to what the caller already has.
    std::string out = "x";
    s.ToString(out, S::FlagCount);
    EXPECT_EQ("x<count = 4 >", out);
}

TEST(SmallUtilsTest, StatisticElementLargeSums)
{
    Utils::IntStatistic s;
    s.Add(INT_MAX);
    s.Add(INT_MAX);
    s.Add(INT_MIN);
    // The sum passes through 4294967294, beyond the range of int, and ends at 2147483646. The cast
    // comes before the multiplication so that the expected value does not overflow itself.
    EXPECT_EQ(static_cast<long long>(INT_MAX) * 2 + INT_MIN, s.Sum());
    EXPECT_FALSE(s.Overflow());
}

TEST(SmallUtilsTest, StatisticElementOverflow)
{
    // Narrow sum and count types reach the overflow rules quickly.
    using S = Utils::StatisticElement<int, short, unsigned int>;
    S sum;
    // 30000 + 30000 = 60000 does not fit a 16-bit short, whose maximum is 32767.
    sum.Add(30000);
    sum.Add(30000);
    EXPECT_TRUE(sum.Overflow());
    EXPECT_EQ("count = 2 [!]", sum.ToString(S::FlagCount | S::FlagOverflow));

    // A new first sample starts over with a clear flag.
    using C = Utils::StatisticElement<int, long long, unsigned char>;
    C count;
    // 255 is the largest count an unsigned char holds, so the overflow must come with the next
    // sample and not before.
    for (int i = 0; i < 255; ++i) count.Add(1);
    EXPECT_FALSE(count.Overflow());
    EXPECT_EQ(255, count.Sum());
    count.Add(4);
    EXPECT_TRUE(count.Overflow());
    // The count has wrapped to 0, which makes the next Add count as a first sample: the sum
    // becomes 2, not 255 + 4 + 2.
    EXPECT_EQ(0u, count.Count());
    count.Add(2);
    EXPECT_FALSE(count.Overflow());
    EXPECT_EQ(2, count.Sum());
    EXPECT_EQ(2, count.Min());
}

// ---- timer

namespace
{
    // A clock that moves one tick per reading, so Wait polls a known number of times.
    class SteppingTimer : public Utils::TimerBase
    {
    public:
        explicit SteppingTimer(std::uint32_t start) : m_now(start) {}
        std::uint32_t Now() override { return m_now++; }
        // The clock moves once per reading, so the distance from the start value is the number of
        // readings; unsigned subtraction keeps this right across a wrap.
        std::uint32_t Reads(std::uint32_t start) const { return m_now - start; }

    private:
        std::uint32_t m_now;
    };
}

TEST(SmallUtilsTest, TimerBaseMeasuresAcrossTheClockWrap)
{
    // Start reads 0xFFFFFFFE, the first Elapsed 0xFFFFFFFF and the second 0, and 0 - 0xFFFFFFFE is
    // 2 in unsigned 32-bit arithmetic.
    SteppingTimer t(0xFFFFFFFEu);
    t.Start();
    EXPECT_EQ(1u, t.Elapsed());
    EXPECT_EQ(2u, t.Elapsed());
    t.Reset();
    EXPECT_EQ(1u, t.Elapsed());
}

TEST(SmallUtilsTest, TimerBaseWaitPollsUntilTheInterval)
{
    SteppingTimer t(100);
    t.Wait(5);
    // One reading to start and one per poll up to elapsed 5.
    EXPECT_EQ(6u, t.Reads(100));
    // Even a zero interval takes one reading to start and one poll, which brings the total from 6
    // to 8.
    t.Wait(0);
    EXPECT_EQ(8u, t.Reads(100));
}

TEST(SmallUtilsTest, TimerTicksWaitSleeps)
{
    Utils::TimerTicks t;
    t.Start();
    t.Wait(20);
    // Only a lower bound is checked, because a sleep may last longer than asked on a busy machine.
    EXPECT_GE(t.Elapsed(), 20u);
}

// ---- random

TEST(SmallUtilsTest, RandomSequenceIsFixed)
{
    // A default-constructed generator starts from a fixed state, so its first value and the state
    // after it can be pinned. Changing the starting state or the formula changes the sequence.
    Utils::Random r;
    EXPECT_EQ(3u, r.Next(100));
    EXPECT_EQ(134775814u, r.Seed());

    Utils::Random a, b;
    for (int i = 0; i < 100; ++i)
    {
        std::uint32_t v = a.Next(91);
        EXPECT_LT(v, 91u);
        EXPECT_EQ(v, b.Next(91));
    }
    // The bound is exclusive, yet a bound of 0 is accepted and gives 0.
    EXPECT_EQ(0u, a.Next(0));
    EXPECT_LT(a.Next(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// ---- split

TEST(SmallUtilsTest, Split)
{
    struct Case
    {
        const char* text;
        const char* separator;
        bool skipEmpty;
        std::vector<std::string> parts;
    };
    // Separators at either end produce empty parts unless these are skipped. An empty separator
    // leaves the text whole, and an empty text gives one empty part, or none when skipping.
    const Case cases[] = {
        {"a,b,,c", ",", false, {"a", "b", "", "c"}},
        {"a,b,,c", ",", true, {"a", "b", "c"}},
        {",a,", ",", false, {"", "a", ""}},
        {"a::b::", "::", false, {"a", "b", ""}},
        {"abc", "", false, {"abc"}},
        {"", ",", false, {""}},
        {"", ",", true, {}},
        {"abc", "x", true, {"abc"}},
    };
    Utils::ManagedList<std::string> out(true, false);
    // The old entry, and later the parts of the previous case, must be gone after each Split,
    // since the list is reused throughout.
    out.Add(new std::string("old"));
    for (const Case& c : cases)
    {
        Utils::Split(c.text, c.separator, out, c.skipEmpty);
        std::vector<std::string> parts;
        for (unsigned int i = 0; i < out.Size(); ++i) parts.push_back(*out[i]);
        EXPECT_EQ(c.parts, parts) << "'" << c.text << "' by '" << c.separator << "'";
    }
}

// ---- global mutex

TEST(SmallUtilsTest, GlobalMutexIsRecursiveAndExcludesOtherThreads)
{
    Utils::LockGlobalMutex();
    // The second lock on the same thread would block for good if the mutex were not recursive.
    Utils::LockGlobalMutex();
    // Both are atomic because this thread reads them without relying on the mutex: trying says the
    // other thread is about to lock, counter that it got through.
    std::atomic<bool> trying{false};
    std::atomic<int> counter{0};
    std::thread other([&] {
        trying = true;
        Utils::LockGlobalMutex();
        ++counter;
        Utils::UnlockGlobalMutex();
    });
    // The other thread is at the lock (or in it, were the lock not excluding it): give it
    // time to get through, which it must not while the mutex is still held once.
    const auto until = [&](auto pred, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Evaluated once more, so a condition that comes true right at the deadline still counts.
        return pred();
    };
    ASSERT_TRUE(until([&] { return trying.load(); }, 10000));
    // Gives back one of two levels. The mutex is still held, so the next check has to run out its
    // full 100 ms.
    Utils::UnlockGlobalMutex();
    EXPECT_FALSE(until([&] { return counter.load() != 0; }, 100));
    Utils::UnlockGlobalMutex();
    // The long limit costs nothing on success, since the wait ends as soon as the counter changes.
    EXPECT_TRUE(until([&] { return counter.load() == 1; }, 10000));
    other.join();
}
