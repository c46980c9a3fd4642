#pragma once

// Waiting for a thread given by id, and sleeping.

#include <cstdint>
#include <memory>
#include <string>

namespace Platform
{
    enum class ThreadWaitResult : int
    {
        OK = 0,       // the thread finished
        Error = 1,
        Timeout = 2,
    };

    struct ThreadEndState;

    // The end of one particular thread, told by that thread itself when its body has returned
    // (when its thread-local objects go). Unlike a kernel id, which the kernel hands to a new
    // thread once the old one is gone, it can never stand for a later thread. Copyable; an
    // empty one stands for no thread.
    class ThreadEnd
    {
    public:
        ThreadEnd() = default;
        explicit operator bool() const { return m_state != nullptr; }

    private:
        friend ThreadEnd CurrentThreadEnd();
        friend ThreadWaitResult WaitForThread(const ThreadEnd& thread, std::int32_t timeoutMs);
        std::shared_ptr<ThreadEndState> m_state;
    };

    // The calling thread's end.
    ThreadEnd CurrentThreadEnd();

    // Waits until that thread's body has returned: OK when it returns during the wait, Timeout,
    // and Error for an empty handle or a thread that had already ended when the wait started
    // (as a thread that cannot be opened any more). A negative time-out waits without limit.
    ThreadWaitResult WaitForThread(const ThreadEnd& thread, std::int32_t timeoutMs);

    // Waits until the thread of this process with the given kernel id (Platform::ThreadId, the
    // gettid value) has ended. On Linux a thread of another process cannot be waited for: an id
    // that names no thread of ours gives Error at once. A negative time-out waits without
    // limit. Implemented by watching /proc/self/task/<tid>, which goes when the kernel task
    // ends (joined or not). Ids are reused by the kernel: a thread that ended and left its id to
    // a new one is waited for as that new one. Prefer a ThreadEnd.
    ThreadWaitResult WaitForThread(std::uint32_t threadId, std::int32_t timeoutMs);

    // "OK", "Error", "Timeout"; any other value raises ESS::NoReturnException "No return!".
    std::string ToString(ThreadWaitResult r);

    // Suspends the calling thread.
    void Sleep(std::uint32_t ms);
}
