#include "Platform/Abort.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        bool g_exitInProgress = false;

        // The local time as Boost.Date_Time's to_simple_string writes it: 2023-Oct-31 20:06:21.
        std::string LocalTimeText()
        {
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            if (localtime_r(&now, &tm) == nullptr) return "could not convert calendar time to local time";
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%b-%d %H:%M:%S", &tm);
            return buf;
        }

        bool DebuggerAttached()
        {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
            return false;
        }

        void WriteStderr(const std::string& s)
        {
            std::fwrite(s.data(), 1, s.size(), stderr);
            std::fflush(stderr);
        }
    }

    void Abort(const std::wstring& description, const std::wstring& location, const SysExceptionInfoBase* sysInfo)
    {
        (void)location;
        (void)sysInfo;
        const std::wstring text = description.empty() ? std::wstring(L"<no description>") : description;

        // UTF-8 rather than the low byte of each character: Cyrillic and other texts stay readable.
        WriteStderr("\n\nAborted! " + LocalTimeText() + "\n" + Utils::UnicodeToUtf8(text) + "\n");

        if (g_exitInProgress)
            WriteStderr("\nRecursive exit!\n");
        else
            g_exitInProgress = true;
        Terminate();
    }

    void Terminate()
    {
        if (DebuggerAttached()) ::raise(SIGTRAP);
        std::fflush(nullptr);
        ::_exit(c_abnormalExitCode);
    }
}
