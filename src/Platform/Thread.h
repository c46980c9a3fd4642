#pragma once

// The one thread class of the system.
//
// Built directly on POSIX threads (not QThread): a thread gets its stack size from the
// constructor and its kernel id (Platform::ThreadId) when its body starts. Thread names,
// thread tracking and the guard around the body belong to the layers above; they take part
// through ThreadHooks (Utils installs them: the registered name "name/creator" while the body
// runs, and an exception escaping the body ends the process through ESS::HaltOnUnexpected
// with the location "Platform::Thread").
//
// Priorities keep the eight QThread levels; Linux gives an unprivileged process only "nice"
// values of the normal time-sharing policy, so they map as follows (applied by the thread to
// itself when its body starts, or by SetPriority through its kernel id):
//
//   IdlePriority          SCHED_IDLE
//   LowestPriority        SCHED_OTHER, nice base + 10
//   LowPriority           SCHED_OTHER, nice base + 5
//   NormalPriority        SCHED_OTHER, nice base
//   HighPriority          SCHED_OTHER, nice base - 5
//   HighestPriority       SCHED_OTHER, nice base - 10
//   TimeCriticalPriority  SCHED_OTHER, nice base - 15
//   InheritPriority       nothing: Linux threads inherit policy and nice from their creator
//
// "base" is the nice value of the process when the first thread was started (normally 0).
// Raising above the base (a lower nice value) needs CAP_SYS_NICE or RLIMIT_NICE; without them
// the nice value goes as far as RLIMIT_NICE allows and otherwise stays where it is. Real-time
// policies (SCHED_FIFO/RR) are not used. Priority requests never fail the caller.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "Platform/ThreadId.h"

namespace Platform
{
    // The QThread::Priority values.
    enum ThreadPriority : int
    {
        IdlePriority = 0,
        LowestPriority = 1,
        LowPriority = 2,
        NormalPriority = 3,
        HighPriority = 4,
        HighestPriority = 5,
        TimeCriticalPriority = 6,
        InheritPriority = 7,
    };

    // What the layers above add to every Platform::Thread. Installed once, at start-up.
    struct ThreadHooks
    {
        // On the creating thread: the name the new thread carries.
        std::string (*nameForNewThread)(const std::string& name) = nullptr;
        // On the new thread: runs body(context), with whatever the layer above keeps for the
        // thread's life around it; body never returns by exception from it.
        void (*runBody)(ThreadId id, const std::string& name, void (*body)(void*), void* context) = nullptr;
    };

    // Replaces the hooks (null members: the name as given; the body runs under a catch that
    // ends the process when an exception escapes).
    void SetThreadHooks(const ThreadHooks& hooks);

    namespace detail
    {
        class IThreadBody
        {
        public:
            virtual ~IThreadBody() = default;
            // The thread entry, called on the new thread.
            virtual void Entry() = 0;
        };
    }

    class Thread : public detail::IThreadBody
    {
    public:
        // The name is the one ThreadHooks::nameForNewThread gives; stackSize 0 keeps
        // the system's default. The thread is not started.
        explicit Thread(const std::string& name, std::size_t stackSize = 0);
        // Waits without time-out for the body to return (a derived class must make it return).
        ~Thread() override;

        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;

        // Starts the thread once.
        void Start(ThreadPriority priority = InheritPriority);
        void SetPriority(ThreadPriority priority);

        // The thread's id; a fatal assertion before the body has started.
        ThreadId getID() const;
        static ThreadId GetCurrentThreadID();

        const std::string& Name() const { return m_name; }
        bool IsStarted() const { return m_started; }

    protected:
        // The body.
        virtual void run() = 0;

        // Waits for the body to return; derived classes whose body uses their own members call
        // it from their destructor. Idempotent; never from the thread itself.
        void Wait();

    private:
        void Entry() final;
        static void* ThreadProc(void* self);
        static void RunBody(void* self);

        const std::string m_name;
        const std::size_t m_stackSize;
        pthread_t m_handle{};
        bool m_started = false;
        bool m_joined = false;
        std::mutex m_joinMutex;
        std::atomic<int> m_startPriority{InheritPriority};
        std::atomic<ThreadId> m_id{0};
    };

    namespace detail
    {
        // Applies a priority to the thread with the given kernel id; false when Linux refused
        // all of it (the thread keeps what it had).
        bool ApplyThreadPriority(ThreadId tid, ThreadPriority priority);
    }
}
