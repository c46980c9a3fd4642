#include "VMware/Client/DriverStart.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppStart.h"
#include "AppUtils/CleanFiles.h"
#include "AppUtils/LogAbnormalExit.h"
#include "AppUtils/ThreadTracker.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Exceptions.h"
#include "Utils/Console.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/AppSetupParams.h"
#include "TarselAppSetup/LogSetup.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "VMware/Client/DriverCore.h"
#include "VMware/Client/Hollin/SpVmwareExec.h"
#include "VdiCommon/Platform/AppInit.h"

namespace VMware::Client
{
    AppUtils::LogAbnormalExit* g_abnormalExitRecord = nullptr;

    namespace
    {
        namespace fs = boost::filesystem;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        void Info(const char* text) { CvLogV2::GetRootLog().Add(Tags().Info, text); }

        // The shared start-up may run only once per process; a second entry call must not
        // reach it.
        std::atomic<bool> g_startUpBegun{false};
        // The channel is registered: a refusal from here on must undo the start.
        std::atomic<bool> g_coreRegistered{false};


        void CleanCrashReports(const AppUtils::AppPaths& paths)
        {
            // Nothing is removed below a data folder that is not ours alone.
            const std::string refused = paths.MakePrivate(paths.DataPath());
            if (!refused.empty())
            {
                CvLogV2::GetRootLog().Add(Tags().Error, "No crash-report cleaning: {}", refused);
                return;
            }
            AppUtils::CleanFilesParams rule;
            rule.m_dirPath = paths.ReportPath();
            rule.m_remainFilesCnt = 16;
            rule.m_maxFilesSizeMb = 20;
            rule.m_rxFileMask = QRegExp();
            rule.m_rxFileSkip = QRegExp();
            AppUtils::CleanFilesScope scope;
            scope.m_allowedRoots.push_back(rule.m_dirPath);
            const int result = AppUtils::CleanFiles(rule, scope);
            CvLogV2::GetRootLog().Add(Tags().Info, L"Clean path '{}' result: {}", rule.m_dirPath.wstring(), result);
        }

        void ShowConsoleIfAsked(const AppUtils::AppConfig& cfg)
        {
            const boost::optional<std::string> raw = cfg.RawValue("VMwareModuleShowConsole");
            if (!raw) return;
            bool show = false;
            try
            {
                show = LexicalCast<bool>(*raw);
            }
            catch (const BadLexicalCast& e)
            {
                // A typing error in a developer switch must not take the channel down.
                CvLogV2::GetRootLog().Add(Tags().Error, L"VMwareModuleShowConsole ignored: {}", e.Message());
                return;
            }
            if (show) Platform::EnsureConsole();
        }
    }

    bool InitializeDriver(PCHANNEL_ENTRY_POINTS pEntryPoints)
    {
        AppUtils::ThreadTracker::Instance();
        Info("InitializeDriver entered");

        if (pEntryPoints == nullptr)
        {
            Info("AppInitializing failed with pEntryPoints == 0");
            return false;
        }
        if (g_startUpBegun.load())
        {
            CvLogV2::GetRootLog().Add(Tags().Error, "InitializeDriver called again; the plug-in starts once per process");
            return false;
        }

        // Checked before the channel is registered, so that a refusal leaves nothing behind.
        const std::string& modulePath = VdiCommon::AppPath::GetModulePath();
        if (modulePath.empty())
        {
            CvLogV2::GetRootLog().Add(Tags().Error, "InitializeDriver cannot find the plug-in's own path");
            return false;
        }

        if (!InitDriverInstance(pEntryPoints))
        {
            Info("InitializeDriver, failed");
            return false;
        }
        g_coreRegistered.store(true);

        // Inside the client's process the debug marker never opens a console (here the
        // debug-mode check opens none anyway); only the configuration below may.
        g_startUpBegun.store(true);
        AddClientObject(AppStartWithAsyncDest(1, VdiCommon::AppPath::GetModuleArgv()));

        g_abnormalExitRecord = new AppUtils::LogAbnormalExit(L"module_last_abnormal_exit.txt");

        Info("CreateDriver, StartUp done for CV VMware plugin");

        const fs::path appDir = fs::path(Utils::ExeName::Instance().Path()).parent_path();
        const TarselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TarselAppMode::VdiModule,
                                                    TarselAppSetup::VdiMode(TarselAppSetup::VdiMode::VMware), appDir);
        const TarselAppSetup::AppSetup& setup =
            TarselAppSetup::AppSetupInstanceSet(params, AppUtils::AppConfigErrorMode::LogAndUseDefaults);

        CleanCrashReports(setup.Paths());
        TarselAppSetup::InstallCrashHook();
        Info("CreateDriver, Config instantiated.");

        const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
        AddClientObject(std::make_unique<AppUtils::LogSetupInfo>(AppUtils::SetupLogFromConfig(cfg, setup.Paths())));
        Info("CreateDriver, Log instantiated.");

        ShowConsoleIfAsked(cfg);
        Info("CreateDriver, Driver accessible.");

        std::unique_ptr<Utils::IVirtualDestroy> entry = VMwareExec();
        if (!entry) return false;
        AddClientObject(std::move(entry));
        return true;
    }
}

namespace
{
    // A refusal after the channel was registered leaves nothing behind in the client.
    VC_BOOL Refuse(bool registeredBefore)
    {
        try
        {
            // Only the call that registered the channel undoes it: a repeated call must not
            // take down the plug-in that the first one started.
            if (!registeredBefore && VMware::Client::g_coreRegistered.load()) VMware::Client::RetireDriverInstance();
        }
        catch (...)
        {
        }
        return VC_FALSE;
    }

    void LogEntryFailure(const std::wstring& text)
    {
        try
        {
            CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Error, L"VirtualChannelEntry failed: {}", text);
        }
        catch (...)
        {
            std::wcerr << L"VirtualChannelEntry failed: " << text << std::endl;
        }
    }
}

// The plug-in's one export. Nothing may escape into the client: a failure of any start-up
// step is logged and refuses the plug-in.
extern "C" VC_BOOL VirtualChannelEntry(PCHANNEL_ENTRY_POINTS pEntryPoints)
{
    const bool registeredBefore = VMware::Client::g_coreRegistered.load();
    try
    {
        if (VMware::Client::InitializeDriver(pEntryPoints)) return VC_TRUE;
        return Refuse(registeredBefore);
    }
    catch (const ESS::BaseException& e)
    {
        LogEntryFailure(e.Message());
    }
    catch (const std::exception& e)
    {
        const std::string what = e.what();
        LogEntryFailure(std::wstring(what.begin(), what.end()));
    }
    catch (...)
    {
        LogEntryFailure(L"unknown exception");
    }
    return Refuse(registeredBefore);
}
