#include "Platform/ModulePath.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Platform/TextCodec.h"

namespace Platform
{
    std::wstring GetModulePath()
    {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return LocaleStringToUnicode(std::string(buf, static_cast<std::size_t>(n)));
    }

    std::wstring GetCommandLineArg0()
    {
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return LocaleStringToUnicode(all.substr(0, all.find('\0')));
    }
}
