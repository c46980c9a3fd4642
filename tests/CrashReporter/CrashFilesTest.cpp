// The crash files written in-process: names, sections, attachments and a dump that fails.
#include <signal.h>
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CrashProbeSupport.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/CrHookImpl.h"
#include "Support/EssDeath.h"

using ::testing::HasSubstr;

namespace
{
    using namespace CrashTest;

    std::string Stem(time_t t)
    {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "crash-%y%m%d-%H%M%S", &tm);
        return buf;
    }
}

TEST(CrashFiles, NamesInOneSecondAreNumbered)
{
    TestSupport::TempDir dir;
    // Retried when the second changes between the names, each time in a folder of its own:
    // the files an interrupted attempt left would take the numbers the next one expects.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const fs::path folder = dir.Path() / std::to_string(attempt) / "a" / "b";   // created on demand
        const std::time_t before = std::time(nullptr);
        const fs::path first(CrashReporter::MakeCrashFilePath(folder.wstring()));
        std::ofstream(first.string()) << "x";
        const fs::path second(CrashReporter::MakeCrashFilePath(folder.wstring()));
        std::ofstream(second.string()) << "x";
        const fs::path third(CrashReporter::MakeCrashFilePath(folder.wstring()));
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(first, folder / (Stem(before) + ".crash"));
        EXPECT_EQ(second, folder / (Stem(before) + "-1.crash"));
        EXPECT_EQ(third, folder / (Stem(before) + "-2.crash"));
        return;
    }
    FAIL() << "the clock moved on in every attempt";
}

// A report's text and dump share one name. A dump left behind without its text, or a name
// another process claimed a moment before, moves the report to the next free number, so
// the dump is never lost to a clash.
TEST(CrashFiles, NameIsClaimedForTextAndDumpTogether)
{
    struct Case
    {
        const char* what;
        const char* leftover;   // file of the first name that exists already
    };
    const Case cases[] = {{"nothing left", nullptr}, {"a leftover dump", ".dmp"}, {"a leftover text", ".crash"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (int attempt = 0;; ++attempt)
        {
            ASSERT_LT(attempt, 3) << "the clock moved on in every attempt";
            TestSupport::TempDir dir;
            const std::time_t before = std::time(nullptr);
            if (c.leftover != nullptr) std::ofstream((dir.Path() / (Stem(before) + c.leftover)).string()) << "old";
            // Two reports of one second, neither written yet (two processes at once).
            const fs::path first(CrashReporter::MakeCrashFilePath(dir.Path().wstring()));
            const fs::path second(CrashReporter::MakeCrashFilePath(dir.Path().wstring()));
            if (std::time(nullptr) != before) continue;
            const std::string base = Stem(before) + (c.leftover != nullptr ? "-1" : "");
            EXPECT_EQ(first, dir.Path() / (base + ".crash"));
            EXPECT_NE(first, second);
            for (const fs::path& p : {first, second})
            {
                fs::path dump = p;
                dump.replace_extension(".dmp");
                EXPECT_TRUE(CrashReporter::WriteMiniDump(dump.wstring(), nullptr, false)) << dump;
            }
            break;
        }
    }
}

TEST(CrashFiles, DumpThatCannotBeWrittenIsNotAttached)
{
    TestSupport::TempDir dir;
    CrashReporter::HookParams params;
    params.path = dir.Path().wstring();
    params.mode = CrashReporter::WinHookMode::Off;
    CrashReporter::Hook hook(params);
    hook.AddAttachment(L"/var/log/app.log", "log");

    // A file size limit that the short crash text fits and the dump does not: the dump's
    // writing fails part way (as on a full disk).
    Platform::ExitInformation info;
    info.stage = 1;
    info.description = L"line one\nline two";
    info.location = L"here";
    {
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const rlimit small{4096, old.rlim_max};
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        hook.WriteCrash(info);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_TRUE(FilesWithExtension(dir.Path(), ".dmp").empty());

    const std::vector<fs::path> crashes = FilesWithExtension(dir.Path(), ".crash");
    ASSERT_EQ(crashes.size(), 1u);
    const std::string raw = ReadFile(crashes[0]);
    EXPECT_EQ(raw.rfind("\xEF\xBB\xBF[cr-section-date-time]\n", 0), 0u);
    const std::vector<Section> sections = ParseCrashText(raw);
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.back().name, "attach-log");
    EXPECT_EQ(sections.back().value, "/var/log/app.log");
    EXPECT_EQ(SectionValue(sections, "text-brief"), "here");
    EXPECT_EQ(SectionValue(sections, "text"), "line one\nline two");
    EXPECT_THAT(raw, HasSubstr("[cr-section-text]\nline one\nline two\n\n[cr-section-user]\n"));
    EXPECT_EQ(SectionValue(sections, "attach-dump"), "");
}

TEST(CrashFiles, FullDumpCarriesWritableMemory)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow mappings make a full dump far too large";
#endif
    TestSupport::TempDir dir;
    const fs::path small = dir.Path() / "small.dmp";
    const fs::path full = dir.Path() / "full.dmp";
    ASSERT_TRUE(CrashReporter::WriteMiniDump(small.wstring(), nullptr, false));
    ASSERT_TRUE(CrashReporter::WriteMiniDump(full.wstring(), nullptr, true));
    const std::string s = ReadFile(small);
    const std::string f = ReadFile(full);
    EXPECT_THAT(s, HasSubstr("dump-type 0\n"));
    EXPECT_THAT(s, HasSubstr("\n[registers]\nrip 0x"));
    EXPECT_THAT(s, HasSubstr("\n[threads]\n"));
    EXPECT_THAT(s, ::testing::Not(HasSubstr("\n[memory]\n")));
    EXPECT_THAT(f, HasSubstr("dump-type 7\n"));
    EXPECT_THAT(f, HasSubstr("\n[memory]\nmemory 0x"));
    // An existing file is never overwritten, and an empty name is no dump.
    EXPECT_FALSE(CrashReporter::WriteMiniDump(small.wstring(), nullptr, false));
    EXPECT_FALSE(CrashReporter::WriteMiniDump(L"", nullptr, false));
}

TEST(CrashHook, ErrorModeTexts)
{
    EXPECT_EQ(CrashReporter::ErrorModeToString(), "N/A");
    EXPECT_EQ(CrashReporter::ErrorModeToString(0), "0x00000000");
    EXPECT_EQ(CrashReporter::ErrorModeToString(0x8002), "SEM_NOGPFAULTERRORBOX + SEM_NOOPENFILEERRORBOX (0x00008002)");
    EXPECT_EQ(CrashReporter::ErrorModeToString(0x0007),
              "FAILCRITICALERRORS + SEM_NOALIGNMENTFAULTEXCEPT + SEM_NOGPFAULTERRORBOX (0x00000007)");
}

TEST(CrashHook, AttachmentNeedsHookAndSecondInstallIsFatal)
{
    EXPECT_FALSE(CrashReporter::AddAttachment(L"/tmp/x", "x"));
    TestSupport::TempDir dir;
    CrashReporter::HookParams params;
    params.path = dir.Path().wstring();
    params.mode = CrashReporter::WinHookMode::Off;
    EXPECT_ESS_ASSERT(
        {
            CrashReporter::InstallHook(params);
            CrashReporter::InstallHook(params);
        },
        "g_pHook == 0");
}
