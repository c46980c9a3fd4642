/*
 * Runs a message loop on a thread of its own and manages the queues that feed it. Posts from the
 * thread itself go to m_localQueue without a lock; posts from other threads go to m_sharedQueue
 * under m_mutex, and the loop moves them over in order. The processor runs one message at a time
 * and deletes it afterwards. Run returns once the thread can take posts. At the end the thread
 * runs deferred deletions, deletes the objects it owns, frees queued messages and releases its
 * tasker, and only then reports to Wait that the body is done.
 */
#include "iCore/MsgThread.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <boost/container/small_vector.hpp>
#include <boost/make_shared.hpp>

#include "ESS/ExceptionInfo.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"
#include "Platform/Mutex.h"
#include "ESS/OsTryCatch.h"
#include "Utils/DelayInit.h"

namespace iCore
{
    namespace
    {
        // The process-wide lock of the message threads, made at start-up and never freed; the
        // threads count themselves under it.
        Platform::Mutex* GPLock = nullptr;
        int g_threadCount = 0;

        Utils::DelayInit g_initLock([] { GPLock = new Platform::Mutex; }, 0);

        // While posts from other threads are pending, the loop leaves the local queue after this
        // many messages to fetch them. With none pending it carries on until the local queue is
        // empty.
        constexpr unsigned c_batchCut = 4;
    }

    // ---------------------------------------------------------------- MsgProcessor

    void MsgProcessor::DoProcessMsg(MsgBase* pT, TimerThreadUser* user)
    {
        ESS_ASSERT(pT != 0);
        // Messages do not nest: starting one inside another would delete the outer message while
        // its handler is still running.
        if (m_runningMsg) ESS_HALT("");
        m_runningMsg.reset(pT);
        if (user != nullptr) user->MsgBegins(pT);
        // Deletes the message however Execute ends; the watchdog lets go of it first.
        struct Release
        {
            std::unique_ptr<MsgBase>& msg;
            TimerThreadUser* user;
            ~Release()
            {
                if (user != nullptr) user->MsgEnds();
                msg.reset();
            }
        } release{m_runningMsg, user};
        pT->Execute();
    }

    // ---------------------------------------------------------------- tasks

    MsgThread::VirtualInvokeTask::VirtualInvokeTask(IVirtualInvoke* pInvoke)
    {
        ESS_ASSERT(pInvoke != 0);
        m_invoke.reset(pInvoke);
    }

    void MsgThread::VirtualInvokeTask::Execute()
    {
        ESS_ASSERT(m_invoke != 0);
        m_invoke->Invoke();
        // Frees the invoke object here on the thread, not when the last reference to the task
        // goes.
        m_invoke.reset();
    }

    // ---------------------------------------------------------------- MsgThread

    MsgThread::MsgThread(const std::string& name, Platform::ThreadPriority priority, bool start, bool relaxedChecks,
                         unsigned stackSize)
        : Platform::Thread(name, stackSize),
          m_timerUser(0),
          m_ownerThreadId(Platform::Thread::GetCurrentThreadID()),
          m_priority(priority),
          m_timerThread(&m_timerUser.GetTimerThread()),
          m_checksEnabled(!relaxedChecks)
    {
        ESS_ASSERT(GPLock != 0);
        {
            Platform::MutexLocker lock(*GPLock);
            ++g_threadCount;
        }
        if (start) Run();
    }

    MsgThread::~MsgThread()
    {
        ESS_ASSERT(m_ownerThreadId == Platform::Thread::GetCurrentThreadID());
        // The members below are used by the body until it returns: it must have ended.
        const bool stopped = Wait(c_stopTimeoutMs, true);
        ESS_ASSERT(stopped && "MsgThread stop timeout");
        // The body reports its end while run() still holds m_endMutex, so the thread itself has
        // yet to return; this waits for that too.
        if (IsStarted()) Platform::Thread::Wait();
        // A poster may still be waking the (ended) loop after its post.
        while (m_notifiers.load(std::memory_order_acquire) != 0) std::this_thread::yield();

        m_startedEvent.reset();
        // The thread empties this list at its own end; actions added after that run here, on the
        // owner's thread.
        RunAsyncDelList();
        for (Utils::IVirtualDestroy* p : m_destroyList) delete p;
        m_destroyList.clear();
        ReleaseTasker();
        {
            Platform::MutexLocker lock(*GPLock);
            --g_threadCount;
        }
    }

    void MsgThread::Run()
    {
        // No step returns the state to idle, so a thread can be run once only.
        ESS_ASSERT(m_state == StIdle);
        m_startedEvent = Utils::ThreadSyncEvent::Create(true);
        Start(m_priority);
        // The event is set after the thread has stored its id and state and made its tasker, so
        // the caller may post as soon as this returns.
        m_startedEvent->Wait(Utils::c_infiniteTimeout);
        ESS_ASSERT(m_state != StIdle);
    }

