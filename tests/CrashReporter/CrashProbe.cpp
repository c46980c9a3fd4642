// Runs one named entry ("/entry <name> <args>", allowed without the developer marker) after
// the engine's start-up, with the crash reports in a folder given by the test:
//   CRASH_PROBE_DIR             report base folder; also the working and temporary folder
//   CRASH_PROBE_AS_HEADROOM_MB  address space the process may still take (RLIMIT_AS)
//   CRASH_PROBE_HOLD_STDERR     a thread holds the standard error stream's lock for good
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <string>

#include "AppUtils/AppStart.h"
#include "CrashReporter/CrHook.h"
#include "Utils/AppEntry.h"

namespace
{
    // The address space in use now: with a sanitizer's shadow memory mapped, a fixed limit
    // would be below it already.
    unsigned long long VmSizeBytes()
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
        return 0;
    }
}

int main(int argc, char* argv[])
{
    if (const char* dir = std::getenv("CRASH_PROBE_DIR"))
    {
        CrashReporter::AppBuildInfo info;
        info.buildInfo = L"Sonorel crash probe <ProgramName> <BrandName>";
        info.fullVersion = "1.2.3.4";
        info.baseReportPath = std::wstring(dir, dir + std::char_traits<char>::length(dir));
        CrashReporter::SetAppBuildInfo(info);
        // Whatever the process leaves behind (temporary logs, a core) lands in the test's folder.
        ::setenv("TMPDIR", dir, 1);
        if (::chdir(dir) != 0) return 90;
    }
    {
        // A core dump (mode "Procdump") stays small: the kernel cuts it at this limit.
        const rlimit core{256 * 1024, 256 * 1024};
        if (::setrlimit(RLIMIT_CORE, &core) != 0) return 92;
    }
    if (const char* mb = std::getenv("CRASH_PROBE_AS_HEADROOM_MB"))
    {
        const rlim_t limit = VmSizeBytes() + std::strtoull(mb, nullptr, 10) * 1024 * 1024;
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return 91;
    }
    auto start = AppStartWithAsyncDest(argc, argv);
    if (std::getenv("CRASH_PROBE_HOLD_STDERR") != nullptr)
    {
        // Another thread sits inside a write to the standard error stream, holding its lock,
        // when the fault comes.
        std::promise<void> held;
        std::thread([&held] {
            ::flockfile(stderr);
            held.set_value();
            for (;;) ::pause();
        }).detach();
        held.get_future().wait();
    }
    const int result = Utils::AppEntry::Run("CrasherEntry", true);
    start.reset();
    return result;
}
