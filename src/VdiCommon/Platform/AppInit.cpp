#include "VdiCommon/Platform/AppInit.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace VdiCommon::AppPath
{
    namespace
    {
        // No debugger output channel here: the standard error stream takes the report.
        void ReportFailure(const std::string& place, const std::string& text, int code)
        {
            const char* msg = std::strerror(code);
            std::cerr << "VoVazudoZeror " << place << ": " << ", err " << text << ", LastError " << "code: " << code
                      << ", msg: " << (msg != nullptr ? msg : "") << "\n";
        }

        std::string FindModulePath()
        {
            Dl_info info{};
            // Any function of this module names the module file that holds it.
            if (::dladdr(reinterpret_cast<void*>(&FindModulePath), &info) == 0 || info.dli_fname == nullptr ||
                info.dli_fname[0] == '\0')
            {
                ReportFailure("GetCurDllModule", "dladdr failed", 0);
                return std::string();
            }
            char resolved[PATH_MAX];
            if (::realpath(info.dli_fname, resolved) == nullptr)
            {
                ReportFailure("GetModuleFileName", std::string("realpath failed for ") + info.dli_fname, errno);
                return std::string();
            }
            return resolved;
        }
    }

    const std::string& GetModulePath()
    {
        static const std::string path = FindModulePath();
        return path;
    }

    char** GetModuleArgv()
    {
        static char* argv[] = {const_cast<char*>(GetModulePath().c_str()), nullptr};
        return argv;
    }
}
