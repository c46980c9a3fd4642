#include <unistd.h>

#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfig.h"
#include "CrashReporter/CrHook.h"
#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/PathsByType.h"
#include "ChildCheck.h"

namespace fs = boost::filesystem;
using AppUtils::TarselAppMode;
using namespace TarselAppSetup;

namespace
{
    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(false));

    class CaptureDevice : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override { m_text += text + L"\n"; }
        std::wstring m_text;
    };

    AppSetupParams Params(const fs::path& sandbox, TarselAppMode mode, VdiMode kind)
    {
        return AppSetupParams((sandbox / "app" / "config.ini").wstring(), L"", L"", mode, kind, sandbox / "app");
    }

    // The start of the engine (kind from its first argument) or of the plug-in (VMware, with
    // a configuration that must not stop the host): the folders of the kind are made.
    void SetUpAndCheck(TarselAppMode mode, const std::string& kindName, const std::string& config,
                       AppUtils::AppConfigErrorMode errorMode, const fs::path& expectedData)
    {
        TestSupport::ChildCheck check;
        const fs::path sandbox = TestSupport::ChildSandbox();
        TestSupport::WriteAll(sandbox / "app" / "config.ini", config);
        VdiMode kind;
        kind.FromString(kindName, true);
        const AppSetup& setup = AppSetupInstanceSet(Params(sandbox, mode, kind), errorMode);
        const fs::path user = sandbox / "user";
        check.Expect(&setup == &AppSetupInstance(), "instance");
        check.Expect(setup.Paths().DataPath() == user / expectedData, "data path " + setup.Paths().DataPath().string());
        check.Expect(fs::is_directory(user / expectedData), "data folder made");
        check.Expect(AppUtils::AppConfigInstanceInitialized(), "settings record");

        const CrashReporter::AppBuildInfo info = CrashReporter::GetAppBuildInfo();
        check.Expect(info.fullVersion == AppUtils::AppBuildInfo().FullVersion(), "crash reporter version");
        check.Expect(fs::path(info.baseReportPath) == user / "CrashReports", "crash reporter base folder");
        fs::remove_all(sandbox);
        check.Finish();
    }
}

TEST(AppSetupTest, EngineSetUpMakesFoldersOfItsKind)
{
    EXPECT_CHILD_PASSES(SetUpAndCheck(TarselAppMode::VdiModule, "VMware", "", AppUtils::AppConfigErrorMode::Raise,
                                      fs::path("CvSpVdiModule") / "VMware"));
    EXPECT_CHILD_PASSES(SetUpAndCheck(TarselAppMode::VdiModule, "Citrix", "MaxLogsFiles = 3\r\n",
                                      AppUtils::AppConfigErrorMode::Raise, fs::path("CvSpVdiModule") / "Citrix"));
    EXPECT_CHILD_PASSES(SetUpAndCheck(TarselAppMode::VdiModule, "NonActive", "", AppUtils::AppConfigErrorMode::Raise,
                                      fs::path("CvSpVdiModule")));
    EXPECT_CHILD_PASSES(SetUpAndCheck(TarselAppMode::VdiModuleQuellix, "VMware", "", AppUtils::AppConfigErrorMode::Raise,
                                      fs::path("CvAppVdiModule") / "VMware"));
}

TEST(AppSetupTest, PluginSetUpSurvivesABadConfiguration)
{
    EXPECT_CHILD_PASSES(SetUpAndCheck(TarselAppMode::VdiModule, "VMware", "MaxLogsFiles = abc\r\n[Section]\r\n",
                                      AppUtils::AppConfigErrorMode::LogAndUseDefaults,
                                      fs::path("CvSpVdiModule") / "VMware"));
}

TEST(AppSetupTest, OncePerProcess)
{
    EXPECT_ESS_ASSERT(AppSetupInstance(), "g_pAppSetup");
    EXPECT_ESS_ASSERT(
        {
            const fs::path sandbox = TestSupport::ChildSandbox();
            AppSetupInstanceSet(Params(sandbox, TarselAppMode::VdiModule, VdiMode::VMware));
            fs::remove_all(sandbox);  // the second call ends the process before touching files
            AppSetupInstanceSet(Params(sandbox, TarselAppMode::VdiModule, VdiMode::VMware));
        },
        "!g_pAppSetup");
}

TEST(AppSetupTest, ParameterChecks)
{
    const AppSetupParams vdi(L"config.ini", L"", L"", TarselAppMode::VdiModule, VdiMode::Citrix, "/opt/app");
    EXPECT_TRUE(vdi.IsVdi());
    EXPECT_EQ(VdiMode(VdiMode::Citrix), vdi.GetVdiMode());
    EXPECT_TRUE(vdi.m_appDataName.empty());
    EXPECT_FALSE(vdi.m_bridgeType);

    EXPECT_ESS_ASSERT(AppSetupParams(L"config.ini", L"", L"", TarselAppMode::Softphone, VdiMode::VMware, "/opt"),
                      "IsVdi()");
    EXPECT_ESS_ASSERT(vdi.GetBridgeType(), "m_appMode == TarselAppMode::Bridge");
    AppSetupParams broken = vdi;
    broken.m_bridgeType = BridgeType(BridgeType::Mapi32);
    EXPECT_ESS_FATAL(broken.AssertInvalidState(), "( m_appMode == TarselAppMode::Softphone && !m_bridgeType && !m_vdiMode )");

    EXPECT_EQ(L"Mapi64", BridgePaths::GetBridgeRelativePathByType(BridgeType::Mapi64));
    EXPECT_EQ(L"VMware", VdiPaths::GetVdiRelativePathByType(VdiMode::VMware));
    EXPECT_ESS_ASSERT(BridgePaths::GetBridgeRelativePathByType(BridgeType::None), "t != BridgeType::None");
    EXPECT_ESS_ASSERT(VdiPaths::GetVdiRelativePathByType(VdiMode::NonActive), "t != VdiMode::NonActive");
}

