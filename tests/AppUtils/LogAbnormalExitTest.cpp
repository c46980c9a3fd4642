// The record of the last abnormal exit beside the program, kept only in developer mode.
//
// The record depends on the program's path and the developer marker beside it, both read once
// per process, so each exit runs in a fresh process: this test program, linked into a folder
// of its own, runs only the hidden child case below.
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/LogAbnormalExit.h"
#include "Platform/Abort.h"
#include "Support/PlaceFile.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

using ::testing::HasSubstr;

namespace
{
    namespace fs = boost::filesystem;

    const char* const c_descriptionFile = "description.txt";

    std::string ReadAll(const fs::path& p)
    {
        std::ifstream in(p.string(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // A folder standing for the plug-in's: this program in it, with or without the marker.
    class ModuleFolder
    {
    public:
        explicit ModuleFolder(bool debugMarker)
        {
            const fs::path self = fs::read_symlink("/proc/self/exe");
            m_exe = m_dir.Path() / self.filename();
            TestSupport::PlaceFile(self, m_exe);
            if (debugMarker) std::ofstream((m_dir.Path() / "debug.mode").string()) << "";
        }

        // Runs the child case, which ends the process abnormally with the description.
        TestSupport::ProcessResult ExitAbnormally(const std::string& description) const
        {
            std::ofstream((m_dir.Path() / c_descriptionFile).string(), std::ios::binary) << description;
            return TestSupport::RunProcess(m_exe.string(), {"--gtest_also_run_disabled_tests",
                                                             "--gtest_filter=DISABLED_LogAbnormalExitChild.*"});
        }

        fs::path Record() const { return m_dir.Path() / "module_last_abnormal_exit.txt"; }

    private:
        TestSupport::TempDir m_dir{fs::read_symlink("/proc/self/exe").parent_path()};
        fs::path m_exe;
    };

    const std::string c_bom = "\xEF\xBB\xBF";
    const std::string c_time = "[0-9]{1,2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ";
}

// Run only by the tests below, in a copy of this program.
TEST(DISABLED_LogAbnormalExitChild, ArmAndAbort)
{
    const fs::path folder = fs::path(Utils::ExeName::Instance().Path()).parent_path();
    const std::wstring description = Utils::Utf8ToUnicode(ReadAll(folder / c_descriptionFile));
    new AppUtils::LogAbnormalExit(L"module_last_abnormal_exit.txt");
    Platform::Abort(description, L"", nullptr);
}

TEST(LogAbnormalExit, WithoutTheMarkerNothingIsRecorded)
{
    ModuleFolder folder(false);
    const TestSupport::ProcessResult r = folder.ExitAbnormally("first failure");
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(r.err, HasSubstr("\nfirst failure\n"));
    EXPECT_FALSE(fs::exists(folder.Record()));
}

TEST(LogAbnormalExit, OnlyTheLastExitIsKept)
{
    ModuleFolder folder(true);
    TestSupport::ProcessResult r = folder.ExitAbnormally("first failure");
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(ReadAll(folder.Record()), ::testing::MatchesRegex(c_bom + c_time + "first failure\n"));

    r = folder.ExitAbnormally("second failure \xC3\xA9");
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(r.err, HasSubstr("\nsecond failure"));
    // The file existed, so it gets no new byte-order mark.
    EXPECT_THAT(ReadAll(folder.Record()), ::testing::MatchesRegex(c_time + "second failure \xC3\xA9\n"));
}

TEST(LogAbnormalExit, WriteFailureIsToldOnStderrAndTheExitGoesOn)
{
    ModuleFolder folder(true);
    // A folder in the record's place cannot be opened as a file.
    fs::create_directory(folder.Record());
    const TestSupport::ProcessResult r = folder.ExitAbnormally("the failure");
    EXPECT_EQ(r.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(r.err, HasSubstr("\nLogAbnormalExit: exception "));
    EXPECT_THAT(r.err, HasSubstr("Can't open file"));
    EXPECT_THAT(r.err, HasSubstr("\nthe failure\n"));
}
