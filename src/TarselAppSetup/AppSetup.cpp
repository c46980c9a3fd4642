#include "TarselAppSetup/AppSetup.h"

#include <QFileInfo>
#include <QUrl>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/ResourcesRouter.h"
#include "Brand/BrandConfig.h"
#include "CrashReporter/CrHook.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "TarselAppSetup/PathsByType.h"
#include "Utils/DebugLogFile.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;
using AppUtils::TarselAppMode;

namespace TarselAppSetup
{
    namespace
    {
        AppSetup* g_pAppSetup = nullptr;

        bool BrandMode(TarselAppMode m) { return m == TarselAppMode::Softphone || m == TarselAppMode::Bridge; }
    }

    LogLimits ComputeLogLimits(const AppUtils::AppConfig& cfg)
    {
        LogLimits l;
        if (cfg.m_maxLogsFiles.Value() > 0) l.MaxLogsFiles = cfg.m_maxLogsFiles.Value();
        if (cfg.m_maxLogsSizeMb.Value() > 0) l.MaxLogsSizeMb = cfg.m_maxLogsSizeMb.Value();
        if (cfg.m_minDiskSpaceToLogMb.Value() > 0) l.MinDiskSpaceToLogMb = cfg.m_minDiskSpaceToLogMb.Value();
        return l;
    }

    std::vector<fs::path> ResourceRoots(const std::string& option, const fs::path& appDir)
    {
        std::vector<std::string> parts;
        Utils::Split(parts, option, ";");
        std::vector<fs::path> roots;
        for (const auto& raw : parts)
        {
            QString entry = QString::fromStdWString(Utils::LocaleStringToUnicode(Utils::Trim(raw)));
            if (entry.startsWith(QLatin1String("qrc:///")))
                entry = QLatin1String(":/") + entry.mid(7);
            else if (entry.startsWith(QLatin1String("file://")))
                entry = QUrl(entry).toLocalFile();
            if (QFileInfo(entry).isAbsolute() || entry.startsWith(QLatin1String(":/")))
                roots.emplace_back(entry.toStdWString());
            else
                roots.push_back(appDir / entry.toStdWString());
        }
        return roots;
    }

    AppSetup::AppSetup(const AppSetupParams& params) : m_params(params)
    {
        InitResources();
        if (BrandMode(m_params.m_appMode)) LoadBrand();
        CreatePaths();
    }

    AppSetup::~AppSetup() = default;

    void AppSetup::InitResources()
    {
        const std::string& option = AppUtils::AppConfigInstance().m_resourcesPaths.Value();
        AppUtils::ResourcesRouter::Initialize(ResourceRoots(option, m_params.m_appDir));
    }

    void AppSetup::LoadBrand()
    {
        struct FoundFile
        {
            fs::path m_path;
            bool Exists() const { return !m_path.empty() && Utils::PathExists(m_path); }
        };
        const QString found = AppUtils::ResourcesRouter::Instance().GetPath(fs::path(L"brand.ini"), 3);
        const FoundFile path{fs::path(found.toStdWString())};
        ESS_ASSERT(path.Exists() && "Brand config file does not exist");
        m_brandConfig = std::make_unique<Brand::BrandConfig>(path.m_path.wstring());
    }

    void AppSetup::CreatePaths()
    {
        const bool brand = BrandMode(m_params.m_appMode);
        const std::wstring company = brand ? m_brandConfig->SubstFunction()(L"<CompanyName>") : m_params.m_companyName;
        const std::wstring appName = brand ? m_brandConfig->GetCommon().AppDataPath : m_params.m_appName;
        const std::wstring dataName = m_params.m_appDataName.empty() ? appName : m_params.m_appDataName;
        std::wstring sub;
        if (m_params.m_appMode == TarselAppMode::Bridge && m_params.m_bridgeType && *m_params.m_bridgeType != BridgeType::None)
            sub = BridgePaths::GetBridgeRelativePathByType(*m_params.m_bridgeType);
        if (m_params.IsVdi() && m_params.m_vdiMode && *m_params.m_vdiMode != VdiMode::NonActive)
            sub = VdiPaths::GetVdiRelativePathByType(*m_params.m_vdiMode);
        m_appPaths = std::make_unique<AppUtils::AppPaths>(company, appName, dataName, m_params.m_appMode, sub);
        Utils::DebugLogFile::Write(m_appPaths->Describe(), false);
    }

