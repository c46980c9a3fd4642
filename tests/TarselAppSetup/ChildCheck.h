#pragma once

// Set-up and log set-up run once per process, so their tests run in a fresh child process
// (a death test of the re-executing style) that collects its failures and reports them on
// the standard error stream.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "Utils/ExeName.h"
#include "Support/ProgramName.h"

namespace TestSupport
{
    class ChildCheck
    {
    public:
        void Expect(bool ok, const std::string& what)
        {
            if (!ok) m_errors += "CHECK FAILED: " + what + "\n";
        }
        [[noreturn]] void Finish()
        {
            // The start-up log file of this child, unless a log set-up has removed it already.
            const CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
            if (const auto* d = dirs.Find(CvLogV2::c_defaultTmpFileId))
            {
                if (auto* dev = dynamic_cast<CvLogV2::LogFileOutputBase*>(d->device.get()))
                {
                    boost::system::error_code ec;
                    boost::filesystem::remove(boost::filesystem::path(dev->FilePath()), ec);
                }
            }
            std::fputs(m_errors.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(m_errors.empty() ? 0 : 1);
        }

    private:
        std::string m_errors;
    };

    // The data folder of the child: a fresh folder named in XDG_DATA_HOME and, for root,
    // TMPDIR (root counts as the system account and gets the temporary folder).
    inline boost::filesystem::path ChildSandbox()
    {
        const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                            boost::filesystem::unique_path("sonorel-setup-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir / "user");
        boost::filesystem::create_directories(dir / "app");
        ::setenv("XDG_DATA_HOME", (dir / "user").c_str(), 1);
        ::setenv("TMPDIR", (dir / "user").c_str(), 1);
        return dir;
    }

    inline std::string ReadAll(const boost::filesystem::path& p)
    {
        std::ifstream f(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    inline void WriteAll(const boost::filesystem::path& p, const std::string& text)
    {
        std::ofstream(p.string(), std::ios::binary) << text;
    }
}

// Runs `body` (which ends with check.Finish()) in a fresh child; the child's failures show in
// the test's message.
#define EXPECT_CHILD_PASSES(body)                                                                  \
    do                                                                                             \
    {                                                                                              \
        const std::string previousStyle = GTEST_FLAG_GET(death_test_style);                        \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(body, ::testing::ExitedWithCode(0), "");                                       \
        GTEST_FLAG_SET(death_test_style, previousStyle);                                           \
    } while (0)
