// Failed soft checks: the message text and what each hook decision does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/EssAssertElse.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Support/ProgramName.h"
#include "Utils/DebugLogFile.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

using ::testing::HasSubstr;

namespace
{
    class ScriptedHook : public ESS::AssertElse::IHook
    {
    public:
        ScriptedHook(bool fatal, bool wants) : m_fatal(fatal), m_wants(wants) {}

        bool IsFatal() override
        {
            ++m_fatalAsked;
            return m_fatal;
        }
        bool WantsInformation(const ESS::CppLocation& location) override
        {
            m_locations.push_back(location.ToString());
            return m_wants;
        }
        void PutInformation(const std::wstring& text) override { m_texts.push_back(text); }

        bool m_fatal;
        bool m_wants;
        int m_fatalAsked = 0;
        std::vector<std::string> m_locations;
        std::vector<std::wstring> m_texts;
    };

    // Installs a hook for one test and restores the default afterwards.
    class HookScope
    {
    public:
        explicit HookScope(ESS::AssertElse::IHook* hook) { ESS::AssertElse::SetHook(hook); }
        ~HookScope() { ESS::AssertElse::SetHook(nullptr); }
        HookScope(const HookScope&) = delete;
        HookScope& operator=(const HookScope&) = delete;
    };

    const ESS::CppLocation c_where{"src/Platform/ProcExec.cpp", "void Platform::Close()", 42};
    const std::string c_whereText = "src/Platform/ProcExec.cpp:42 in void Platform::Close()";

    std::string Utf8(const std::wstring& s)
    {
        return Utils::UnicodeToUtf8(s);
    }
}

TEST(SoftAssertion, HookDecisions)
{
    struct Case
    {
        bool wants;
        std::size_t reports;
    };
    for (const Case& c : {Case{true, 1}, Case{false, 0}})
    {
        ScriptedHook hook(false, c.wants);
        HookScope scope(&hook);
        int infoCalls = 0;
        const bool res = ESS::AssertElse::DoProcess("CloseHandle(h)", c_where, [&infoCalls] {
            ++infoCalls;
            return std::wstring(L"more");
        });
        EXPECT_FALSE(res);
        EXPECT_EQ(hook.m_fatalAsked, 1);
        EXPECT_EQ(hook.m_locations, std::vector<std::string>{c_whereText});
        ASSERT_EQ(hook.m_texts.size(), c.reports) << "wants " << c.wants;
        // The information text is built only for a message.
        EXPECT_EQ(infoCalls, static_cast<int>(c.reports));
        if (c.reports == 1)
        {
            const std::string head = "Assertion 'CloseHandle(h)' failed at '" + c_whereText + "'; info 'more'; stack:\n";
            const std::string text = Utf8(hook.m_texts[0]);
            EXPECT_EQ(text.substr(0, head.size()), head);
            EXPECT_GT(text.size(), head.size()) << "the stack trace follows";
        }
    }
}

TEST(SoftAssertion, NarrowTextsAreWidenedByteByByte)
{
    ScriptedHook hook(false, true);
    HookScope scope(&hook);
    const ESS::CppLocation where{"src/\xC3\xA9.cpp", "f", 1};
    EXPECT_FALSE(ESS::AssertElse::DoProcess("a \xE2\x89\xA0 b", where, "\xFF"));
    ASSERT_EQ(hook.m_texts.size(), 1u);
    const std::wstring expected = L"Assertion 'a \u00E2\u0089\u00A0 b' failed at 'src/\u00C3\u00A9.cpp:1 in f'; info '\u00FF'";
    EXPECT_EQ(hook.m_texts[0].substr(0, expected.size()), expected);
}

TEST(SoftAssertion, CheckMacroPassesOnSuccessAndReportsFailure)
{
    ScriptedHook hook(false, true);
    HookScope scope(&hook);
    int x = 1;
    EXPECT_TRUE(ESS_ASSERT_ELSE(x == 1, L"unused"));
    EXPECT_EQ(hook.m_fatalAsked, 0);
    EXPECT_FALSE(ESS_ASSERT_ELSE(x == 2, L"x is " + std::to_wstring(x)));
    ASSERT_EQ(hook.m_texts.size(), 1u);
    EXPECT_THAT(Utf8(hook.m_texts[0]), HasSubstr("Assertion 'x == 2' failed at 'tests/ESS/EssAssertElseHooksTest.cpp:"));
    EXPECT_THAT(Utf8(hook.m_texts[0]), HasSubstr("'; info 'x is 1'; stack:\n"));
}

TEST(SoftAssertionDeathTest, FatalHookEndsTheProcessWithTheMessage)
{
    EXPECT_ESS_FATAL(
        {
            ScriptedHook hook(true, true);
            ESS::AssertElse::SetHook(&hook);
            ESS::AssertElse::DoProcess("CloseHandle(m_pi.hProcess)", c_where, "");
        },
        TestSupport::AssertionBlock("Assertion 'CloseHandle(m_pi.hProcess)' failed at '" + c_whereText + "'; info ''"));
}

TEST(SoftAssertionDeathTest, ExceptionWhileProcessingIsAnUnexpectedException)
{
    // From the information function, and from an empty one.
    EXPECT_ESS_FATAL(ESS::AssertElse::DoProcess("e", c_where, ESS::AssertElse::InfoFn([]() -> std::wstring {
                         throw std::runtime_error("info failed");
                     })),
                     "Halt on unexpected exception\n");
    // Boost's own raise is fatal in this system, so an empty function ends the process there.
    EXPECT_ESS_ASSERT(ESS::AssertElse::DoProcess("e", c_where, ESS::AssertElse::InfoFn()), "boost::bad_function_call");
}

// The default hook lets the caller carry on and writes the report to the debug log, which
// goes to a file until the log tree exists. Run in a child: the debug log and the program's
// name it is named after are process-wide.
TEST(SoftAssertionDeathTest, DefaultHookLogsAndCarriesOn)
{
    TestSupport::TempDir dir;
    EXPECT_EXIT(
        {
            ::setenv("TMPDIR", dir.Path().c_str(), 1);
            TestSupport::InitProgramName();
            const bool res = ESS::AssertElse::DoProcess("ok()", c_where, "why");
            std::ifstream in(Utils::DebugLogFile::OpenedPath().toStdString(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const bool ok = !res && text.find("Assertion 'ok()' failed at '" + c_whereText + "'; info 'why'; stack:\n") !=
                                        std::string::npos;
            if (!ok) std::fprintf(stderr, "CHECK FAILED: res %d, log '%s'\n", res, text.c_str());
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
