#pragma once

#include <cstdint>
#include <string>

namespace ESS
{
    // Where a check or a raise happened; the texts are static and owned by the compiler.
    struct CppLocation
    {
        const char* file = nullptr;
        const char* function = nullptr;
        std::int32_t line = 0;

        std::string ToString() const;
        std::wstring ToWString() const;
    };
}

#define ESS_HERE (::ESS::CppLocation{__FILE__, __PRETTY_FUNCTION__, __LINE__})
