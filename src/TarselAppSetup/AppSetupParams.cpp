#include "TarselAppSetup/AppSetupParams.h"

#include "ESS/Assert.h"

namespace TarselAppSetup
{
    using AppUtils::TarselAppMode;

    AppSetupParams::AppSetupParams(const std::wstring& configFile, const std::wstring& companyName,
                                   const std::wstring& appName, TarselAppMode appMode, const VdiMode& vdiMode,
                                   const boost::filesystem::path& appDir)
        : m_configFile(configFile), m_companyName(companyName), m_appName(appName), m_appDir(appDir),
          m_appMode(appMode), m_vdiMode(vdiMode)
    {
        ESS_ASSERT(IsVdi());
        AssertInvalidState();
    }

    bool AppSetupParams::IsVdi() const
    {
        return m_appMode == TarselAppMode::VdiModule || m_appMode == TarselAppMode::VdiModuleQuellix;
    }

    const VdiMode& AppSetupParams::GetVdiMode() const
    {
        ESS_ASSERT(IsVdi());
        ESS_ASSERT(m_vdiMode.is_initialized());
        return *m_vdiMode;
    }

    const BridgeType& AppSetupParams::GetBridgeType() const
    {
        ESS_ASSERT(m_appMode == TarselAppMode::Bridge);
        ESS_ASSERT(m_bridgeType.is_initialized());
        return *m_bridgeType;
    }

    void AppSetupParams::AssertInvalidState() const
    {
        ESS_ASSERT(( m_appMode == TarselAppMode::Softphone && !m_bridgeType && !m_vdiMode ) || ( m_appMode == TarselAppMode::Bridge && m_bridgeType && !m_vdiMode ) || ( IsVdi() && m_vdiMode && !m_bridgeType ));
    }
}
