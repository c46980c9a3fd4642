#pragma once

#include "CvMeta/CvMetaEnum.h"

namespace TarselAppSetup
{
    // The kind of VDI host.
    CVMETA_SMART_ENUM(VdiMode, NonActive, Citrix, VMware);
}
