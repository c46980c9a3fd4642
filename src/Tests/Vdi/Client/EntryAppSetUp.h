#pragma once

// The application set-up the plug-in's developer entries make before their work: the running
// program's folder as the application folder, its configuration and its log directions.

#include "AppUtils/TarselAppMode.h"

namespace Tests::Vdi::Client
{
    // Once per process (the set-up exists once).
    void SetUpEntryApp(AppUtils::TarselAppMode mode);
}
