#pragma once

// Waiting for a thread given by id, and sleeping.

#include <cstdint>
#include <string>

namespace Platform
{
    enum class ThreadWaitResult : int
    {
        OK = 0,       // the thread finished
        Error = 1,
        Timeout = 2,
    };

    // Waits until the thread of this process with the given kernel id (Platform::ThreadId, the
    // gettid value) has ended. On Linux a thread of another process cannot be waited for: an id
    // that names no thread of ours gives Error at once. A negative time-out waits without
    // limit. Implemented by watching /proc/self/task/<tid>, which goes when the kernel task
    // ends (joined or not). Ids are reused by the kernel, so wait only for threads that are
    // known to exist when the wait starts.
    ThreadWaitResult WaitForThread(std::uint32_t threadId, std::int32_t timeoutMs);

    // "OK", "Error", "Timeout"; any other value raises ESS::NoReturnException "No return!".
    std::string ToString(ThreadWaitResult r);

    // Suspends the calling thread.
    void Sleep(std::uint32_t ms);
}
