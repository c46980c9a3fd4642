// The plug-in's process-launch developer entries, each run in the entry runner.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunnerFolder.h"

namespace
{
    using EntryTests::RunnerFolder;

    struct EntryCase
    {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> output;  // in this order
        std::vector<std::string> anywhere = {};
    };

    void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

    class ProcExeEntriesTest : public ::testing::TestWithParam<EntryCase> {};

    TEST_P(ProcExeEntriesTest, ExitCodeAndConsole)
    {
        const EntryCase& c = GetParam();
        RunnerFolder folder;
        const TestSupport::ProcessResult r = folder.Run(c.args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.out << r.err;
        EXPECT_EQ("", EntryTests::MissingInOrder(r.out, c.output)) << r.out;
        for (const std::string& text : c.anywhere)
            EXPECT_NE(std::string::npos, r.out.find(text)) << "missing: " << text << "\n" << r.out;
    }

    auto Label = [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.label); };

    INSTANTIATE_TEST_SUITE_P(
        Quick, ProcExeEntriesTest,
        ::testing::Values(
            EntryCase{"MissingProgramFails",
                      {"/entry", "VMwareTestProcExe", "/no/such/program"},
                      1,
                      {"FirstArg: /no/such/program", "Exit because path is incorrect: /no/such/program"}},
            // Only an absolute path names a program.
            EntryCase{"RelativePathRefused",
                      {"/entry", "VMwareTestProcExe", "bin/sh"},
                      1,
                      {"Exit because path is incorrect: bin/sh"}}),
        Label);

    // The waits of 15 and 20 s cannot be shortened: these cases carry the "slow" label.
    INSTANTIATE_TEST_SUITE_P(
        Slow, ProcExeEntriesTest,
        ::testing::Values(
            EntryCase{"GivenProgramHeld20s",
                      {"/entry", "VMwareTestProcExe", "/bin/true"},
                      0,
                      {"FirstArg: /bin/true", "Started child process", "Exit by timeout"},
                      // The start's command line: the quoted path, then a blank for no arguments.
                      {": \"/bin/true\" \n"}},
            // The runner starts itself in the child role ("true"), which holds for 20 s too.
            EntryCase{"SelfLaunchedChildRunsItsRole",
                      {"/entry", "VMwareTestProcExe"},
                      0,
                      {"Started child process", "FirstArg: true"},
                      {"Exit by stop flag", "Exit by timeout", "\" \"/entry\" \"VMwareTestProcExe\" \"true\"\n"}},
            EntryCase{"ZombieChildrenReapedBeforeReturn",
                      {"/entry", "TestProcExeZombie"},
                      0,
                      {"ended with code 0, reaped", "ended with code 0, reaped"}}),
        Label);
}
