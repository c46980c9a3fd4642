// The developer entry "VMwareTestElf", run in the entry runner: detached and attached starts
// of real programs (shell scripts that record how they were started), and its refusals.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RunnerFolder.h"

namespace
{
    using EntryTests::RunnerFolder;
    namespace fs = boost::filesystem;

    // Records its working folder and arguments, one a line, in "<script>.txt" (renamed into
    // place, so a reader never sees half of it).
    const char* const c_recorder =
        "exec >/dev/null 2>&1\n"
        "printf '%s\\n' \"$PWD\" \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.txt\"\n";

    std::vector<std::string> Lines(const fs::path& file)
    {
        std::vector<std::string> lines;
        std::ifstream in(file.string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // A detached program runs on its own: its record may come after the entry returned.
    std::vector<std::string> WaitForRecord(const fs::path& script)
    {
        const fs::path file = script.string() + ".txt";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Lines(file);
    }

    void ExpectInOrder(const TestSupport::ProcessResult& r, const std::vector<std::string>& texts)
    {
        EXPECT_EQ("", EntryTests::MissingInOrder(r.out, texts)) << r.out << r.err;
    }

    TEST(ElfEntryTest, DetachedStartPassesArgumentsAsTheyAre)
    {
        RunnerFolder folder;
        const fs::path program = folder.Script("recorder", c_recorder);
        const TestSupport::ProcessResult r =
            folder.Run({"/entry", "VMwareTestElf", "true", program.string(), "a", "b c", "$HOME;d"});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        ExpectInOrder(r, {"Start, detached 'true', exe '" + program.string() + "', dir '" + folder.Dir().string() +
                              "', args 'a b c $HOME;d'",
                          "StartTestProc: true, ", "Finished VMwareTestElf"});
        EXPECT_EQ(std::string::npos, r.out.find("StartTestProc: true, 0")) << "no process id\n" << r.out;
        // Each text one argument, nothing expanded; the program's folder is its working folder.
        const std::vector<std::string> expected{fs::canonical(folder.Dir()).string(), "a", "b c", "$HOME;d"};
        EXPECT_EQ(expected, WaitForRecord(program));
    }

    // Without parameters: "launcher" beside the running program, detached, no arguments.
    TEST(ElfEntryTest, NoParametersStartsTheLauncherBesideTheProgram)
    {
        RunnerFolder folder;
        const fs::path launcher = folder.Script("launcher", c_recorder);
        const TestSupport::ProcessResult r = folder.Run({"/entry", "VMwareTestElf"});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        ExpectInOrder(r, {"Start, detached 'true', exe '", "launcher', dir '", "', args ''", "StartTestProc: true, ",
                          "Finished VMwareTestElf"});
        EXPECT_EQ(std::vector<std::string>{fs::canonical(folder.Dir()).string()}, WaitForRecord(launcher));
    }

    // Attached: output is logged in the blocks it comes in, then the program's end.
    TEST(ElfEntryTest, AttachedStartLogsOutputAndExitCode)
    {
        RunnerFolder folder;
        const fs::path program = folder.Script("talker", "echo out1; sleep 0.3; echo oops >&2; sleep 0.3\n"
                                                         "echo \"out2 $1\"; exit 3\n");
        const TestSupport::ProcessResult r =
            folder.Run({"/entry", "VMwareTestElf", "false", program.string(), "x"});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        ExpectInOrder(r, {"Start, detached 'false', exe '" + program.string() + "'", "args 'x'", "RES: out1",
                          "ERR: oops", "RES: out2 x", "StartTestProc, code: 3, NormalExit, UnknownError",
                          "StartTestProc: false, 0", "Finished VMwareTestElf"});
    }

    struct RefusalCase
    {
        const char* label;
        std::vector<std::string> params;
        std::vector<std::string> output;  // in this order
        std::vector<std::string> absent;
    };

    void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

    class ElfEntryRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

    // What cannot start ends the entry with 1 and its reason in the log.
    TEST_P(ElfEntryRefusalTest, FailsWithReason)
    {
        const RefusalCase& c = GetParam();
        RunnerFolder folder;
        std::vector<std::string> args{"/entry", "VMwareTestElf"};
        args.insert(args.end(), c.params.begin(), c.params.end());
        const TestSupport::ProcessResult r = folder.Run(args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(1, r.exitCode) << r.out << r.err;
        ExpectInOrder(r, c.output);
        for (const std::string& text : c.absent)
            EXPECT_EQ(std::string::npos, r.out.find(text)) << "unexpected: " << text << "\n" << r.out;
    }

    INSTANTIATE_TEST_SUITE_P(
        Quick, ElfEntryRefusalTest,
        ::testing::Values(
            RefusalCase{"MissingProgramDetached",
                        {"true", "/no/such/program"},
                        {"Start, detached 'true', exe '/no/such/program', dir '/no/such', args ''",
                         "StartTestProc: false, 0", "Finished VMwareTestElf"},
                        {}},
            RefusalCase{"MissingProgramAttached",
                        {"false", "/no/such/program", "a"},
                        {"Start, detached 'false', exe '/no/such/program', dir '/no/such', args 'a'",
                         "StartTestProc: false, 0", "Finished VMwareTestElf"},
                        {"StartTestProc, code:"}},
            // The runner's folder holds no launcher.
            RefusalCase{"NoLauncherBesideTheProgram", {}, {"launcher', dir '", "StartTestProc: false, 0"}, {}},
            // A bare or relative name would be looked up in PATH or the current folder.
            RefusalCase{"RelativeProgramRefused",
                        {"false", "sh", "-c", "exit 0"},
                        {"Program refused, not an absolute path: 'sh'", "StartTestProc: false, 0"},
                        {"StartTestProc, code:"}},
            // Only the twelve bool texts choose the mode; nothing is started otherwise.
            RefusalCase{"WordYesIsNoBool",
                        {"yes", "/bin/true"},
                        {"bad detached flag: Can't cast", "value 'yes'", "Finished VMwareTestElf"},
                        {"Start, detached"}},
            RefusalCase{"LeadingSpaceIsNoBool",
                        {" true", "/bin/true"},
                        {"bad detached flag: Can't cast", "value ' true'", "Finished VMwareTestElf"},
                        {"Start, detached"}}),
        [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

    bool ProcessGone(int pid)
    {
        if (::kill(pid, 0) != 0) return errno == ESRCH;
        // Ended but not yet collected by whoever inherited it.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t paren = text.rfind(')');
        return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
    }

    // The 30 s wait cannot be shortened: this case carries the "slow" label. A program still
    // running when the wait ends is ended with the entry, which reports the failure.
    TEST(SlowElfEntryTest, AttachedProgramOutlivingTheWaitIsEnded)
    {
        RunnerFolder folder;
        const fs::path program = folder.Script("sleeper", "echo $$ > \"$0.pid\"; echo started; exec sleep 120\n");
        const TestSupport::ProcessResult r = folder.Run({"/entry", "VMwareTestElf", "false", program.string()}, 90000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(1, r.exitCode) << r.out << r.err;
        ExpectInOrder(r, {"RES: started", "StartTestProc: false, 0", "Finished VMwareTestElf"});
        EXPECT_EQ(std::string::npos, r.out.find("StartTestProc, code:")) << r.out;
        const std::vector<std::string> pid = Lines(program.string() + ".pid");
        ASSERT_EQ(1u, pid.size());
        EXPECT_TRUE(ProcessGone(std::stoi(pid[0]))) << "still running: " << pid[0];
    }
}
