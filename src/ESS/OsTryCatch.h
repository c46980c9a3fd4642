#pragma once

// Guarded execution.
//
// Linux form of a structured-exception frame:
// - enOsTCTRegular (and enOsTCTDefault, the same): a C++ catch of every thrown object. The
//   stack trace is the one of the throw point: the runtime's throw entry (__cxa_throw, see
//   src/Platform/CxxThrowHook.h) notes the raw frames while guarded work runs on the thread.
//   Hardware faults are not caught: they go on to the outer handlers and finally to the
//   process's own signal handling (the crash hook).
// - enOsTCTAllWindows: also turns SIGSEGV, SIGFPE, SIGILL and SIGBUS raised synchronously by
//   the guarded work into a returned description. A handler for these four signals is installed
//   while at least one such guard runs in the process (the previous handlers are restored when
//   the last one leaves); it runs on an alternate signal stack of the thread and jumps back
//   with siglongjmp to the innermost guard of the faulting thread. A fault on a thread that runs
//   no such guard is handed to the previous handler. The frames between the fault and the guard
//   are abandoned without running their destructors (locks held there stay held, memory leaks):
//   this catch is a diagnostic tool, as on Windows without /EHa.

#include <cstdint>
#include <memory>

#include "ESS/ExceptionInfo.h"

namespace Platform
{
    // What guarded execution catches: thrown exceptions only, or also the processor's and
    // the system's own exceptions.
    enum OsTryCatchType : std::int32_t
    {
        enOsTCTRegular = 0,
        enOsTCTDefault = 1,
        enOsTCTAllWindows = 2,
    };

    // Runs the work; null when it returned normally, otherwise the description of what escaped.
    // Never throws for work that throws.
    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& work, OsTryCatchType catchType);

    // The older form: true when the work completed; false with the record filled otherwise.
    bool OsTryCatch(Utils::IExecutor& work, OsTryCatchType catchType, Utils::ExceptionInfo& info);

    // What the Windows emulation above adds to guarded execution: the description of a thrown
    // object as its crash filter gives it (COM errors too) and the exception codes of faults.
    // Installed once at start-up; until then thrown objects are described as
    // Utils::ExceptionInfo(std::exception) does and faults carry no code.
    struct OsTryCatchDescribers
    {
        // Called inside the catch block: fills typeName and info of the exception being handled.
        void (*thrownObject)(Utils::ExceptionInfo& info) = nullptr;
        // The exception code of a processor fault, 0 for none; and the code's symbolic name.
        std::uint32_t (*faultCode)(int sig, int siCode) = nullptr;
        const char* (*codeName)(std::uint32_t code) = nullptr;
    };

    void SetOsTryCatchDescribers(const OsTryCatchDescribers& describers);

    namespace detail
    {
        // Called by the runtime's throw entry for every thrown object, before unwinding:
        // notes the throw point's frames when guarded work runs on the calling thread.
        void NoteCxxThrow(const void* type) noexcept;
    }
}
