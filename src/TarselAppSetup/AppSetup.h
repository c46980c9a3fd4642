#pragma once

// The application set-up: made once per process at the start of the deliverable, read-only
// afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "TarselAppSetup/AppSetupParams.h"

namespace Brand
{
    class BrandConfig;
}

namespace TarselAppSetup
{
    struct LogLimits
    {
        std::int32_t MaxLogsFiles = 20;
        std::int32_t MaxLogsSizeMb = 750;
        // 0: no free-space rule.
        std::int32_t MinDiskSpaceToLogMb = 0;
    };

    // The defaults above, each replaced by its option when that is greater than 0.
    LogLimits ComputeLogLimits(const AppUtils::AppConfig& cfg);

    // The roots of the resource router from the option text ("a;b;c"): "qrc:///" becomes
    // ":/", "file://" URLs their local path, relative entries are taken below appDir.
    std::vector<boost::filesystem::path> ResourceRoots(const std::string& option, const boost::filesystem::path& appDir);

    class AppSetup
    {
    public:
        // Needs the process-wide settings record.
        explicit AppSetup(const AppSetupParams& params);
        ~AppSetup();
        AppSetup(const AppSetup&) = delete;
        AppSetup& operator=(const AppSetup&) = delete;

        const AppSetupParams& Params() const { return m_params; }
        // Fatal "m_brandConfig" in the modes without one.
        Brand::BrandConfig& BrandConfig() const;
        const AppUtils::AppPaths& Paths() const;
        // Computed on the first call in the process, then fixed.
        LogLimits GetLogLimits() const;

    private:
        void InitResources();
        void LoadBrand();
        void CreatePaths();

        AppSetupParams m_params;
        std::unique_ptr<Brand::BrandConfig> m_brandConfig;
        std::unique_ptr<AppUtils::AppPaths> m_appPaths;
    };

    // Makes the settings record and the set-up; once per process ("!g_pAppSetup").
    // errorMode: the plug-in lives in its host's process and must not end it over a bad
    // configuration file.
    const AppSetup& AppSetupInstanceSet(const AppSetupParams& params,
                                        AppUtils::AppConfigErrorMode errorMode = AppUtils::AppConfigErrorMode::Raise);
    // Fatal "g_pAppSetup" before AppSetupInstanceSet.
    const AppSetup& AppSetupInstance();
    bool AppSetupInstanceInitialized();

    // The folder with the full version as one more component.
    boost::filesystem::path VersionedPath(const boost::filesystem::path& folder);

    // Installs the process's crash hook once, from the set-up and the settings.
    void InstallCrashHook();
}
