#pragma once

// The folder name of a bridge or VDI kind below the mode's data folder.

#include <string>

#include "TarselAppSetup/BridgeTypes.h"
#include "TarselAppSetup/VdiState.h"

namespace TarselAppSetup
{
    namespace BridgePaths
    {
        // Fatal "t != BridgeType::None" for None.
        std::wstring GetBridgeRelativePathByType(const BridgeType& t);
    }

    namespace VdiPaths
    {
        // Fatal "t != VdiMode::NonActive" for NonActive.
        std::wstring GetVdiRelativePathByType(const VdiMode& t);
    }
}
