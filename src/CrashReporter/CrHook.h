#pragma once

// The crash hook: makes a fatal end of the process leave a dump file and a crash text file
// in a report folder.
//
// Linux form of the hook's modes:
// - "Internal": the unhandled-exception filter is a handler of the fault signals (SIGSEGV,
//   SIGBUS, SIGFPE, SIGILL; on an alternate stack of the installing thread, so that a stack
//   overflow there is reported too) plus a terminate handler for thrown objects that nothing
//   caught;
// - "Procdump": the outside dump tool has no Linux counterpart: the hook works as in
//   "Internal" and also enables core dumps of the process (RLIMIT_CORE raised to its hard
//   limit, the process made dumpable); an unhandled system exception then ends the process
//   with SIGABRT's default action, after the crash files, so that the core dump is written;
// - "Off": only the exit handler.
// The error-mode guard has nothing to guard on Linux (there is no fault dialog box): asking
// for it changes nothing, and the process error mode reads as not available.

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "CvMeta/CvMetaEnum.h"

namespace CrashReporter
{
    CVMETA_SMART_ENUM(WinHookMode, Off, Internal, Procdump);

    struct HookParams
    {
        std::wstring path;                 // folder for the crash files
        bool fullDump = false;             // the dump holds the writable memory of the process
        bool hookSetErrorMode = false;
        WinHookMode mode = WinHookMode::Procdump;
    };

    // What the crash text says about the build, and where reports go by default. The
    // application's start-up sets it; until then the values are placeholders.
    struct AppBuildInfo
    {
        std::wstring buildInfo = L"<ProgramName> <BrandName> (build information not set)";
        std::string fullVersion = "0.0.0.0";
        std::string ciBuildUrl;            // empty for a developer build
        std::wstring baseReportPath;       // empty: "CrashReports" in the user's data folder
    };
    void SetAppBuildInfo(const AppBuildInfo& info);
    AppBuildInfo GetAppBuildInfo();
    // The base report folder of the build information (or its default).
    std::wstring BaseReportPath();
    // The base report folder joined with the full version as one more folder.
    std::wstring VersionedReportPath();

    // Installs the one hook of the process; a second call is fatal ("g_pHook == 0").
    void InstallHook(const HookParams& params);
    bool IsHookInstalled();

    // Lists a file in the crash text; false (and nothing kept) without a hook.
    bool AddAttachment(const std::wstring& path, const std::string& name);

    // Installs the unhandled-exception filter once ("g_pFilter == 0" otherwise); nothing
    // while a debugger is attached. Always true.
    bool InstallSegfaultFilter();

    // Ends the process from inside the crash reporter with "CrashReporter halt\n" + message.
    [[noreturn]] void Halt(const std::string& message);

    // The process error mode: nothing on Linux.
    boost::optional<std::uint32_t> GetProcessErrorMode();
    std::string ErrorModeToString();
    // The text of an error-mode value, "0x%08x" with the names of its flags.
    std::string ErrorModeToString(std::uint32_t mode);
}
