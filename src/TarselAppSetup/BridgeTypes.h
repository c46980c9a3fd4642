#pragma once

#include "CvMeta/CvMetaEnum.h"

namespace TarselAppSetup
{
    // The kind of bridge process.
    CVMETA_SMART_ENUM(BridgeType, None, SpRestarter, Mapi32, Mapi64, PlantronicsHeadset, JabraHeadset);
}
