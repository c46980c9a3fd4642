// The plug-in's process-launch developer entries, each run as its own program.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Support/Subprocess.h"
#include "Support/TempDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // The runner in a folder of its own, with the debug marker that allows "/entry".
    class RunnerFolder
    {
    public:
        RunnerFolder()
        {
            // Throws if the source is missing or the target already exists, so a bad setup fails
            // the test before anything is launched.
            fs::copy_file(ENTRY_RUNNER_PATH, Runner());
            // Opening the stream is what creates the file; the empty string adds nothing to it.
            fs::ofstream(m_dir.Path() / "debug.mode") << "";
            fs::ofstream(m_dir.Path() / "config.ini") << "LogToCout = true\n";
            fs::create_directories(m_dir.Path() / "data");
        }
        fs::path Runner() const { return m_dir.Path() / "PelloryEntryRunner"; }

        // Changes the environment of the test process itself, and the value stays set after the
        // call; the overwrite flag of 1 lets each new folder replace the previous one's path.
        TestSupport::ProcessResult Run(const std::vector<std::string>& args) const
        {
            ::setenv("XDG_DATA_HOME", (m_dir.Path() / "data").c_str(), 1);
            return TestSupport::RunProcess(Runner().string(), args);
        }

    private:
        // Built before the constructor body runs, which already needs its path.
        TestSupport::TempDir m_dir;
    };

    // Filled by position in the list below, so a new field or a changed order must be matched in
    // every entry.
    struct EntryCase
    {
        // Becomes the last part of the test's name, so it must be unique and hold only letters and
        // digits.
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        // Each text must occur somewhere in standard output; their order is not checked.
        std::vector<std::string> output;
        bool slow;
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in EntryCase's
    // namespace.
    void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

    class ProcExeEntriesTest : public ::testing::TestWithParam<EntryCase> {};

    TEST_P(ProcExeEntriesTest, ExitCodeAndConsole)
    {
        const EntryCase& c = GetParam();
        // The Part's waits (20 s, 15 s) cannot be shortened; those cases run on request.
        if (c.slow && std::getenv("SONOREL_SLOW_TESTS") == nullptr)
            GTEST_SKIP() << "waits 15-20 s; run with SONOREL_SLOW_TESTS=1";
        // Made after the skip check, so a skipped case copies nothing.
        RunnerFolder folder;
        const TestSupport::ProcessResult r = folder.Run(c.args);
        // Does not stop the test on a mismatch, so the texts are still checked.
        EXPECT_EQ(c.exitCode, r.exitCode) << r.out << r.err;
        for (const std::string& text : c.output)
            EXPECT_NE(std::string::npos, r.out.find(text)) << "missing: " << text << "\n" << r.out;
    }

    // Labels complete the names, as in
    // Entries/ProcExeEntriesTest.ExitCodeAndConsole/RelativePathRefused.
    INSTANTIATE_TEST_SUITE_P(
        Entries, ProcExeEntriesTest,
        ::testing::Values(
            EntryCase{"MissingProgramFails",
                      {"/entry", "VMwareTestProcExe", "/no/such/program"},
                      1,
                      {"FirstArg: /no/such/program", "Exit because path is incorrect: /no/such/program"},
                      false},
            // Only an absolute path names a program; "false" is a role, not a file.
            EntryCase{"RelativePathRefused",
                      {"/entry", "VMwareTestProcExe", "bin/sh"},
                      1,
                      {"Exit because path is incorrect: bin/sh"},
                      false},
            EntryCase{"GivenProgramHeld20s",
                      {"/entry", "VMwareTestProcExe", "/bin/true"},
                      0,
                      {"Started child process", "Exit by timeout"},
                      true},
            EntryCase{"ZombieChildrenReapedBeforeReturn",
                      {"/entry", "TestProcExeZombie"},
                      0,
                      {"ended with code 0, reaped"},
                      true}),
        [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.label); });
}
