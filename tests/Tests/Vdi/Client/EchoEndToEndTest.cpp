// The echo mode of the built plug-in, driven through the test host in a process of its own.

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include "Support/PlaceFile.h"
#include "Support/Subprocess.h"

namespace
{
    namespace fs = boost::filesystem;

    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> res;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) res.push_back(line);
        return res;
    }

    bool HasLine(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
}

TEST(EchoEndToEnd, CountersComeBackIdenticalWithProgressLines)
{
    // Beside the built library (same file system: a hard link instead of a 200 MB copy), with
    // only the entry choice in its config.ini.
    const fs::path root = fs::path(PELLORY_PATH).parent_path() / fs::unique_path("echo-e2e-%%%%-%%%%");
    fs::create_directories(root / "plugin");
    fs::create_directories(root / "data");
    const fs::path library = root / "plugin" / "libPellory.so";
    TestSupport::PlaceFile(PELLORY_PATH, library);
    fs::ofstream(root / "plugin" / "config.ini") << "VMwareClientEntryPoint=VMwareEchoTest\n";

    const unsigned seed = std::random_device{}();
    const TestSupport::ProcessResult r =
        TestSupport::RunProcess(PELLORY_ECHO_RUN_PATH, {library.string(), (root / "data").string(), std::to_string(seed)});
    boost::system::error_code ec;
    fs::remove_all(root, ec);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    for (const char* line : {"EchoServer starting.", "OnConnected: true", "Packet received, percent: 100",
                             "==========================="})
        EXPECT_TRUE(HasLine(lines, line)) << "missing: " << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("Test failed"), std::string::npos) << r.out;
    // The host's own narrow output after the plug-in's console lines is not lost.
    EXPECT_NE(r.out.find("[echo] identical: 40000 bytes"), std::string::npos) << r.out;
}
