#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/EssAssertElse.h"
#include "ESS/ExceptionInfo.h"
#include "ESS/Hooks.h"
#include "Platform/ThreadId.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadNames.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
    std::wstring W(const std::string& s)
    {
        return Utils::Utf8ToUnicode(s);
    }

    std::wstring ThreadTextOfThisThread()
    {
        return Utils::ThreadText(Platform::CurrentThreadId());
    }

    // Records which hooks saw which message, and optionally acts on it.
    class RecordingHook : public ESS::ExceptionHook
    {
    public:
        enum Action { Pass, Break, Rethrow, ThrowStd, ThrowOther };

        RecordingHook(std::vector<std::string>& log, std::string name, Action action = Pass)
            : m_log(log), m_name(std::move(name)), m_action(action)
        {
            ESS::RegisterHook(this);
        }

        void Hook(const ESS::BaseException* pE) override
        {
            m_log.push_back(m_name + ":" + Utils::UnicodeToUtf8(pE->Message()));
            switch (m_action)
            {
            case Pass: return;
            case Break: throw ESS::BreakHookChain();
            case Rethrow: throw ESS::HookRethrow();
            case ThrowStd: throw std::runtime_error("boom");
            case ThrowOther: throw 42;
            }
        }

    private:
        std::vector<std::string>& m_log;
        std::string m_name;
        Action m_action;
    };
}

class TestError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

TEST(EssFullText, AssertionTextHasMessageTypeThreadAndLocation)
{
    const ESS::CppLocation loc{"src/Some/File.cpp", "void Some::Fn(int)", 42};
    ESS::Assertion e(L"m_p != 0", loc);
    EXPECT_EQ(e.FullText(), L"Exception \n>>>\nm_p != 0\n<<<\nESS::Assertion in thread " + ThreadTextOfThisThread() +
                                L" @ src/Some/File.cpp:42 in void Some::Fn(int)");
}

TEST(EssFullText, Cases)
{
    struct Case
    {
        std::wstring message;
        ESS::CppLocation location;
        std::string trace;
        std::wstring expectedAfterThread;
        std::wstring expectedPrefix;
    };
    const std::vector<Case> cases = {
        {L"", {}, "", L"", L"Exception TestError in thread "},
        {L"", {nullptr, "f()", 3}, "", L"", L"Exception TestError in thread "},
        {L"", {"a.cpp", nullptr, 7}, "", L" @ a.cpp:7 in ", L"Exception TestError in thread "},
        {L"msg", {}, "frame1\nframe2\n", L"\n* Stack trace *\nframe1\nframe2\n",
         L"Exception \n>>>\nmsg\n<<<\nTestError in thread "},
        {W("сбой"), {}, "", L"", W("Exception \n>>>\nсбой\n<<<\nTestError in thread ")},
    };
    for (const auto& c : cases)
    {
        TestError e(c.message, c.location);
        e.SetStackTrace(c.trace);
        EXPECT_EQ(e.FullText(), c.expectedPrefix + ThreadTextOfThisThread() + c.expectedAfterThread);
        EXPECT_EQ(std::string(e.what()), Utils::UnicodeToUtf8(e.FullText()));
    }
}

TEST(EssFullText, ThreadShownByNameAndIdOrIdAlone)
{
    const std::wstring mainText = ThreadTextOfThisThread();
    std::wstring unnamed, named;
    std::thread([&] {
        const auto id = Platform::CurrentThreadId();
        unnamed = ESS::ThreadText();
        Utils::ThreadNames::Instance().Register(id, "Worker");
        named = ESS::ThreadText();
        Utils::ThreadNames::Instance().Unregister(id);
        EXPECT_EQ(unnamed, std::to_wstring(id));
        EXPECT_EQ(named, L"Worker (" + std::to_wstring(id) + L")");
    }).join();
    EXPECT_EQ(mainText, L"main (" + std::to_wstring(Platform::CurrentThreadId()) + L")");
}

