#pragma once

#include <string>

namespace Platform
{
    // The full path of the running executable; empty when it cannot be read.
    std::wstring GetModulePath();

    // The first element of the process's own command line, as the system recorded it.
    std::wstring GetCommandLineArg0();
}
