#pragma once

// The plug-in's entry runner in a folder of its own, with the debug marker that allows
// "/entry" and a config.ini that logs to the console, so that a test reads the entries' log
// lines from the runner's output.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Support/PlaceFile.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"

namespace EntryTests
{
    namespace fs = boost::filesystem;

    class RunnerFolder
    {
    public:
        RunnerFolder()
        {
            TestSupport::PlaceFile(ENTRY_RUNNER_PATH, Runner());
            fs::ofstream(Dir() / "debug.mode") << "";
            fs::ofstream(Dir() / "config.ini") << "LogToCout = true\n";
            fs::create_directories(Dir() / "data");
        }

        const fs::path& Dir() const { return m_dir.Path(); }
        fs::path Runner() const { return Dir() / "PelloryEntryRunner"; }

        // An executable shell script in the folder.
        fs::path Script(const std::string& name, const std::string& body) const
        {
            const fs::path p = Dir() / name;
            fs::ofstream(p) << "#!/bin/sh\n" << body;
            fs::permissions(p, fs::owner_all | fs::group_read | fs::group_exe);
            return p;
        }

        TestSupport::ProcessResult Run(const std::vector<std::string>& args,
                                       int timeoutMs = TestSupport::c_processWaitMs) const
        {
            // The entries' data folders go below the test's folder, not the user's.
            ::setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1);
            return TestSupport::RunProcess(Runner().string(), args, {}, {}, timeoutMs);
        }

    private:
        TestSupport::TempDir m_dir{fs::path(ENTRY_RUNNER_PATH).parent_path()};
    };

    // Each text must appear in the output, in this order.
    inline std::string MissingInOrder(const std::string& out, const std::vector<std::string>& texts)
    {
        std::size_t from = 0;
        for (const std::string& t : texts)
        {
            const std::size_t at = out.find(t, from);
            if (at == std::string::npos) return t;
            from = at + t.size();
        }
        return {};
    }
}
