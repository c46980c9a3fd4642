#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppPaths.h"
#include "WinEmu/UserDataPath.h"
#include "Support/TempDir.h"
#include "Support/ProgramName.h"
#include "Utils/ExeName.h"

namespace fs = boost::filesystem;
using AppUtils::AppPaths;
using AppUtils::TarselAppMode;

namespace
{
    // Folders that cannot be made are reported to the debug log, which is named after the
    // program.
    ::testing::Environment* const g_exeNameEnvironment =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(false));

    // The user data folder of the process points into a sandbox: XDG_DATA_HOME for an ordinary
    // account, the temporary folder when the tests run as root (the LocalSystem rule).
    class AppPathsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_user = m_dir.Path() / "user";
            fs::create_directories(m_user);
            Save("XDG_DATA_HOME", m_oldXdg);
            Save("TMPDIR", m_oldTmp);
            ::setenv("XDG_DATA_HOME", m_user.c_str(), 1);
            ::setenv("TMPDIR", m_user.c_str(), 1);
        }
        void TearDown() override
        {
            Restore("XDG_DATA_HOME", m_oldXdg);
            Restore("TMPDIR", m_oldTmp);
        }

        static void Save(const char* name, std::unique_ptr<std::string>& keep)
        {
            if (const char* v = std::getenv(name)) keep = std::make_unique<std::string>(v);
        }
        static void Restore(const char* name, const std::unique_ptr<std::string>& keep)
        {
            if (keep)
                ::setenv(name, keep->c_str(), 1);
            else
                ::unsetenv(name);
        }

        TestSupport::TempDir m_dir;
        fs::path m_user;
        std::unique_ptr<std::string> m_oldXdg;
        std::unique_ptr<std::string> m_oldTmp;
    };
}

TEST_F(AppPathsTest, UserDataFolderFollowsAccount)
{
    // Both variables name the sandbox, so either branch lands there; the data folder of an
    // ordinary account is XDG_DATA_HOME itself.
    EXPECT_EQ(m_user.wstring(), Platform::GetUserDataPath());
    ::unsetenv("TMPDIR");
    if (::geteuid() == 0)
        EXPECT_NE(m_user.wstring(), Platform::GetUserDataPath()) << "root gets the temporary folder";
    else
        EXPECT_EQ(m_user.wstring(), Platform::GetUserDataPath());
}

TEST_F(AppPathsTest, FolderTreeOfNames)
{
    struct Case
    {
        std::wstring company, app, data;
        fs::path expectedBase;  // below the user folder
        std::wstring expectedDataName;
    };
    const Case cases[] = {
        {L"Acme", L"Alpha", L"Alpha", "Acme/Alpha", L"Alpha"},
        {L"Acme", L"Alpha", L"Beta", "Acme/Alpha/Beta", L"Beta"},
        {L"My-Co.", L"My-App 2.0", L"My-App 2.0", "MyCo/MyApp 20", L"MyApp 20"},
        {L"!!!", L"Alpha", L"Alpha", "Alpha", L"Alpha"},
    };
    for (const auto& c : cases)
    {
        AppPaths p(c.company, c.app, c.data, TarselAppMode::Softphone, L"");
        EXPECT_EQ(m_user / c.expectedBase, p.BasePath());
        EXPECT_EQ(c.expectedDataName, p.AppDataName());
        EXPECT_TRUE(fs::is_directory(p.BasePath())) << p.BasePath();
        EXPECT_EQ(p.BasePath(), p.DataPath());
        EXPECT_EQ(p.BasePath() / "CrashReports", p.BaseReportPath());
        EXPECT_EQ(p.BaseReportPath(), p.ReportPath());
    }
}

TEST_F(AppPathsTest, ModeFoldersAndReports)
{
    AppPaths vmware(L"", L"Sonorel", L"Sonorel", TarselAppMode::VdiModule, L"VMware");
    const fs::path base = m_user / "Sonorel";
    EXPECT_EQ(base / "CvSpVdiModule" / "VMware", vmware.DataPath());
    EXPECT_TRUE(fs::is_directory(vmware.DataPath()));
    EXPECT_EQ(base / "CvSpVdiModule" / "VMware" / "CrashReports", vmware.VdiReportPath());
    EXPECT_EQ(vmware.VdiReportPath(), vmware.ReportPath());

    AppPaths plain(L"", L"Sonorel", L"Sonorel", TarselAppMode::VdiModule, L"");
    EXPECT_EQ(base / "CvSpVdiModule", plain.DataPath());
    EXPECT_EQ(base / "CvSpVdiModule" / "CrashReports", plain.VdiReportPath());

    AppPaths quellix(L"", L"Sonorel", L"Sonorel", TarselAppMode::VdiModuleQuellix, L"Citrix");
    EXPECT_EQ(base / "CvAppVdiModule" / "Citrix", quellix.DataPath());
    EXPECT_TRUE(fs::is_directory(quellix.DataPath()));
    EXPECT_EQ(base / "CvAppVdiModule" / "Citrix" / "CrashReports", quellix.VdiQuellixReportPath());
    EXPECT_EQ(quellix.VdiQuellixReportPath(), quellix.ReportPath());

    AppPaths bridge(L"", L"Sonorel", L"Sonorel", TarselAppMode::Bridge, L"Mapi64");
    EXPECT_EQ(base / "Bridge" / "Mapi64", bridge.DataPath());
    EXPECT_TRUE(fs::is_directory(bridge.DataPath()));
    EXPECT_EQ(base / "Bridge" / "Mapi64" / "CrashReports", bridge.ReportPath());

    const std::wstring d = vmware.Describe();
    EXPECT_NE(std::wstring::npos, d.find(L"mode: VdiModule\n")) << d;
    EXPECT_NE(std::wstring::npos, d.find(L"reportPath: " + (vmware.DataPath() / "CrashReports").wstring() + L"\n"));
}

