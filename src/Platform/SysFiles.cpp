#include "Platform/SysFiles.h"

#include <fstream>
#include <sstream>

namespace Platform
{
    bool ReadSysFile(const std::string& path, std::string& out)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::ostringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return true;
    }

    std::string ReadSysFile(const std::string& path)
    {
        std::string out;
        ReadSysFile(path, out);
        return out;
    }

    bool IsAllDigits(const char* s)
    {
        if (*s == '\0') return false;
        for (; *s != '\0'; ++s)
            if (*s < '0' || *s > '9') return false;
        return true;
    }
}
