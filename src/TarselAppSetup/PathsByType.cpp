#include "TarselAppSetup/PathsByType.h"

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace TarselAppSetup
{
    std::wstring BridgePaths::GetBridgeRelativePathByType(const BridgeType& t)
    {
        ESS_ASSERT(t != BridgeType::None);
        return Utils::LocaleStringToUnicode(t.ToString());
    }

    std::wstring VdiPaths::GetVdiRelativePathByType(const VdiMode& t)
    {
        ESS_ASSERT(t != VdiMode::NonActive);
        return Utils::LocaleStringToUnicode(t.ToString());
    }
}
