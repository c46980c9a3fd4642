#pragma once

// Starting a child program from the plug-in and keeping a handle on it. Linux layer: the
// program is started with posix_spawn and an argument vector (no shell, no command line to
// quote; the quoted command-line text is built for logs only); the handle is a pidfd, so waits and kills always reach this child and never a
// process that reused its id. A child whose handle is released while it still runs is left
// running and reaped when it ends, so it never lingers as a zombie.

#include <cstdint>
#include <string>
#include <vector>

#include <QProcessEnvironment>
#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace Platform
{
    // How an ended child ended.
    struct ProcExitInfo
    {
        bool exited = false;   // it returned or called exit: code holds its status
        int code = 0;
        int signal = 0;        // the signal that ended it, when it did not exit
    };

    class IProcExec : public Utils::IBasicInterface
    {
    public:
        // True when the process has ended within timeoutMs (negative: no limit).
        virtual bool Wait(const int& timeoutMs) = 0;
        // Kills the process (SIGKILL: it shows as killed, never as a clean exit). Empty on
        // success, otherwise the system's message (also for a process that has ended).
        virtual std::wstring Terminate() = 0;
        // Valid once Wait has returned true.
        virtual ProcExitInfo ExitInfo() const = 0;
    };

    struct ProcExecResult
    {
        std::wstring error;                        // empty on success
        boost::shared_ptr<IProcExec> process;      // null on failure
        std::int64_t processId = 0;                // 0 on failure
        // The start as a quoted command line (Win32::ProcAppArgs), for logs: also on failure.
        std::wstring commandLine;
    };

    // Starts path with args as its arguments (argv[0] is the path) and env as its whole
    // environment; workingDir empty keeps the caller's. The child inherits standard input,
    // output and error and no other file descriptor. Never throws for a start that fails; an
    // empty path is a fatal assertion ("!appIn.empty()").
    ProcExecResult ExecProcess(const std::wstring& path, const std::vector<std::wstring>& args,
                               QProcessEnvironment env, const std::wstring& workingDir = std::wstring());
}