    void MsgThread::run()
    {
        m_threadId.store(Platform::Thread::GetCurrentThreadID());
        m_self.store(pthread_self());
        m_state.store(StRunning);
        {
            // Made only after m_self and m_state are set: the tasker is itself a message object,
            // and its construction asserts a running thread and, with checks on, the right
            // context.
            auto tasker = std::make_shared<AsyncTasker>(*this);
            std::lock_guard lock(m_taskerMutex);
            m_asyncTasker = tasker;
        }
        m_startedEvent->Ready();

        auto work = [this] { Work(); };
        Utils::ExecuterWrapper<decltype(work)> executor(work);
        std::unique_ptr<Utils::ExceptionInfo> info = Platform::OsTryCatch(executor, Platform::enOsTCTRegular);
        if (info) ESS::HaltOnUnexpected(*info, L"MsgThread::run");
        m_state.store(StFinished);

        std::lock_guard lock(m_endMutex);
        // Set under the mutex and used as the wait predicate, so a waiter that comes late or wakes
        // for no reason still gets the right answer.
        m_bodyDone = true;
        m_endCondition.notify_all();
    }

    void MsgThread::Work()
    {
        detail::RegisterMsgThread(*this);
        struct Unregister
        {
            // Drops the registration however Work is left, and only after the clean-up below.
            ~Unregister() { detail::UnregisterMsgThread(); }
        } unregister;

        Loop();

        // Comes while the state is still running, because these actions may destroy thread-owned
        // objects and RemoveObjectFromDestroyList asserts a running thread.
        RunAsyncDelList();

        m_destroyingList = true;
        // A destructor may create further thread-owned objects, so the loop uses an index and
        // reads the size each time; iterators would not survive the growth. Meanwhile
        // m_destroyingList stops RemoveObjectFromDestroyList from erasing entries, which would
        // shift the indices.
        for (std::size_t i = 0; i < m_destroyList.size(); ++i) delete m_destroyList[i];
        m_destroyList.clear();
        m_destroyingList = false;

        m_timerThread->RemoveTimersOf(this);

        // Must precede the freeing of the queues. Posters test the state under m_mutex, and the
        // freeing takes the same mutex, so a late message is either already queued and freed or
        // refused.
        m_state.store(StFinished);
        FreeAllMessagesInQueue();

        // The tasker counts as a created object, so it has to go before the two counters are
        // compared.
        ReleaseTasker();

        const unsigned created = m_createdObjects.load();
        if (m_checksEnabled && created != m_destroyedObjects)
            ESS_HALT("Msg object leak: created " + std::to_string(created) + " != destroyed " +
                     std::to_string(m_destroyedObjects));
    }

    void MsgThread::Loop()
    {
        if (m_stopRequested.Get()) return;
        do
        {
            if (!m_localQueue.empty())
            {
                unsigned k = 0;
                while (!m_stopRequested.Get())
                {
                    MsgBase* p = m_localQueue.front();
                    // Taken off the queue before it runs: if the handler destroys an object,
                    // MsgObjectDestroyed goes through this queue and must not find the running
                    // message there.
                    m_localQueue.pop_front();
                    // This thread is the counter's only writer, so a load and a store make
                    // the increment; the watchdog only reads it.
                    auto& activity = m_timerUser.m_activity;
                    activity.store(activity.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    m_processor.DoProcessMsg(p, &m_timerUser);
                    // Two steps per message: starting from 0, the first message runs at 1 and
                    // leaves 2, so an odd value means that a message is running.
                    activity.store(activity.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    ++k;
                    // With five local messages and a post pending, four run, the post is queued
                    // behind the fifth, and the fifth runs next.
                    if (m_crossPending.Get() && k >= c_batchCut) break;
                    if (m_localQueue.empty()) break;
                }
            }

            std::unique_lock lock(m_mutex);
            if (!m_stopRequested.Get())
            {
                if (!m_sharedQueue.empty())
                {
                    if (m_localQueue.empty())
                        m_localQueue.swap(m_sharedQueue);
                    else
                    {
                        // Local messages left over from the cut keep their place ahead of the
                        // newly fetched ones.
                        m_localQueue.insert(m_localQueue.end(), m_sharedQueue.begin(), m_sharedQueue.end());
                        m_sharedQueue.clear();
                    }
                    m_crossPending.Set(0);
                }
                else if (m_localQueue.empty())
                {
                    m_waiting.Set(1);
                    m_timerUser.m_activity.store(0, std::memory_order_relaxed);
                    // Needs no predicate, since the outer loop tests everything again after a
                    // wake-up without cause. Both queues were found empty under this mutex, so a
                    // post cannot slip in unseen before the wait.
                    m_wakeCondition.wait(lock);
                    m_waiting.Set(0);
                }
            }
        } while (!m_stopRequested.Get());
    }

    void MsgThread::ReleaseTasker()
    {
        // Swapped out under the lock but destroyed after it, so that the tasker's destructor,
        // which calls back into this thread object, does not run with m_taskerMutex held.
        std::shared_ptr<AsyncTasker> tasker;
        {
            std::lock_guard lock(m_taskerMutex);
            tasker.swap(m_asyncTasker);
        }
    }

    void MsgThread::FreeAllMessagesInQueue()
    {
        {
            std::lock_guard lock(m_mutex);
            m_localQueue.insert(m_localQueue.end(), m_sharedQueue.begin(), m_sharedQueue.end());
            m_sharedQueue.clear();
        }
        while (!m_localQueue.empty())
        {
            // Removed before the delete because a message may own its argument, and destroying
            // that can lead back to this queue through MsgObjectDestroyed.
            MsgBase* p = m_localQueue.front();
            m_localQueue.pop_front();
            ESS_ASSERT(p);
            delete p;
        }
    }

    void MsgThread::ThrowNotRunning() const
    {
        std::ostringstream id;
        id << reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_threadId.load()));
        const std::string text = "Can't execute PutMsg because thread " + Name() + "[" + id.str() + "] is not running";
        ESS_THROW_MSG(ESS::Exception, ESS::MakeMessage(text));
    }

