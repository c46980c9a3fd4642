// "CrasherEntry" ends a probe process in every way the crash tester knows; each end must
// leave a crash text with its sections in order and a dump beside it, and a non-zero status.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CrashProbeSupport.h"
#include "Platform/Abort.h"
#include "WinEmu/OsVersion.h"
#include "Utils/StringUtils.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
    using namespace CrashTest;

    const std::string c_message = "Русский Winter is coming...";
    const std::string c_unhandled = "Unhandled system exception";

    struct CrashCase
    {
        std::string type;
        std::string thread;
        std::string textBrief;                 // part of the "text-brief" section
        std::vector<std::string> textParts;    // parts of the "text" section
        std::string dumpPart;                  // part of the dump file
        std::string headroomMb;                // address space left to the probe, when limited
    };

    void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.type << " in '" << c.thread << "'"; }

    const std::vector<CrashCase> c_cases = {
        {"Assert", "", c_message, {"\n>>>\n" + c_message + "\n<<<\nESS::Assertion in thread "}, "dump-type 0", ""},
        {"AV", "", c_unhandled,
         {"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x", "; write 0x0000000000000000"},
         "exception-code 0xc0000005", ""},
        {"std", "", "Halt on unexpected exception at location Utils::AppEntry::Run", {c_message}, "dump-type 0", ""},
        {"ESS", "", "Halt on unexpected exception", {"CrashReporterTestUtils::Crasher::CustomException", c_message},
         "dump-type 0", ""},
        {"UDT", "", "Halt on unexpected exception", {"UserDefinedType"}, "dump-type 0", ""},
        {"InsideQt", "", c_unhandled, {"EXCEPTION_ACCESS_VIOLATION (0xc0000005)"}, "exception-code 0xc0000005", ""},
        {"StackOverflow", "", c_unhandled, {"Windows Exception EXCEPTION_STACK_OVERFLOW (0xc00000fd)"},
         "exception-code 0xc00000fd", ""},
        {"LogAlive", "", "is dead", {"ESS::Assertion"}, "dump-type 0", ""},
        {"OutOfMem", "", "Halt on unexpected exception", {"bad_alloc"}, "dump-type 0", "256"},
        {"AV", "+u", c_unhandled, {"EXCEPTION_ACCESS_VIOLATION (0xc0000005)"}, "exception-code 0xc0000005", ""},
        {"std", "+p", "Halt on unexpected exception at location Crasher", {c_message}, "dump-type 0", ""},
        {"Assert", "iCore", c_message, {"ESS::Assertion in thread iCoreCrasherThread"}, "dump-type 0", ""},
        {"UDT", "+r", c_unhandled, {"Windows Exception EXCEPTION_MS_CPP (0xe06d7363)", "UserDefinedType"},
         "exception-code 0xe06d7363", ""},
    };

    class CrasherEntry : public ::testing::TestWithParam<CrashCase>
    {
    };
}

