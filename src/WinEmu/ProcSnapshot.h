#pragma once

// A frozen list of the calling process's threads, taken once.
// Linux counterpart: the entries of /proc/self/task in the order the kernel lists them; the
// base priority is the kernel's scheduling priority of the thread ("priority" of its stat
// file, 20 + nice for a normal thread), read when the snapshot is taken.

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/IBasicInterface.h"

namespace Platform
{
    // Stands for a ToolHelp thread snapshot (Thread32First/Next): /proc/self/task.
    class IProcSnapshot : public Utils::IBasicInterface
    {
    public:
        // The base priority of the first entry with that id as decimal text; "?" when the
        // snapshot has no such thread.
        virtual std::string ThreadBasePriority(std::uint32_t threadId) const = 0;
        virtual int ThreadCount() const = 0;
        // index must be below ThreadCount(); not range-checked.
        virtual std::uint32_t ThreadId(int index) const = 0;
    };

    // Never null; a failure to read the thread list raises Win32::ToolHelpException
    // ("ToolHelpException").
    std::unique_ptr<IProcSnapshot> CreateProcSnapshot();
    // The same over another task folder (a test's fake tree).
    std::unique_ptr<IProcSnapshot> CreateProcSnapshot(const std::string& taskDir);
}
