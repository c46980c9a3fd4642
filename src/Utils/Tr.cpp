/*
 * Fixes the context to "Platform" and passes the rest on unchanged, so an n of -1 still means "no
 * count".
 */
#include "Utils/Tr.h"

#include "Utils/Translate.h"

namespace Platform
{
    std::wstring Tr(const char* source, const char* disambiguation, int n)
    {
        return Utils::Translate("Platform", source, disambiguation, n);
    }
}
