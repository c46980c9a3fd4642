#pragma once

// A thread with a message queue: the unit of execution of the system.
//
// Messages that the thread posts to itself go to a local queue without a lock; messages from
// other threads go to a shared queue under the thread's mutex and wake the thread. The loop
// runs the local queue in batches; a batch gives way to waiting cross-thread messages after
// its fourth message, and the whole shared queue is then moved behind the local one.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "iCore/MsgBase.h"
#include "iCore/TimerThread.h"
#include "Platform/Thread.h"
#include "Utils/FuncRAII.h"
#include "Utils/Random.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadContext.h"
#include "Utils/ThreadSync.h"

namespace iCore
{
    class MsgObject;
    class AsyncTasker;

    class ICheckGenerator
    {
    public:
        virtual ~ICheckGenerator() = default;
        virtual int Generate() = 0;
    };

    // A call object run as a task; deleted once it has run.
    class IVirtualInvoke : public Utils::IBasicInterface
    {
    public:
        virtual void Invoke() = 0;
    };

    class VIFunctor : public IVirtualInvoke
    {
    public:
        explicit VIFunctor(const boost::function<void()>& fn) : m_fn(fn) {}
        void Invoke() override { m_fn(); }

    private:
        boost::function<void()> m_fn;
    };

    // Executes one message at a time and deletes it.
    class MsgProcessor
    {
    public:
        // With a timer user, the watchdog is told of the message and lets go of it before it
        // is freed.
        void DoProcessMsg(MsgBase* pT, TimerThreadUser* user = nullptr);
        MsgBase* Running() const { return m_runningMsg.get(); }

    private:
        std::unique_ptr<MsgBase> m_runningMsg;
    };

    class MsgThread : public Platform::Thread, public ICheckGenerator, public Utils::SafeRefServer
    {
    public:
        enum State
        {
            StIdle = 0,
            StRunning = 1,
            StFinished = 2,
        };

        // How long Stop (and the destructor) waits for the thread to end.
        static constexpr int c_stopTimeoutMs = 10000;

        class AsyncTask
        {
        public:
            virtual void Execute() = 0;
            virtual ~AsyncTask() = default;
        };

        class VirtualInvokeTask : public AsyncTask
        {
        public:
            explicit VirtualInvokeTask(IVirtualInvoke* pInvoke);
            void Execute() override;

        private:
            std::unique_ptr<IVirtualInvoke> m_invoke;
        };

        MsgThread(const std::string& name, Platform::ThreadPriority priority, bool start, bool relaxedChecks = false,
                  unsigned stackSize = 0);
        ~MsgThread() override;

        // Starts the thread and returns once its body runs.
        void Run();

        // Queues a message and takes it; throws (the message stays with the caller) unless
        // the thread runs.
        void PutMsg(MsgBase* msg);

        void RequestStop();
        // RequestStop and Wait(c_stopTimeoutMs); true when the thread ended in time.
        bool Stop();
        // Waits for the thread to end, at most timeoutMs (negative: no limit); true when it
        // ended. Never on the thread itself.
        bool Wait(int timeoutMs, bool requestStop);

        bool InCurrentThreadContext() const;
        bool IsRunning() const { return m_state.load() == StRunning; }
        State GetState() const { return static_cast<State>(m_state.load()); }
        void AssertContext() const;
        bool ChecksEnabled() const { return m_checksEnabled; }

        int Generate() override;
        ITimerManager& GetTimerManager() const { return *m_timerThread; }

        void AddObjectToDestroyList(Utils::IVirtualDestroy* p);
        void RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p);
        void MsgObjectDestroyed(MsgObject* pObject);
        void AddCreatedObject() { m_createdObjects.fetch_add(1); }

        // Deferred work on the thread.
        void RunAsyncTask(boost::shared_ptr<AsyncTask> task);
        void AsyncVirtualInvoke(IVirtualInvoke* pInvoke);
        void AddToAsyncDelList(const boost::function<void()>& f);
        template <class T>
        void AsyncDelete(T* p)
        {
            ESS_ASSERT(p != 0);
            Utils::IVirtualDestroy* pD = p;
            AddToAsyncDelList([pD] { delete pD; });
        }
        Utils::ThreadContext CreateContext();

    private:
        void run() override;
        void Work();
        void Loop();
        void FreeAllMessagesInQueue();
        void RunAsyncDelList();
        void ThrowNotRunning() const;
        void ReleaseTasker();

        TimerThreadUser m_timerUser;
        std::deque<MsgBase*> m_localQueue;
        std::deque<MsgBase*> m_sharedQueue;
        std::atomic<Platform::ThreadId> m_threadId{0};
        // The same thread as a pthread handle: comparing it costs no system call, which the
        // kernel id would on every post.
        std::atomic<pthread_t> m_self{0};
        Platform::ThreadId m_ownerThreadId;
        Utils::AtomicInt m_stopRequested;
        Utils::AtomicInt m_waiting;
        Utils::AtomicInt m_crossPending;
        std::atomic<int> m_state{StIdle};
        std::mutex m_mutex;
        std::condition_variable m_wakeCondition;
        std::atomic<int> m_notifiers{0};            // posters between their post and its wake-up
        Platform::ThreadPriority m_priority;
        unsigned m_destroyedObjects = 0;
        std::atomic<unsigned> m_createdObjects{0};
        Utils::Random m_signatureRandom{1};
        TimerThread* m_timerThread;
        MsgProcessor m_processor;
        std::mutex m_taskerMutex;                   // guards m_asyncTasker against its release
        std::shared_ptr<AsyncTasker> m_asyncTasker;
        std::vector<Utils::IVirtualDestroy*> m_destroyList;
        bool m_destroyingList = false;
        std::vector<std::unique_ptr<Utils::FuncRAII>> m_asyncDelList;
        bool m_checksEnabled;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startedEvent;
        // The end of the body, for a Wait with a time-out.
        std::mutex m_endMutex;
        std::condition_variable m_endCondition;
        bool m_bodyDone = false;
    };
}
