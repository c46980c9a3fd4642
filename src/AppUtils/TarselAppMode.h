#pragma once

// The running modes of the application family.

#include <cstdint>
#include <string>

namespace AppUtils
{
    enum class TarselAppMode : std::int32_t
    {
        Softphone = 0,
        Bridge = 1,
        VdiModule = 2,
        VdiModuleQuellix = 3,
    };

    // The mode's name; an invalid value ends the process (AppExit).
    std::string ToString(TarselAppMode mode);

    // Last-resort stop: the reason on the wide error stream, then abort().
    [[noreturn]] void AppExit(const std::wstring& reason);
}
