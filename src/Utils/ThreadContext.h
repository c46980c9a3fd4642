#pragma once

// Thread contexts, the owner-thread checker and the deadlock detector.

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/ThreadId.h"

namespace Utils
{
    // Remembers one thread and asserts that later calls come from it.
    class ThreadContextChecker
    {
    public:
        struct EmptyTag {};

        // Bound to the calling thread.
        explicit ThreadContextChecker(bool checkOnDestroy = true);
        // Bound to the given thread.
        ThreadContextChecker(Platform::ThreadId id, bool checkOnDestroy);
        // Bound to no thread: Assert passes, Current fails "!m_empty".
        explicit ThreadContextChecker(EmptyTag);
        ~ThreadContextChecker();

        bool Current() const;
        void Assert() const;

    private:
        bool m_empty;
        Platform::ThreadId m_threadId;
        bool m_checkOnDestroy;
    };

    namespace detail
    {
        // The alive flag of a context: a slot that is never freed, alive while its generation
        // is the one the context took (see ThreadContext.cpp).
        struct AliveSlot;
    }

    // A handle to a thread that runs work for others: its id and a function that posts work
    // to it (the int is passed through unchanged).
    class ThreadContext
    {
    public:
        using Fn = boost::function<void()>;
        // Takes the work by value: a caller may move it on into its queue.
        using RunInThreadFn = boost::function<void(Fn, int)>;

        // With no id and callerIsThatThread false, the id is learned by running a function on
        // the context's thread (the constructor waits for it without limit).
        ThreadContext(const RunInThreadFn& runInThreadFn, bool callerIsThatThread,
                      const boost::optional<Platform::ThreadId>& id = boost::none);
        // Copies take the function and the id but get an alive flag of their own.
        ThreadContext(const ThreadContext& other);
        ThreadContext& operator=(const ThreadContext& other);
        // Work posted through this object and not yet run is skipped.
        ~ThreadContext();

        bool IsCurrent() const;
        const boost::optional<Platform::ThreadId>& Id() const { return m_id; }

        // Posts fn; it runs on the context's thread only while this object is alive.
        void RunAsync(const Fn& fn, int n = 0) const;
        // Runs fn on the context's thread and waits; inline when called on that thread. A
        // time-out (ms; 0xFFFFFFFF: no limit) is fatal, and so is a two-thread deadlock.
        void RunSync(const Fn& fn, unsigned timeoutMs = 0xFFFFFFFFu) const;

    private:
        void RunSyncImpl(const Fn& fn, unsigned timeoutMs, bool registerBlock) const;

        // The alive flag, shared with all work posted through this object: true while the
        // slot's generation is m_aliveGen. (The text's boost::shared_ptr<bool> costs two
        // contended atomic operations per posted item; a generation slot costs one read.)
        detail::AliveSlot* m_aliveSlot;
        std::uint64_t m_aliveGen;
        RunInThreadFn m_runInThread;
        boost::optional<Platform::ThreadId> m_id;
    };

    namespace DeadlockDetector
    {
        // Registers "waiter waits for awaited"; fatal with "duplicate" or "Deadlock detected"
        // (the awaited thread waits for the waiter). The result releases the block.
        boost::function<void()> RegisterBlock(Platform::ThreadId waiter, Platform::ThreadId awaited);
    }
}