    Brand::BrandConfig& AppSetup::BrandConfig() const
    {
        ESS_ASSERT(m_brandConfig);
        return *m_brandConfig;
    }

    const AppUtils::AppPaths& AppSetup::Paths() const
    {
        ESS_ASSERT(m_appPaths);
        return *m_appPaths;
    }

    LogLimits AppSetup::GetLogLimits() const
    {
        static const LogLimits c_limits = ComputeLogLimits(AppUtils::AppConfigInstance());
        return c_limits;
    }

    const AppSetup& AppSetupInstanceSet(const AppSetupParams& params, AppUtils::AppConfigErrorMode errorMode)
    {
        ESS_ASSERT(!g_pAppSetup);
        ESS_ASSERT(!AppUtils::AppConfigInstanceInitialized());
        AppUtils::AppConfigParams cfg;
        cfg.m_configFile = params.m_configFile;
        cfg.m_appDir = params.m_appDir;
        cfg.m_configFileRequired = params.m_appMode == TarselAppMode::Softphone;
        cfg.m_errorMode = errorMode;
        AppUtils::AppConfigInstanceSet(cfg);
        auto setup = std::make_unique<AppSetup>(params);

        // Crash texts name this build and find the report folders of this user.
        const AppUtils::AppBuildInfo build;
        CrashReporter::AppBuildInfo info;
        info.buildInfo = Utils::Utf8ToUnicode(build.ToString(true));
        info.fullVersion = build.FullVersion();
        info.ciBuildUrl = build.CiBuildUrl();
        info.baseReportPath = setup->Paths().BaseReportPath().wstring();
        CrashReporter::SetAppBuildInfo(info);

        g_pAppSetup = setup.release();  // lives until the process ends
        return *g_pAppSetup;
    }

    const AppSetup& AppSetupInstance()
    {
        ESS_ASSERT(g_pAppSetup);
        return *g_pAppSetup;
    }

    bool AppSetupInstanceInitialized() { return g_pAppSetup != nullptr; }

    fs::path VersionedPath(const fs::path& folder)
    {
        return folder / Utils::LocaleStringToUnicode(AppUtils::AppBuildInfo().FullVersion());
    }

    void InstallCrashHook()
    {
        CvLogV2::Log& log = CvLogV2::GetRootLog();
        const CvLogV2::Tag& info = CvLogV2::LegacyTags::Instance().Info;
        if (CrashReporter::IsHookInstalled())
        {
            log.Add(info, "InstallCrashHook: crash hook is already setup");
            return;
        }
        const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
        if (!cfg.m_vdiCrashHookEnabled.Value())
        {
            log.Add(info, "InstallCrashHook: crash hook is disabled by config");
            return;
        }
        const AppSetup& setup = AppSetupInstance();
        const AppUtils::AppPaths& paths = setup.Paths();
        const fs::path report = setup.Params().m_appMode == TarselAppMode::VdiModuleQuellix ? paths.VdiQuellixReportPath()
                                                                                              : paths.VdiReportPath();
        CrashReporter::HookParams p;
        // Reports are written below the data folder only when it is ours alone; without a
        // folder a crash ends the process with its message on the error stream.
        const std::string refused = paths.MakePrivate(report.parent_path());
        if (refused.empty())
            p.path = VersionedPath(report).wstring();
        else
            log.Add(CvLogV2::LegacyTags::Instance().Error, "InstallCrashHook: no crash reports: {}", refused);
        p.fullDump = cfg.m_fullCrashDump.Value();
        p.hookSetErrorMode = false;
        p.mode = CrashReporter::WinHookMode::Internal;
        CrashReporter::InstallHook(p);
        log.Add(info, "InstallCrashHook: installed");
    }
}
