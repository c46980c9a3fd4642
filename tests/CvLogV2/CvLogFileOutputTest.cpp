/*
 * Checks plain log files on a real file system: how CreateLogFileOutput picks a name, what bytes a
 * device writes, and what happens when the file or folder cannot be used. A folder leads to a
 * generated name and a file name gets the process id added; if the candidate is taken, a numbered
 * one is tried. Failures while writing disable the device, whereas failures while creating it
 * raise an exception.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "ESS/Exceptions.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "Support/TempDir.h"

using namespace CvLogV2;
using namespace CvLogTest;
namespace fs = boost::filesystem;

TEST(CvLogFileOutput, NameBomAndLines)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo a = CreateLogFileOutput(dir.Path().wstring());
    LogFileOutputInfo b = CreateLogFileOutput(dir.Path().wstring());
    std::string nameA = fs::path(a.m_fileName).filename().string();
    std::string nameB = fs::path(b.m_fileName).filename().string();
    std::string pid = std::to_string(::getpid());
    EXPECT_TRUE(std::regex_match(nameA, std::regex("log_\\d{6}_\\d{6}_pid" + pid + "\\.log"))) << nameA;
    // Same second or not: never the same file.
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(a.m_device->Info(), a.m_fileName);

    a.m_device->Write(L"one\ntwo \u00E4");
    a.m_device->Write(L"three");
    // Read while the device is still open, so records must reach the file without waiting for it
    // to close. Unlike in the encrypted log, a line break inside a record also becomes CR LF.
    EXPECT_EQ(ReadFile(fs::path(a.m_fileName).string()), "\xEF\xBB\xBFone\r\ntwo \xC3\xA4\r\nthree\r\n");

    struct stat st{};
    ASSERT_EQ(::stat(fs::path(a.m_fileName).c_str(), &st), 0);
    // The log is readable and writable for its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CvLogFileOutput, ClashTakesNextCandidate)
{
    TestSupport::TempDir dir;
    // A given name keeps its extension and gets "_pid<n>" after it.
    std::string pidName = "app.log_pid" + std::to_string(::getpid());
    LogFileOutputInfo a = CreateLogFileOutput((dir.Path() / "app.log").wstring());
    EXPECT_EQ(fs::path(a.m_fileName).filename().string(), pidName);
    // The first file still exists, so the same request moves on to the name with "(1)".
    LogFileOutputInfo b = CreateLogFileOutput((dir.Path() / "app.log").wstring());
    EXPECT_EQ(fs::path(b.m_fileName).filename().string(), pidName + "(1)");
}

TEST(CvLogFileOutput, LinksAreNotFollowed)
{
    TestSupport::TempDir dir;
    std::string pidName = "app.log_pid" + std::to_string(::getpid());
    fs::path victim = dir.Path() / "victim.txt";
    {
        std::ofstream(victim.string()) << "keep";
    }
    // The link occupies the first candidate name. Opening it would write into victim.txt, so the
    // name has to count as taken and the record must land in the "(1)" file.
    fs::create_symlink(victim, dir.Path() / pidName);
    LogFileOutputInfo a = CreateLogFileOutput((dir.Path() / "app.log").wstring());
    a.m_device->Write(L"record");
    EXPECT_EQ(ReadFile(victim.string()), "keep");
    EXPECT_EQ(fs::path(a.m_fileName).filename().string(), pidName + "(1)");
}

TEST(CvLogFileOutput, RelativeFolderBesideExecutable)
{
    // A relative folder is resolved against the directory of the executable, not the current
    // directory. It therefore lies outside any TempDir and the test removes it itself.
    fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    std::string rel = "cvlog-rel-" + std::to_string(::getpid());
    LogFileOutputInfo a = CreateLogFileOutput(std::wstring(rel.begin(), rel.end()));
    EXPECT_EQ(fs::path(a.m_fileName).parent_path(), exeDir / rel);
    a.m_device.reset();
    fs::remove_all(exeDir / rel);
}

TEST(CvLogFileOutput, FailedWriteStopsWithOneMessage)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo a = CreateLogFileOutput(dir.Path().wstring());
    auto* dev = dynamic_cast<LogFileOutputBase*>(a.m_device.get());
    ASSERT_NE(dev, nullptr);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Writes to /dev/full fail with "no space left". Putting it on the device's own descriptor
    // number makes the next write fail without the device noticing the exchange.
    ASSERT_GE(::dup2(full, dev->NativeHandle()), 0);
    ::close(full);

    testing::internal::CaptureStderr();
    dev->Write(L"lost");
    dev->Write(L"lost too");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(dev->Enabled());
    EXPECT_EQ(err.find("There is not enough disk space. Logging will be stopped."), 0u) << err;
    // Searches again from one character past the first hit; the second write must add no message,
    // since the device is already disabled.
    EXPECT_EQ(err.find("Logging will be stopped.", err.find("Logging will be stopped.") + 1), std::string::npos)
        << "one message only";
}

TEST(CvLogFileOutput, UnusableFolderRaises)
{
    TestSupport::TempDir dir;
    // A plain file cannot have a subfolder, so creating "sub" below it fails even for a privileged
    // user.
    fs::path file = dir.Path() / "plainfile";
    {
        std::ofstream(file.string()) << "x";
    }
    testing::internal::CaptureStderr();
    EXPECT_THROW(CreateLogFileOutput((file / "sub").wstring()), ESS::Exception);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot write to log. Logging will be stopped."), std::string::npos) << err;
}