TEST(AppSetupTest, LogLimitsFromOptions)
{
    struct Case
    {
        const char* config;
        std::int32_t files, sizeMb, minDisk;
    };
    const Case cases[] = {
        {"", 20, 750, 0},
        {"MaxLogsFiles = 0\r\nMaxLogsSizeMb = -5\r\n", 20, 750, 0},
        {"MaxLogsFiles = 3\r\n", 3, 750, 0},
        {"MaxLogsSizeMb = 10\r\nMinDiskSpaceToLogMb = 100\r\n", 20, 10, 100},
    };
    for (const auto& c : cases)
    {
        TestSupport::TempDir dir;
        TestSupport::WriteAll(dir.Path() / "config.ini", c.config);
        AppUtils::AppConfigParams p;
        p.m_configFile = (dir.Path() / "config.ini").wstring();
        p.m_appDir = dir.Path();
        const AppUtils::AppConfig cfg(p);
        const LogLimits l = ComputeLogLimits(cfg);
        EXPECT_EQ(c.files, l.MaxLogsFiles) << c.config;
        EXPECT_EQ(c.sizeMb, l.MaxLogsSizeMb) << c.config;
        EXPECT_EQ(c.minDisk, l.MinDiskSpaceToLogMb) << c.config;
    }
}

TEST(AppSetupTest, ResourceRootsFromOption)
{
    const auto roots = ResourceRoots(" qrc:///brand ; file:///opt/res;res ;/abs/dir", "/opt/app");
    ASSERT_EQ(4u, roots.size());
    EXPECT_EQ(fs::path(":/brand"), roots[0]);
    EXPECT_EQ(fs::path("/opt/res"), roots[1]);
    EXPECT_EQ(fs::path("/opt/app/res"), roots[2]);
    EXPECT_EQ(fs::path("/abs/dir"), roots[3]);
    EXPECT_EQ(fs::path("/x") / AppUtils::AppBuildInfo().FullVersion(), VersionedPath("/x"));
}

namespace
{
    void CrashHookCheck(const std::string& config, TarselAppMode mode)
    {
        TestSupport::ChildCheck check;
        const fs::path sandbox = TestSupport::ChildSandbox();
        TestSupport::WriteAll(sandbox / "app" / "config.ini", config);
        auto device = std::make_shared<CaptureDevice>();
        CvLogV2::GetLogRoot().ChangeDirections(
            [&](CvLogV2::LogDirections& dirs) { dirs.Add("capture", CvLogV2::CreateQuickFormatter(), device); });
        const AppSetup& setup = AppSetupInstanceSet(Params(sandbox, mode, VdiMode::VMware));
        InstallCrashHook();
        InstallCrashHook();
        const std::wstring& log = device->m_text;
        if (config.find("false") != std::string::npos)
        {
            check.Expect(!CrashReporter::IsHookInstalled(), "no hook");
            const std::wstring line = L"InstallCrashHook: crash hook is disabled by config";
            const auto first = log.find(line);
            check.Expect(first != std::wstring::npos, "disabled line");
        }
        else
        {
            check.Expect(CrashReporter::IsHookInstalled(), "hook installed");
            check.Expect(log.find(L"InstallCrashHook: installed") != std::wstring::npos, "installed line");
            check.Expect(log.find(L"InstallCrashHook: crash hook is already setup") != std::wstring::npos,
                         "already line");
            const fs::path report = mode == TarselAppMode::VdiModuleQuellix ? setup.Paths().VdiQuellixReportPath()
                                                                            : setup.Paths().VdiReportPath();
            check.Expect(report.string().find("CrashReports") != std::string::npos, "report folder");
        }
        fs::remove_all(sandbox);
        check.Finish();
    }
}

namespace
{
    // A data folder another user made first takes no crash reports: the hook goes without a
    // folder and says why.
    void CrashHookForeignFolder()
    {
        TestSupport::ChildCheck check;
        const fs::path sandbox = TestSupport::ChildSandbox();
        TestSupport::WriteAll(sandbox / "app" / "config.ini", "");
        const fs::path theirs = sandbox / "user" / "CvSpVdiModule";
        fs::create_directories(theirs / "VMware");
        for (const fs::path& f : {theirs, theirs / "VMware"})
            check.Expect(::chown(f.c_str(), 65534, 65534) == 0, "chown " + f.string());
        auto device = std::make_shared<CaptureDevice>();
        CvLogV2::GetLogRoot().ChangeDirections(
            [&](CvLogV2::LogDirections& dirs) { dirs.Add("capture", CvLogV2::CreateQuickFormatter(), device); });
        AppSetupInstanceSet(Params(sandbox, TarselAppMode::VdiModule, VdiMode::VMware));
        InstallCrashHook();
        check.Expect(CrashReporter::IsHookInstalled(), "hook installed");
        check.Expect(device->m_text.find(L"InstallCrashHook: no crash reports: ") != std::wstring::npos &&
                         device->m_text.find(L"belongs to user 65534") != std::wstring::npos,
                     "refusal line");
        fs::remove_all(sandbox);
        check.Finish();
    }
}

TEST(AppSetupTest, CrashHookRefusesAnotherUsersDataFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    EXPECT_CHILD_PASSES(CrashHookForeignFolder());
}

TEST(AppSetupTest, CrashHookFromSettings)
{
    EXPECT_CHILD_PASSES(CrashHookCheck("VdiCrashHookEnabled = false\r\n", TarselAppMode::VdiModule));
    EXPECT_CHILD_PASSES(CrashHookCheck("", TarselAppMode::VdiModule));
}