TEST(EssFullText, WhatCacheIsRebuiltWhenTheTraceChanges)
{
    TestError e(L"x", {});
    const std::string before = e.what();
    e.SetStackTrace("trace-line\n");
    EXPECT_THAT(std::string(e.what()), HasSubstr("* Stack trace *\ntrace-line"));
    EXPECT_EQ(before.find("Stack trace"), std::string::npos);
}

TEST(EssRaise, HooksSeeTheExceptionInOrderBeforeItIsThrown)
{
    std::vector<std::string> log;
    RecordingHook a(log, "a"), b(log, "b"), c(log, "c");
    try
    {
        ESS_THROW_MSG(TestError, L"bad");
        FAIL() << "not thrown";
    }
    catch (const TestError& e)
    {
        EXPECT_EQ(e.Message(), L"bad");
        EXPECT_FALSE(e.StackTrace().empty());
        EXPECT_THAT(std::string(e.what()), HasSubstr("* Stack trace *"));
        EXPECT_EQ(std::string(e.Location().file), "tests/ESS/EssTest.cpp");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a:bad", "b:bad", "c:bad"}));
}

TEST(EssRaise, BreakHookChainStopsTheWalkButTheExceptionIsStillThrown)
{
    std::vector<std::string> log;
    RecordingHook a(log, "a"), b(log, "b", RecordingHook::Break), c(log, "c");
    EXPECT_THROW(ESS_THROW_MSG(TestError, L"x"), TestError);
    EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x"}));
}

TEST(EssRaise, HookRethrowReplacesTheException)
{
    std::vector<std::string> log;
    RecordingHook a(log, "a", RecordingHook::Rethrow), b(log, "b");
    EXPECT_THROW(ESS_THROW_MSG(TestError, L"x"), ESS::HookRethrow);
    EXPECT_EQ(log, (std::vector<std::string>{"a:x"}));
}

TEST(EssRaise, DestroyedHookIsNoLongerCalled)
{
    std::vector<std::string> log;
    RecordingHook a(log, "a");
    {
        RecordingHook b(log, "b");
    }
    EXPECT_THROW(ESS_THROW_MSG(TestError, L"x"), TestError);
    EXPECT_EQ(log, (std::vector<std::string>{"a:x"}));
}

// A hook that destroys a later hook during the walk: the later one is not called (it is
// freed memory by then).
TEST(EssRaise, HookDestroyedDuringTheWalkIsNotCalled)
{
    std::vector<std::string> log;
    std::unique_ptr<RecordingHook> later;
    struct Destroyer : ESS::ExceptionHook
    {
        explicit Destroyer(std::unique_ptr<RecordingHook>& victim) : m_victim(victim) { ESS::RegisterHook(this); }
        void Hook(const ESS::BaseException*) override { m_victim.reset(); }
        std::unique_ptr<RecordingHook>& m_victim;
    } destroyer(later);
    later = std::make_unique<RecordingHook>(log, "later");
    RecordingHook last(log, "last");
    EXPECT_THROW(ESS_THROW_MSG(TestError, L"x"), TestError);
    EXPECT_EQ(log, (std::vector<std::string>{"last:x"}));
}

TEST(EssRaise, ValueCarryingExceptionKeepsItsValue)
{
    using ComError = ESS::BaseExceptionT<long>;
    try
    {
        ESS_THROW_T(ComError, L"com", 0x80004005L);
    }
    catch (const ComError& e)
    {
        EXPECT_EQ(e.Value(), 0x80004005L);
        EXPECT_EQ(e.Message(), L"com");
    }
}

TEST(EssRaise, OtherBoostExceptionsAreThrownNormally)
{
    EXPECT_THROW(boost::lexical_cast<int>("x"), boost::bad_lexical_cast);
}

TEST(EssExceptionInfo, ToStringCases)
{
    struct Case
    {
        Utils::ExceptionInfo info;
        std::wstring expected;
    };
    auto make = [](std::wstring d, std::string t, std::wstring i, std::string s) {
        Utils::ExceptionInfo e;
        e.description = std::move(d);
        e.typeName = std::move(t);
        e.info = std::move(i);
        e.stackTrace = std::move(s);
        return e;
    };
    const std::vector<Case> cases = {
        {make(L"", "", L"", ""), L""},
        {make(L"", "class ESS::Exception", L"", ""), L"Exception type 'ESS::Exception' info [no info]"},
        {make(L"", "", L"what", ""), L"Exception type [no type information] info 'what'"},
        {make(L"caught", "", L"", ""), L"caught; "},
        {make(L"d", "class std::runtime_error", L"w", "t1\n"),
         L"d; Exception type 'std::runtime_error' info 'w'\n * stack trace * \nt1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.ToString(), c.expected);
}

TEST(EssExceptionInfo, FromStdExceptionAndFromOurs)
{
    Utils::ExceptionInfo std(std::runtime_error("plain"));
    EXPECT_EQ(std.typeName, "class std::runtime_error");
    EXPECT_EQ(std.info, L"plain");
    EXPECT_TRUE(std.description.empty());

    TestError ours(L"m", {});
    Utils::ExceptionInfo fromOurs(ours);
    EXPECT_EQ(fromOurs.info, ours.FullText());
}

TEST(EssStackTraceDisabler, SetsAndRestoresThePerThreadFlag)
{
    EXPECT_FALSE(ESS::ExceptionStackTraceScopedDisabler::IsSet());
    {
        ESS::ExceptionStackTraceScopedDisabler outer;
        EXPECT_TRUE(ESS::ExceptionStackTraceScopedDisabler::IsSet());
        std::thread([] { EXPECT_FALSE(ESS::ExceptionStackTraceScopedDisabler::IsSet()); }).join();
        {
            ESS::ExceptionStackTraceScopedDisabler inner;
        }
        EXPECT_TRUE(ESS::ExceptionStackTraceScopedDisabler::IsSet());
    }
    EXPECT_FALSE(ESS::ExceptionStackTraceScopedDisabler::IsSet());
}

TEST(EssStackTraceDisabler, RaisedExceptionsCarryNoTraceWhileSet)
{
    ESS::ExceptionStackTraceScopedDisabler noTrace;
    try
    {
        ESS_THROW_MSG(TestError, L"expected");
    }
    catch (const TestError& e)
    {
        EXPECT_TRUE(e.StackTrace().empty());
    }
}

// ---- the fatal path, each in a child process

using EssDeathTest = ::testing::Test;

TEST_F(EssDeathTest, FailedCheckWritesAbortedTimeAndFullTextThenExitsNonZero)
{
    int* m_p = nullptr;
    const std::string expected = "\n\nAborted! ";
    EXPECT_EXIT(ESS_ASSERT(m_p != 0), ::testing::ExitedWithCode(Platform::c_abnormalExitCode),
                ::testing::AllOf(StartsWith(expected),
                                 ::testing::ContainsRegex("Aborted! [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"),
                                 HasSubstr("\nException \n>>>\nm_p != 0\n<<<\nESS::Assertion in thread "),
                                 HasSubstr(" @ tests/ESS/EssTest.cpp:"),
                                 HasSubstr(" in virtual void EssDeathTest_FailedCheckWritesAbortedTimeAndFullTextThenExitsNonZero_Test::TestBody()"),
                                 HasSubstr("\n* Stack trace *\n")));
}

TEST_F(EssDeathTest, AssertionIsOfferedToTheHooksBeforeTheProcessEnds)
{
    auto body = [] {
        std::vector<std::string> log;
        struct Printer : ESS::ExceptionHook
        {
            void Hook(const ESS::BaseException* pE) override
            {
                fprintf(stderr, "hook saw [%s]\n", Utils::UnicodeToUtf8(pE->Message()).c_str());
            }
        } printer;
        ESS::RegisterHook(&printer);
        ESS_HALT("stop here");
    };
    EXPECT_ESS_FATAL(body(), "hook saw [stop here]\n\n\nAborted! ");
}

TEST_F(EssDeathTest, HookRegistrationErrors)
{
    std::vector<std::string> log;
    EXPECT_ESS_ASSERT(ESS::RegisterHook(nullptr), "pHook");
    EXPECT_ESS_ASSERT({ RecordingHook a(log, "a"); ESS::RegisterHook(&a); }, "p == m_list.end()");
    EXPECT_ESS_ASSERT(
        {
            RecordingHook a(log, "a");
            ESS::UnregisterHook(&a);
            ESS::UnregisterHook(&a);
        },
        "p != m_list.end()");
    EXPECT_ESS_ASSERT(ESS::ProcessHook(nullptr), "pE");
}

TEST_F(EssDeathTest, HookThatThrowsEndsTheProcessWithoutRecursion)
{
    std::vector<std::string> log;
    EXPECT_ESS_ASSERT(
        {
            RecordingHook a(log, "a", RecordingHook::ThrowStd);
            ESS_THROW_MSG(TestError, L"x");
        },
        "Exception in exception hook, aborted\nboom");
    EXPECT_ESS_ASSERT(
        {
            RecordingHook a(log, "a", RecordingHook::ThrowOther);
            ESS_THROW_MSG(TestError, L"x");
        },
        "Exception in exception hook, aborted");
}

TEST_F(EssDeathTest, HaltOnUnexpected)
{
    Utils::ExceptionInfo info;
    info.typeName = "class std::runtime_error";
    info.info = L"oops";
    EXPECT_ESS_ASSERT(ESS::HaltOnUnexpected(info, L"Platform::Thread"),
                      "Halt on unexpected exception at location Platform::Thread\n"
                      "Exception type 'std::runtime_error' info 'oops'\n");
    EXPECT_ESS_ASSERT(ESS::HaltOnUnexpected(Utils::ExceptionInfo(), L""), "Halt on unexpected exception\n\n");
}

TEST_F(EssDeathTest, BoostFailuresTakeTheFatalPath)
{
    EXPECT_ESS_ASSERT(
        {
            boost::function<void()> empty;
            empty();
        },
        "boost::bad_function_call");
    EXPECT_ESS_ASSERT(
        {
            boost::shared_ptr<int> p;
            (void)*p;
        },
        "px != 0");
}

// ---- the non-fatal check

namespace
{
    class InfoHook : public ESS::AssertElse::IHook
    {
    public:
        bool IsFatal() override { return false; }
        bool WantsInformation(const ESS::CppLocation&) override { return m_wants; }
        void PutInformation(const std::wstring& text) override { m_texts.push_back(text); }

        bool m_wants = true;
        std::vector<std::wstring> m_texts;
    };

    bool CheckOne(int x)
    {
        return ESS_ASSERT_ELSE(x == 1, L"extra");
    }
}

TEST(EssAssertElse, ReportsAndReturnsFalseWhenTheHookIsNotFatal)
{
    InfoHook hook;
    ESS::AssertElse::SetHook(&hook);
    EXPECT_TRUE(CheckOne(1));
    EXPECT_TRUE(hook.m_texts.empty());
    EXPECT_FALSE(CheckOne(2));
    hook.m_wants = false;
    EXPECT_FALSE(CheckOne(3));
    ESS::AssertElse::SetHook(nullptr);

    ASSERT_EQ(hook.m_texts.size(), 1u);
    EXPECT_THAT(Utils::UnicodeToUtf8(hook.m_texts[0]),
                ::testing::MatchesRegex("Assertion 'x == 1' failed at 'tests/ESS/EssTest.cpp:[0-9]+ in bool "
                                        "[{(]anonymous( namespace)?[})]::CheckOne\\(int\\)'; info 'extra'; stack:\n(.|\n)+"));
}
