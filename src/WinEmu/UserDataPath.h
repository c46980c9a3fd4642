#pragma once

// The data folder as the system's folder lookup gives it (Platform::UserDataHome builds it).

#include <string>

namespace Platform
{
    // UserDataHome() as wide text; the temporary folder for LocalSystem (root).
    std::wstring GetUserDataPath();
}
