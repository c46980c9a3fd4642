#pragma once

#include <string>

namespace Platform
{
    // Platform information of an unhandled system exception; filled by the crash hook.
    class SysExceptionInfoBase
    {
    public:
        virtual ~SysExceptionInfoBase() = default;
    };

    // The exit code of a process that the system itself ends after a fatal failure.
    // Never 0: a failure must not read as success to whoever started the process.
    inline constexpr int c_abnormalExitCode = 3;

    // Reports a fatal end on the standard error stream and ends the process.
    [[noreturn]] void Abort(const std::wstring& description, const std::wstring& location,
                            const SysExceptionInfoBase* sysInfo);

    // Ends the process at once with the abnormal exit code.
    [[noreturn]] void Terminate();
}
