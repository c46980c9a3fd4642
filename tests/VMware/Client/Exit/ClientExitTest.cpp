// A client that ends its process (or unloads the plug-in) without the terminate event, right
// after an echo session: the plug-in's threads are still running when the process's static
// objects go, and the process must still end cleanly (exit code 0, no sanitizer report).

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Support/PlaceFile.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // One way for the host program to end: mode is handed to it as its first argument, label only
    // names the test and its failure output.
    struct ExitCase
    {
        const char* label;
        const char* mode;
    };

    // GoogleTest finds this by argument-dependent lookup; without it a case would be printed as
    // raw bytes, pointer values included.
    void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

    class ClientExitTest : public ::testing::TestWithParam<ExitCase> {};

    TEST_P(ClientExitTest, EndsCleanlyWithoutTerminate)
    {
        const ExitCase& c = GetParam();
        TestSupport::TempDir dir(fs::path(PELLORY_PATH).parent_path());
        fs::create_directories(dir.Path() / "plugin");
        fs::create_directories(dir.Path() / "data");
        const fs::path library = dir.Path() / "plugin" / "libPellory.so";
        TestSupport::PlaceFile(PELLORY_PATH, library);
        // The stream is a temporary that closes at the end of this statement, so the settings are
        // on disk before the host process starts.
        fs::ofstream(dir.Path() / "plugin" / "config.ini")
            << "LogToCout = true\nVMwareClientEntryPoint = VMwareEchoTest\n";

        const TestSupport::ProcessResult r = TestSupport::RunProcess(
            CLIENT_EXIT_HOST_PATH, {c.mode, library.string(), (dir.Path() / "data").string()});
        // Checked apart from the exit code, so that a process that hangs at its end can be told
        // from one that ends badly.
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("[host] returning from main without terminate")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Entry: VMwareEchoTest")) << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find("The client's thread that started the plug-in ends without the terminate event"))
            << r.out;
        // The undefined-behaviour sanitizer by default reports a runtime error and carries on, so
        // the exit code can still be 0; the error stream has to be searched as well.
        for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"})
            EXPECT_EQ(std::string::npos, r.err.find(report)) << r.err;
    }

    INSTANTIATE_TEST_SUITE_P(Exits, ClientExitTest,
                             ::testing::Values(ExitCase{"ReturnFromMain", "exit"},
                                               ExitCase{"UnloadThenReturn", "unload"},
                                               ExitCase{"ReturnWithEchoesInFlight", "in-flight"}),
                             [](const ::testing::TestParamInfo<ExitCase>& info) {
                                 return std::string(info.param.label);
                             });
}
