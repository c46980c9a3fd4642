#pragma once

#include <memory>

#include "Utils/IBasicInterface.h"

namespace CvLogV2
{
    class Log;
}

namespace AppUtils
{
    // The node "Loading" below the root node; made on the first call and kept until exit.
    CvLogV2::Log& LoadingLog();

    // The engine's main function: start-up, then the named entry ("app" by default); returns
    // the entry's exit code.
    int EngineMain(int argc, char* argv[]);
}

// Prepares the process: command line, delayed initialisers, the exception and Qt message hooks
// and the start banner. Once per process, before any other component runs. Destroying the
// result removes both hooks.
std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[]);