    // Takes ownership of the message only by returning normally; when it throws, nothing was
    // queued and the caller still owns it.
    void MsgThread::PutMsg(MsgBase* msg)
    {
        // Only the thread itself uses m_localQueue, so this path needs no lock. It needs no
        // wake-up either, as the loop cannot be asleep while its own thread is posting.
        if (InCurrentThreadContext())
        {
            if (!IsRunning()) ThrowNotRunning();
            m_localQueue.push_back(msg);
            return;
        }
        bool wake = false;
        {
            std::unique_lock lock(m_mutex);
            if (!IsRunning())
            {
                lock.unlock();   // the refusal is raised outside the lock (its hooks may log)
                ThrowNotRunning();
            }
            m_sharedQueue.push_back(msg);
            if (!m_crossPending.Get()) m_crossPending.Set(1);   // spares the line a write per post
            // Only a sleeping loop needs the wake-up; it sets the flag under this mutex and is
            // inside its wait by the time we hold the mutex.
            wake = m_waiting.Get() != 0;
            if (wake) m_notifiers.fetch_add(1, std::memory_order_relaxed);
        }
        if (!wake) return;
        // Woken after unlocking, so that the loop does not wake only to block on our mutex.
        // The destructor waits for m_notifiers to drop to 0 before the condition goes.
        m_wakeCondition.notify_one();
        // The last access to this object, after which the destructor may proceed. The release
        // order pairs with its acquire load.
        m_notifiers.fetch_sub(1, std::memory_order_release);
    }

    void MsgThread::RequestStop()
    {
        if (!IsRunning()) return;
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so that the request cannot fall between the loop's test of the flag
        // and its wait, where the wake-up would be lost.
        m_stopRequested.Set(1);
        if (!InCurrentThreadContext()) m_wakeCondition.notify_one();
    }

    bool MsgThread::Stop()
    {
        if (!IsRunning()) return true;
        return Wait(c_stopTimeoutMs, true);
    }