TEST_F(AppPathsTest, ExplicitBaseFolder)
{
    const fs::path explicitBase = m_dir.Path() / "elsewhere" / "Phone";
    AppPaths p(L"Acme", L"Alpha", L":" + explicitBase.wstring(), TarselAppMode::Softphone, L"");
    EXPECT_EQ(explicitBase, p.BasePath());
    EXPECT_EQ(L"Phone", p.AppDataName());
    EXPECT_TRUE(fs::is_directory(explicitBase));
    // The company and application folders are made on the way all the same.
    EXPECT_TRUE(fs::is_directory(m_user / "Acme" / "Alpha"));
}

TEST_F(AppPathsTest, CreationFailures)
{
    // A plain file where a folder should be counts as existing.
    std::ofstream((m_user / "Acme").string()) << "x";
    EXPECT_NO_THROW(AppPaths(L"Acme", L"", L"", TarselAppMode::Softphone, L""));

    // Below that file nothing can be made: fatal for Softphone, tolerated in a VDI mode.
    try
    {
        AppPaths(L"Acme", L"Alpha", L"Alpha", TarselAppMode::Softphone, L"");
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Unable to create path \"\""));
    }
    EXPECT_NO_THROW(AppPaths(L"Acme", L"Alpha", L"Alpha", TarselAppMode::VdiModule, L"VMware"));

    EXPECT_THROW(AppUtils::CreatePath(fs::path(), false), std::runtime_error);
    EXPECT_EQ("Path is empty.", AppUtils::TryCreateDirectories(fs::path()));
}

TEST_F(AppPathsTest, InvalidMode)
{
    AppPaths p(L"", L"X", L"X", static_cast<TarselAppMode>(7), L"");
    try
    {
        p.DataPath();
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Incorrect running mode.", e.what());
    }
    EXPECT_DEATH(AppUtils::ToString(static_cast<TarselAppMode>(7)), "AppExit, reason: bad value @ .*TarselAppMode");
}

TEST_F(AppPathsTest, FoldersAreOursAlone)
{
    const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & 0777; };
    AppPaths p(L"", L"Sonorel", L"Sonorel", TarselAppMode::VdiModule, L"VMware");
    // Made for this user alone, whatever the process's mask.
    for (const fs::path& f : {m_user / "Sonorel", m_user / "Sonorel" / "CvSpVdiModule", p.DataPath()})
        EXPECT_EQ(0700, modeOf(f)) << f;

    const fs::path ringtones = p.DataPath() / "download" / "ringtons";
    EXPECT_EQ("", p.MakePrivate(ringtones));
    EXPECT_EQ(0700, modeOf(ringtones));
    EXPECT_EQ("", p.MakePrivate(p.DataPath()));
    EXPECT_EQ("", p.MakePrivate(m_user));
    // Outside the user data folder (a log folder the configuration names): made, taken as given.
    EXPECT_EQ("", p.MakePrivate(m_dir.Path() / "logs" / "engine"));
    EXPECT_TRUE(fs::is_directory(m_dir.Path() / "logs" / "engine"));

    // A link planted on the way is not followed, and nothing is made through it.
    fs::create_directories(m_dir.Path() / "elsewhere");
    fs::create_directory_symlink(m_dir.Path() / "elsewhere", p.DataPath() / "DebugCalls");
    EXPECT_THAT(p.MakePrivate(p.DataPath() / "DebugCalls" / "x"), ::testing::HasSubstr("is a link"));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "elsewhere" / "x"));
}

TEST_F(AppPathsTest, AnotherUsersDataFolderIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    // Made first by somebody else, as anybody can in the temporary folder.
    const fs::path theirs = m_user / "Sonorel" / "CvSpVdiModule";
    fs::create_directories(theirs / "VMware");
    for (const fs::path& f : {theirs, theirs / "VMware"}) ASSERT_EQ(0, ::chown(f.c_str(), 65534, 65534));
    AppPaths p(L"", L"Sonorel", L"Sonorel", TarselAppMode::VdiModule, L"VMware");
    EXPECT_THAT(p.MakePrivate(p.DataPath() / "download"), ::testing::HasSubstr("belongs to user 65534"));
    EXPECT_FALSE(fs::exists(p.DataPath() / "download"));
}
