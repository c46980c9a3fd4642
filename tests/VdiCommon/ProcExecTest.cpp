// Starting child programs: argument vectors passed as they are, exit codes and kills told
// apart, nothing of ours inherited, and no child left as a zombie.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ESS/EssAssertElse.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "VdiCommon/Platform/PlatformProcExec.h"
#include "VdiCommon/Platform/ProcAppArgs.h"

namespace
{
    using namespace std::chrono_literals;

    std::string ReadFile(const boost::filesystem::path& p)
    {
        std::ifstream f(p.string());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    Platform::ProcExecResult Sh(const std::string& script, std::vector<std::wstring> extra = {},
                                const std::wstring& dir = {})
    {
        std::vector<std::wstring> args = {L"-c", std::wstring(script.begin(), script.end()), L"sh"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Platform::ExecProcess(L"/bin/sh", args, QProcessEnvironment::systemEnvironment(), dir);
    }

    // A zombie keeps its /proc entry (state Z) until it is reaped.
    bool Gone(std::int64_t pid)
    {
        for (int i = 0; i < 500; ++i)
        {
            if (!boost::filesystem::exists("/proc/" + std::to_string(pid))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
}

TEST(ProcExecTest, ArgumentsAndDirectoryReachTheChildAsGiven)
{
    TestSupport::TempDir dir;
    const Platform::ProcExecResult r =
        Sh("printf '%s|' \"$@\" > out; pwd > where", {L"a b", L"\"q\"", L"", L"x\\y;$(id)"}, dir.Path().wstring());
    ASSERT_TRUE(r.process);
    EXPECT_TRUE(r.error.empty());
    EXPECT_GT(r.processId, 0);
    ASSERT_TRUE(r.process->Wait(10000));
    EXPECT_EQ("a b|\"q\"||x\\y;$(id)|", ReadFile(dir.Path() / "out"));
    EXPECT_EQ(boost::filesystem::canonical(dir.Path()).string() + "\n", ReadFile(dir.Path() / "where"));
}

TEST(ProcExecTest, ExitCodeAndKillAreToldApart)
{
    const Platform::ProcExecResult exits = Sh("exit 3");
    ASSERT_TRUE(exits.process);
    ASSERT_TRUE(exits.process->Wait(10000));
    EXPECT_TRUE(exits.process->ExitInfo().exited);
    EXPECT_EQ(3, exits.process->ExitInfo().code);
    // An ended process: still answered, and a kill says why it cannot.
    EXPECT_TRUE(exits.process->Wait(0));
    EXPECT_FALSE(exits.process->Terminate().empty());

    const Platform::ProcExecResult runs = Sh("sleep 30");
    ASSERT_TRUE(runs.process);
    EXPECT_FALSE(runs.process->Wait(0));
    EXPECT_EQ(L"", runs.process->Terminate());
    ASSERT_TRUE(runs.process->Wait(10000));
    EXPECT_FALSE(runs.process->ExitInfo().exited);
    EXPECT_EQ(9, runs.process->ExitInfo().signal);
}

TEST(ProcExecTest, MissingOrNotExecutableProgramFailsWithoutThrowing)
{
    TestSupport::TempDir dir;
    const boost::filesystem::path plain = dir.Path() / "plain";
    std::ofstream(plain.string()) << "#!/bin/sh\n";
    for (const boost::filesystem::path& p : {dir.Path() / "missing", plain})
    {
        const Platform::ProcExecResult r =
            Platform::ExecProcess(p.wstring(), {}, QProcessEnvironment::systemEnvironment());
        EXPECT_FALSE(r.process) << p;
        EXPECT_FALSE(r.error.empty()) << p;
        EXPECT_EQ(0, r.processId) << p;
    }
}

TEST(ProcExecTest, OurFilesStayWithUs)
{
    const int fd = ::open("/dev/null", O_RDONLY);   // inheritable: no close-on-exec
    ASSERT_GE(fd, 3);
    const Platform::ProcExecResult r = Sh("test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0");
    ASSERT_TRUE(r.process);
    ASSERT_TRUE(r.process->Wait(10000));
    EXPECT_EQ(0, r.process->ExitInfo().code);
    ::close(fd);
}

// A released handle leaves the child running, and the child is reaped when it ends.
TEST(ProcExecTest, ReleasedChildRunsOnAndIsReaped)
{
    TestSupport::TempDir dir;
    std::int64_t pid = 0;
    {
        const Platform::ProcExecResult r = Sh("sleep 0.3; echo done > out", {}, dir.Path().wstring());
        ASSERT_TRUE(r.process);
        pid = r.processId;
    }
    EXPECT_TRUE(boost::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ("done\n", ReadFile(dir.Path() / "out"));

    // One that has ended already when its handle goes.
    {
        const Platform::ProcExecResult r = Sh("exit 0");
        ASSERT_TRUE(r.process);
        pid = r.processId;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(Gone(pid));
}

// ---- the command-line text

namespace
{
    struct QuoteRow
    {
        std::wstring in;
        std::wstring out;
    };

    class QuoteArgTable : public testing::TestWithParam<QuoteRow> {};

    TEST_P(QuoteArgTable, QuotesOnceAndEscapesNothing)
    {
        EXPECT_EQ(GetParam().out, Win32::ProcAppArgs::QuoteArg(GetParam().in));
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, QuoteArgTable,
        testing::Values(QuoteRow{L"plain", L"\"plain\""},
                        // already enclosed, white space around: trimmed, no second pair
                        QuoteRow{L" \t\"a b\"\n ", L"\"a b\""},
                        QuoteRow{L"\"\"", L"\"\""},
                        // one double quote is not enclosed: three double quotes
                        QuoteRow{L"\"", L"\"\"\""},
                        QuoteRow{L"\"open", L"\"\"open\""},
                        QuoteRow{L"a b", L"\"a b\""},
                        QuoteRow{L"say \"hi\" now", L"\"say \"hi\" now\""},
                        QuoteRow{L"C:\\dir\\", L"\"C:\\dir\\\""},
                        QuoteRow{L"", L"\"\""},
                        QuoteRow{L" \t\r\n", L"\"\""}));

    struct CommandRow
    {
        std::wstring app;
        std::vector<std::wstring> args;
        std::wstring commandLine;
    };

    class CommandLineTable : public testing::TestWithParam<CommandRow> {};

    TEST_P(CommandLineTable, QuotedPathBlankAndQuotedArguments)
    {
        const Win32::ProcAppArgs a(GetParam().app, GetParam().args);
        EXPECT_EQ(GetParam().app, a.App());
        EXPECT_EQ(GetParam().commandLine, a.CommandLine());
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, CommandLineTable,
        testing::Values(CommandRow{L"D:\\apps\\a b.exe", {L"/entry", L"Name", L""},
                                   L"\"D:\\apps\\a b.exe\" \"/entry\" \"Name\" \"\""},
                        // no arguments: the quoted path and one blank
                        CommandRow{L"/usr/bin/x", {}, L"\"/usr/bin/x\" "},
                        CommandRow{L" /bin/a b ", {L"", L""}, L"\"/bin/a b\" \"\" \"\""},
                        CommandRow{L"\"/q\"", {L" \"x y\" "}, L"\"/q\" \"x y\""}));
}

TEST(ProcAppArgsDeathTest, EmptyPathOrCommandLineIsFatal)
{
    EXPECT_ESS_ASSERT(Win32::ProcAppArgs(L"", {L"a"}), "!appIn.empty()");
    EXPECT_ESS_ASSERT(Win32::ProcAppArgs::ArgsTempWrapper(L""), "!m_s.empty()");
    EXPECT_ESS_ASSERT(Platform::ExecProcess(L"", {}, QProcessEnvironment::systemEnvironment()), "!appIn.empty()");
}

TEST(ProcExecTest, ResultCarriesTheCommandLineOnSuccessAndFailure)
{
    const Platform::ProcExecResult ok = Sh("exit 0", {L"a b"});
    ASSERT_TRUE(ok.process);
    EXPECT_EQ(L"\"/bin/sh\" \"-c\" \"exit 0\" \"sh\" \"a b\"", ok.commandLine);
    EXPECT_TRUE(ok.process->Wait(10000));

    const Platform::ProcExecResult bad =
        Platform::ExecProcess(L"/no/such/program", {L"x"}, QProcessEnvironment::systemEnvironment());
    EXPECT_FALSE(bad.process);
    EXPECT_EQ(L"\"/no/such/program\" \"x\"", bad.commandLine);
}

// The handle checks are soft checks: with a hook that makes them fatal, a normal life (start,
// wait, release of a running and of an ended child) passes them all.
TEST(ProcExecTest, HandleChecksPassForAChildsWholeLife)
{
    struct FatalHook : ESS::AssertElse::IHook
    {
        bool IsFatal() override { return true; }
        bool WantsInformation(const ESS::CppLocation&) override { return true; }
        void PutInformation(const std::wstring&) override {}
    } hook;
    ESS::AssertElse::SetHook(&hook);
    {
        const Platform::ProcExecResult ended = Sh("exit 0");
        ASSERT_TRUE(ended.process);
        EXPECT_TRUE(ended.process->Wait(10000));
        const Platform::ProcExecResult running = Sh("sleep 0.2");
        ASSERT_TRUE(running.process);
    }
    std::this_thread::sleep_for(500ms);   // the released child ends and is reaped meanwhile
    ESS::AssertElse::SetHook(nullptr);
}
