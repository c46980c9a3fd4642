#pragma once

// The plug-in lives in another program's process: its own module file, not the program's,
// decides where the configuration and the application folder are.

#include <string>

namespace VdiCommon::AppPath
{
    // The full path of the module file that holds this code, resolved once per process (links
    // resolved). Empty when the system cannot tell; the caller must not start then.
    const std::string& GetModulePath();

    // An argument vector of one element, the module path; pass 1 as the argument count.
    char** GetModuleArgv();
}
