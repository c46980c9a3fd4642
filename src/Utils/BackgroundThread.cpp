/*
 * Runs tasks one by one on a single named thread. Exec puts a task into a locked queue and Loop
 * takes it out and calls it; the synchronous path adds an event that the task signals when it
 * ends. Stopping is a queued task as well, so it keeps its place behind earlier work.
 */
#include "Utils/BackgroundThread.h"

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/ThreadSync.h"

namespace Utils
{
    namespace
    {
        class Bt : public IWorkerThread
        {
        public:
            explicit Bt(const std::string& name)
            {
                // m_runner is the last member, so the queue and flags that Loop uses already exist
                // when the thread starts.
                m_runner = ThreadRunFn([this] { Loop(); }, name);
                // An empty task through the synchronous path, so that the loop has recorded its id.
                SyncImpl([] {}, c_infiniteTimeout);
                ESS_ASSERT(m_id);
            }

            ~Bt() override
            {
                // Queued before the reset, because Loop would otherwise stay blocked in its
                // unlimited Get. Tasks queued behind this one are not run.
                Exec([this] { m_stop = true; });
                m_runner.reset();
            }

            void Exec(boost::function<void()> f) override
            {
                ESS_ASSERT(f);
                m_queue.Put(std::move(f));
            }

            bool ExecSync(const boost::function<void()>& f, unsigned timeoutMs) override
            {
                ESS_ASSERT(m_id);
                ESS_ASSERT(f);
                // Waiting here would deadlock, as the loop cannot reach a new task until the
                // current one returns.
                if (Platform::Thread::GetCurrentThreadID() == *m_id)
                {
                    f();
                    return true;
                }
                return SyncImpl(f, timeoutMs);
            }

        private:
            bool SyncImpl(const boost::function<void()>& f, unsigned timeoutMs)
            {
                boost::shared_ptr<ThreadSyncEvent> event = ThreadSyncEvent::Create(true);
                // Both are captured by value, so f outlives a caller that timed out; whatever f
                // refers to must do so too.
                Exec([event, f] {
                    // Signalled after f, also when f throws; the task's reference keeps the
                    // event alive after a time-out of the waiter.
                    struct Signal
                    {
                        ThreadSyncEvent& e;
                        ~Signal() { e.Ready(); }
                    } signal{*event};
                    f();
                });
                return event->Wait(timeoutMs);
            }

            void Loop()
            {
                m_id = Platform::Thread::GetCurrentThreadID();
                while (!m_stop)
                {
                    boost::optional<boost::function<void()>> task = m_queue.Get(c_infiniteTimeout);
                    task.get()();
                }
            }

            bool m_stop = false;                       // only touched on the worker thread
            MutexedQueue<boost::function<void()>> m_queue;
            boost::optional<Platform::ThreadId> m_id;  // written once before the first task ran
            std::unique_ptr<IVirtualDestroy> m_runner;
        };
    }

    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name)
    {
        return std::make_unique<Bt>(name);
    }
}