    bool MsgThread::Wait(int timeoutMs, bool requestStop)
    {
        // The thread would be waiting for its own end.
        ESS_ASSERT(!InCurrentThreadContext());
        if (requestStop) RequestStop();
        if (!IsStarted()) return true;
        std::unique_lock lock(m_endMutex);
        // A negative timeout means no limit, and the result is then always true.
        if (timeoutMs < 0)
        {
            m_endCondition.wait(lock, [this] { return m_bodyDone; });
            return true;
        }
        return m_endCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bodyDone; });
    }

    bool MsgThread::InCurrentThreadContext() const
    {
        // Relaxed order is enough: the thread sees its own earlier store, and any other thread
        // gets false whether it reads zero or the stored handle.
        const pthread_t self = m_self.load(std::memory_order_relaxed);
        return self != 0 && pthread_equal(self, pthread_self()) != 0;
    }

    void MsgThread::AssertContext() const
    {
        if (!InCurrentThreadContext()) ESS_ASSERT(false && "Not in thread context");
    }

    int MsgThread::Generate()
    {
        // The cast can give negative values, which are valid signatures; a zero is drawn again by
        // MsgObject::Init.
        return static_cast<int>(m_signatureRandom.Next(4294967295u));
    }

    void MsgThread::AddObjectToDestroyList(Utils::IVirtualDestroy* p)
    {
        ESS_ASSERT(InCurrentThreadContext());
        ESS_ASSERT(IsRunning());
        ESS_ASSERT(p != 0);
        m_destroyList.push_back(p);
    }

    void MsgThread::RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p)
    {
        ESS_ASSERT(InCurrentThreadContext());
        ESS_ASSERT(IsRunning());
        ESS_ASSERT(p != 0);
        if (m_destroyingList) return;
        auto i = std::find(m_destroyList.begin(), m_destroyList.end(), p);
        ESS_ASSERT(i != m_destroyList.end());
        m_destroyList.erase(i);
    }

    void MsgThread::MsgObjectDestroyed(MsgObject* pObject)
    {
        AssertContext();
        // Catches a handler that deletes its own destination. Such an object has to use
        // AsyncDeleteSelf, which leaves the deletion until after the current message.
        if (MsgBase* p = m_processor.Running()) ESS_ASSERT(!p->IsDestinationTo(pObject) && "Delete self!");
        ++m_destroyedObjects;

        // Posts not yet fetched may be for this object too, so they are merged first. In the
        // finished state FreeAllMessagesInQueue has already done that.
        if (m_state.load() != StFinished)
        {
            std::lock_guard lock(m_mutex);
            m_localQueue.insert(m_localQueue.end(), m_sharedQueue.begin(), m_sharedQueue.end());
            m_sharedQueue.clear();
        }
        // One pass: the object's messages go to the cleaner, the others keep their order.
        boost::container::small_vector<MsgBase*, 16> cleaner;
        // The count is fixed beforehand because kept messages go to the back. With A1 B1 A2 B2
        // queued and A destroyed, four steps leave B1 B2.
        for (std::size_t n = m_localQueue.size(); n != 0; --n)
        {
            MsgBase* pMsg = m_localQueue.front();
            m_localQueue.pop_front();
            ESS_ASSERT(pMsg);
            if (pMsg->IsDestinationTo(pObject))
                cleaner.push_back(pMsg);
            else
                m_localQueue.push_back(pMsg);
        }
        // Deleted only after the pass: an argument owned by a message may be another message
        // object, whose destruction enters this method again and needs a whole queue.
        for (MsgBase* pMsg : cleaner) delete pMsg;

        m_timerThread->NotifyMsgObjectDestroyed(pObject);
    }

    void MsgThread::RunAsyncTask(boost::shared_ptr<AsyncTask> task)
    {
        ESS_ASSERT(task.get() != 0);
        // Held while posting: the thread releases its executor only under this lock.
        std::lock_guard lock(m_taskerMutex);
        ESS_ASSERT(m_asyncTasker.get() != 0);
        m_asyncTasker->PostTask(task);
    }

    void MsgThread::AsyncVirtualInvoke(IVirtualInvoke* pInvoke)
    {
        ESS_ASSERT(pInvoke != 0);
        RunAsyncTask(boost::make_shared<VirtualInvokeTask>(pInvoke));
    }

    void MsgThread::AddToAsyncDelList(const boost::function<void()>& f)
    {
        ESS_ASSERT(f);
        m_asyncDelList.push_back(std::make_unique<Utils::FuncRAII>(f));
        // Each addition posts its own task; the first to run empties the list, and the later ones
        // find nothing to do.
        AsyncVirtualInvoke(new VIFunctor([this] { RunAsyncDelList(); }));
    }

    void MsgThread::RunAsyncDelList()
    {
        // An action may ask for more deferred work; that goes to a fresh list and a new task
        // (or to the next pass here at thread end).
        while (!m_asyncDelList.empty())
        {
            std::vector<std::unique_ptr<Utils::FuncRAII>> list;
            list.swap(m_asyncDelList);
            // Destroying the FuncRAII is what runs its action.
            for (auto& p : list) p.reset();
        }
    }

    Utils::ThreadContext MsgThread::CreateContext()
    {
        const Platform::ThreadId id = getID();
        const bool onThread = InCurrentThreadContext();
        // Captures this, so the context must not be used to run functions after the thread object
        // is gone. A delay below 1 is posted directly; a longer one is first posted to the thread,
        // and the delayed call is set up there.
        auto runFn = [this](Utils::ThreadContext::Fn fn, int delayMs) {
            ESS_ASSERT(fn);
            if (delayMs < 1)
                MsgThreadFn(*this, fn);
            else
                MsgThreadFn(*this, [this, fn, delayMs] { MsgThreadFnDelayed(*this, fn, delayMs); });
        };
        return Utils::ThreadContext(runFn, onThread, id);
    }
}
