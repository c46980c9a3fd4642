#pragma once

// The log of the settings record and its loader.

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"

namespace AppUtils
{
    const CvLogV2::Tag& ConfigTag();
    CvLogV2::Log& ConfigLog();
}
