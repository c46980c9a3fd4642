#pragma once

// Translation of user-visible texts in the context "Platform" through the hook
// Utils::Translate. With no translator installed: the source text itself, with
// "%n" (and "%Ln") replaced by the count when one is given.

#include <string>

namespace Platform
{
    std::wstring Tr(const char* source, const char* disambiguation = nullptr, int n = -1);
}
