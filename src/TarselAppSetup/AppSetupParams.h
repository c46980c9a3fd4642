#pragma once

// Who the process is: running mode, VDI or bridge kind, configuration file and folder.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AppUtils/TarselAppMode.h"
#include "TarselAppSetup/BridgeTypes.h"
#include "TarselAppSetup/VdiState.h"

namespace TarselAppSetup
{
    struct AppSetupParams
    {
        // For the VDI modes only (fatal "IsVdi()" otherwise).
        AppSetupParams(const std::wstring& configFile, const std::wstring& companyName, const std::wstring& appName,
                       AppUtils::TarselAppMode appMode, const VdiMode& vdiMode, const boost::filesystem::path& appDir);

        bool IsVdi() const;
        // Fatal "IsVdi()" outside the VDI modes.
        const VdiMode& GetVdiMode() const;
        // Fatal "m_appMode == TarselAppMode::Bridge" outside the Bridge mode.
        const BridgeType& GetBridgeType() const;
        // Fatal when the mode and the two kinds do not fit together.
        void AssertInvalidState() const;

        std::wstring m_configFile;
        std::wstring m_appDataName;
        std::wstring m_companyName;
        std::wstring m_appName;
        boost::filesystem::path m_appDir;
        AppUtils::TarselAppMode m_appMode;
        boost::optional<BridgeType> m_bridgeType;
        boost::optional<VdiMode> m_vdiMode;
    };
}