TEST_P(CrasherEntry, LeavesCrashTextAndDump)
{
    const CrashCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // A memory limit leaves no room for ThreadSanitizer's own reservations.
    if (c.type == "OutOfMem") GTEST_SKIP() << "no memory limit under ThreadSanitizer";
#endif
    Probe probe;
    std::vector<std::string> args = {"CrasherEntry", c.type};
    if (!c.thread.empty()) args.push_back(c.thread);
    const TestSupport::ProcessResult r = probe.Run(args, {}, c.headroomMb);

    // The entry's hook runs in mode "Procdump": a system exception (a fault, a throw that
    // nothing caught) ends with a core dump after the crash files, anything else with the
    // abnormal exit code.
    const bool systemException = c.dumpPart.rfind("exception-code", 0) == 0;
    if (systemException)
    {
        EXPECT_EQ(r.exitCode, 128 + SIGABRT) << r.err;
        EXPECT_TRUE(r.coreDumped);
    }
    else
    {
        EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode) << r.err;
        EXPECT_FALSE(r.coreDumped);
    }
    EXPECT_THAT(r.err, HasSubstr("\n\nAborted! "));

    const std::vector<fs::path> crashes = FilesWithExtension(probe.ReportDir(), ".crash");
    ASSERT_EQ(crashes.size(), 1u) << r.err;
    const std::string stem = crashes[0].stem().string();
    EXPECT_TRUE(std::regex_match(stem, std::regex("crash-[0-9]{6}-[0-9]{6}"))) << stem;

    const std::vector<Section> sections = ParseCrashText(ReadFile(crashes[0]));
    std::vector<std::string> names;
    for (const Section& s : sections) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"date-time", "build-info", "version", "os-version", "thread",
                                               "text-brief", "text", "user", "attach-dump"}));
    EXPECT_TRUE(std::regex_match(SectionValue(sections, "date-time"),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_EQ(SectionValue(sections, "build-info"), "Sonorel crash probe <ProgramName> <BrandName>");
    EXPECT_EQ(SectionValue(sections, "version"), c_version);
    EXPECT_THAT(SectionValue(sections, "os-version"), ::testing::EndsWith(" (64 bits)"));
    EXPECT_THAT(SectionValue(sections, "user"), HasSubstr("@"));
    // Both sections come from the platform layer's one source.
    EXPECT_EQ(SectionValue(sections, "os-version"), Utils::UnicodeToUtf8(Platform::GetOsVersion().m_fullName) + " (64 bits)");
    EXPECT_EQ(SectionValue(sections, "user"),
              Utils::UnicodeToUtf8(Platform::GetUserName(false) + L"@" + Platform::GetComputerName()));
    EXPECT_THAT(SectionValue(sections, "text-brief"), HasSubstr(c.textBrief));
    if (c.thread == "iCore") { EXPECT_THAT(SectionValue(sections, "thread"), HasSubstr("iCoreCrasherThread")); }
    for (const std::string& part : c.textParts) EXPECT_THAT(SectionValue(sections, "text"), HasSubstr(part));

    const fs::path dump = probe.ReportDir() / (stem + ".dmp");
    EXPECT_EQ(SectionValue(sections, "attach-dump"), dump.string());
    const std::string dumpText = ReadFile(dump);
    EXPECT_THAT(dumpText, StartsWith("SONOREL-DUMP 1\n"));
    EXPECT_THAT(dumpText, HasSubstr(c.dumpPart));
    EXPECT_THAT(dumpText, HasSubstr("\n[maps]\n"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrasherEntry, ::testing::ValuesIn(c_cases));

TEST(CrasherEntryArgs, WithoutArgumentsPrintsUsageAndHelp)
{
    Probe probe;
    const TestSupport::ProcessResult r = probe.Run({"CrasherEntry"});
    EXPECT_EQ(r.exitCode, 255);   // -1
    EXPECT_THAT(r.out, StartsWith("Extra args: crash_type [thread_name]\n\n  threads:\n"));
    EXPECT_THAT(r.out, HasSubstr("  '+r' -- for start new raw thread (QThread)\n  'iCore'\n\ncrash types:\n  Assert\n  AV\n  std\n"
                                 "  ESS\n  UDT\n  InsideQt\n  StackOverflow\n  LogAlive\n  OutOfMem\n  DoubleOutOfMem\n"));
}

TEST(CrasherEntryArgs, TypeNamesMatchExactly)
{
    Probe probe;
    const TestSupport::ProcessResult r = probe.Run({"CrasherEntry", "av"});
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(r.err, HasSubstr(") does not have value of av"));
}

// A fault while another thread holds a lock the report needs (here the standard error
// stream's) still ends the process, with the crash exit code, once the watchdog's time is up.
TEST(CrashWatchdog, FaultWhileALockIsHeldEndsInBoundedTime)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds an asynchronous signal back until the thread leaves the call it is
    // in; a thread waiting on the stream's internal lock never does, so the alarm never lands.
    GTEST_SKIP() << "the watchdog's alarm is held back by ThreadSanitizer";
#endif
    Probe probe;
    ScopedEnv hold("CRASH_PROBE_HOLD_STDERR", "1");
    const TestSupport::ProcessResult r = probe.Run({"CrasherEntry", "AV"});
    EXPECT_FALSE(r.timedOut) << "the crash report hung";
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode) << r.err;
    EXPECT_THAT(r.err, HasSubstr("The crash report did not finish in time"));
}
