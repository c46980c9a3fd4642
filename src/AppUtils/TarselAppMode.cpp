#include "AppUtils/TarselAppMode.h"

#include <cstdlib>
#include <cstdio>

#include "Utils/StringUtils.h"

namespace AppUtils
{
    std::string ToString(TarselAppMode mode)
    {
        switch (mode)
        {
        case TarselAppMode::Softphone: return "Softphone";
        case TarselAppMode::Bridge: return "Bridge";
        case TarselAppMode::VdiModule: return "VdiModule";
        case TarselAppMode::VdiModuleQuellix: return "VdiModuleQuellix";
        }
        const std::string location = std::string(__FILE__) + ":" + std::to_string(__LINE__) + " in " + __PRETTY_FUNCTION__;
        AppExit(L"bad value @ " + Utils::LocaleStringToUnicode(location));
    }

    void AppExit(const std::wstring& reason)
    {
        // As UTF-8 through the narrow stream: glibc drops wide output on a stream that was
        // once used narrow.
        const std::string text = "AppExit, reason: " + Utils::UnicodeToUtf8(reason) + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }
}
