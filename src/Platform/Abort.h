#pragma once

#include <cstdint>
#include <string>


namespace Platform
{
    // Platform information of an unhandled system exception; filled by the crash hook.
    class SysExceptionInfoBase
    {
    public:
        SysExceptionInfoBase() = default;
        SysExceptionInfoBase(const SysExceptionInfoBase&) = delete;
        SysExceptionInfoBase& operator=(const SysExceptionInfoBase&) = delete;
        virtual ~SysExceptionInfoBase() = default;
    };

    // What exit handlers are told about a fatal end of the process.
    struct ExitInformation
    {
        std::int32_t stage = 0;            // 0 the first notice, 1 the final one
        std::wstring description;
        std::wstring location;
        const SysExceptionInfoBase* sysInfo = nullptr;   // null unless a system exception
    };

    // The exit code of a process that the system itself ends after a fatal failure.
    // Never 0: a failure must not read as success to whoever started the process.
    inline constexpr int c_abnormalExitCode = 3;

    // Told of a fatal end, twice (stage 0 and 1); the exit handlers above this layer
    // install it (Utils/ExitHandlers.h). Called on the aborting thread.
    using ExitObserver = void (*)(const ExitInformation& info);

    // Replaces the observer (null: none). Set once, at start-up.
    void SetExitObserver(ExitObserver observer);

    // Tells the exit observer (stage 0), reports the end on the standard error stream, tells
    // it again (stage 1) and ends the process. A call from inside the observer reports
    // "Recursive exit!" and ends the process without the second notice.
    [[noreturn]] void Abort(const std::wstring& description, const std::wstring& location,
                            const SysExceptionInfoBase* sysInfo);

    // Ends the process at once with the abnormal exit code (after a break into an attached
    // debugger).
    [[noreturn]] void Terminate();

    // True when a tracer (a debugger) is attached to the process. Safe in a signal handler.
    bool IsDebuggerPresent();

    // How long a fatal end may take to report before the watchdog ends the process.
    inline constexpr unsigned c_exitWatchdogSeconds = 15;

    // Arms the watchdog: after c_exitWatchdogSeconds the process ends with the abnormal exit
    // code whatever it is doing. Safe in a signal handler; Abort arms it itself.
    void ArmExitWatchdog();
}
