#include "Tests/Vdi/Client/EntryAppSetUp.h"

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/AppSetupParams.h"
#include "TarselAppSetup/LogSetup.h"
#include "Utils/ExeName.h"

namespace Tests::Vdi::Client
{
    void SetUpEntryApp(AppUtils::TarselAppMode mode)
    {
        const boost::filesystem::path appDir =
            boost::filesystem::path(Utils::ExeName::Instance().Path()).parent_path();
        const TarselAppSetup::AppSetupParams params(L"config.ini", L"", L"", mode,
                                                    TarselAppSetup::VdiMode(TarselAppSetup::VdiMode::VMware), appDir);
        const TarselAppSetup::AppSetup& setup =
            TarselAppSetup::AppSetupInstanceSet(params, AppUtils::AppConfigErrorMode::LogAndUseDefaults);
        // The returned record only tells what was set up; the directions stay.
        AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths());
    }
}
