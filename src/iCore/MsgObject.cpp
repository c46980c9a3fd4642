/*
 * Ties an object to its message thread from construction to destruction. Init draws a signature,
 * counts the object on the thread and may put it on the thread's destroy list; the destructor
 * takes it off that list and has the thread drop the messages still queued for it. Posts pass
 * through PutMsgToThread, which refuses them once a destruction from another thread has begun.
 * Delayed functions sit in a DelayRunner, and their timer ticks come back as messages of the
 * object.
 */
#include "iCore/MsgObject.h"

#include <algorithm>
#include <vector>

#include <boost/make_shared.hpp>

#include "iCore/AsyncTasker.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"
#include "Utils/FuncRAII.h"

namespace iCore
{
    // Delayed functions of an object: one timer per function, owned by the object.
    class MsgObject::DelayRunner
    {
    public:
        struct Item
        {
            Item(MsgObject* owner, const boost::function<void()>& f, bool p)
                : timer(owner, &MsgObject::OnDelayTimer), fn(f), periodic(p)
            {
            }
            MsgTimerT<int> timer;
            boost::function<void()> fn;
            bool periodic;
        };

        explicit DelayRunner(MsgObject* pObject) : m_pObject(pObject) {}

        void Add(const boost::function<void()>& fn, int delayMs, bool periodic)
        {
            ESS_ASSERT(fn);
            ESS_ASSERT(delayMs > 0);
            // Each item has its own heap block, so the timer address by which Find recognises it
            // stays the same when the vector grows.
            auto item = std::make_unique<Item>(m_pObject, fn, periodic);
            item->timer.Start(static_cast<std::uint32_t>(delayMs), periodic);
            m_list.push_back(std::move(item));
        }

        void RunItem(IMsgTimer* timer)
        {
            auto i = Find(timer);
            ESS_ASSERT(i != m_list.end());
            Item* pItem = i->get();
            // A one-shot item goes after its call, also when the call throws. The list may have
            // grown meanwhile, so it is looked up again.
            Utils::FuncRAII erase([this, pItem] {
                if (pItem->periodic) return;
                auto j = std::find_if(m_list.begin(), m_list.end(), [pItem](auto& p) { return p.get() == pItem; });
                if (j != m_list.end()) m_list.erase(j);
            });
            pItem->fn();
        }

    private:
        std::vector<std::unique_ptr<Item>>::iterator Find(IMsgTimer* timer)
        {
            return std::find_if(m_list.begin(), m_list.end(), [timer](auto& p) { return &p->timer == timer; });
        }

        MsgObject* m_pObject;
        std::vector<std::unique_ptr<Item>> m_list;
    };

    MsgObject::MsgObject(MsgThread& thread, ThreadOwnershipMode mode) : m_thread()
    {
        Init(thread, mode);
    }

    MsgObject::MsgObject(ThreadOwnershipMode mode)
    {
        Init(CurrentMsgThread(), mode);
    }

    void MsgObject::Init(MsgThread& thread, ThreadOwnershipMode mode)
    {
        // Zero is kept for destroyed objects, so drawing repeats until the value is non-zero.
        int signature = 0;
        while (signature == 0) signature = thread.Generate();
        m_checkSignature.Set(signature);
        thread.AddCreatedObject();
        m_thread = Utils::SafeRef<MsgThread>(&thread);
        // Reads m_thread, so it can only run after the assignment above.
        CheckContext();
        ESS_ASSERT(m_thread->IsRunning());
        if (mode == ThreadOwns)
        {
            m_thread->AddObjectToDestroyList(this);
            m_ownedByThread = true;
        }
    }

    MsgObject::~MsgObject()
    {
        MsgThread& thread = getMsgThread();
        const bool checksEnabled = thread.ChecksEnabled();
        CheckContext();
        if (m_ownedByThread) thread.RemoveObjectFromDestroyList(this);
        m_delayRunner.reset();
        if (checksEnabled || thread.IsRunning())
        {
            if (thread.InCurrentThreadContext())
            {
                thread.MsgObjectDestroyed(this);
            }
            else
            {
                // The other-thread case, which CheckContext rejects unless the thread has relaxed
                // checks. Setting the flag makes this object refuse new messages, so the remaining
                // work is posted through the thread's tasker, a separate object. This destructor
                // then blocks until OnDestroy has run there, which keeps the object's memory in
                // place meanwhile.
                m_destroyRequested.Set(1);
                m_destroyProcessed.Set(0);
                auto syncEvent = Utils::ThreadSyncEvent::Create(true);
                thread.RunAsyncTask(boost::make_shared<AsyncExecuteDestroyTask>(this, syncEvent));
                if (!syncEvent->Wait(10000)) ESS_ASSERT(0 && "Wait fail!");
                ESS_ASSERT(m_destroyProcessed.Get());
            }
        }
        m_thread.Clear();
        m_checkSignature.Set(0);
    }

    MsgThread& MsgObject::getMsgThread() const
    {
        return *m_thread;
    }

    ITimerManager& MsgObject::GetTimerManager()
    {
        return getMsgThread().GetTimerManager();
    }

    bool MsgObject::IsOnThread(const MsgThread* pThread) const
    {
        return m_thread.Get() == pThread;
    }

    void MsgObject::CheckContext() const
    {
        // With relaxed checks this does nothing, and a call from a wrong thread goes unnoticed
        // here.
        if (getMsgThread().ChecksEnabled()) ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    }

    void MsgObject::PutMsgToThread(MsgBase* pMsg, bool throwOnRefusal)
    {
        const char* refusal = nullptr;
        if (m_destroyRequested.Get())
            refusal = "Destroy requested";
        else if (m_destroyProcessed.Get())
            refusal = "Destroy processed";
        if (refusal != nullptr)
        {
            if (throwOnRefusal) ESS_THROW_MSG(ESS::Exception, ESS::MakeMessage(refusal));
            ESS_HALT(refusal);
        }
        ESS_ASSERT(pMsg);
        // Can throw even when throwOnRefusal is false, namely when the thread is not running. The
        // message then still belongs to the caller.
        getMsgThread().PutMsg(pMsg);
    }

    void MsgObject::RunDelayed(const boost::function<void()>& fn, int delayMs, bool periodic)
    {
        // Made on first use, so an object without delayed functions holds just a null pointer.
        if (!m_delayRunner) m_delayRunner = std::make_unique<DelayRunner>(this);
        m_delayRunner->Add(fn, delayMs, periodic);
    }

    void MsgObject::AsyncDeleteSelf()
    {
        getMsgThread().AsyncDelete(this);
    }

    void MsgObject::OnDelayTimer(IMsgTimer* timer)
    {
        DelayRunner* runner = m_delayRunner.get();
        // Posting puts the function in line with the object's other messages instead of running it
        // inside the timer callback.
        PutFunctor([runner, timer] { runner->RunItem(timer); });
    }

    void MsgObject::OnDestroy(boost::shared_ptr<ThreadSyncEvent> syncEvent)
    {
        m_destroyProcessed.Set(1);
        ESS_ASSERT(syncEvent.get() != 0);
        getMsgThread().MsgObjectDestroyed(this);
        // Must come last: it lets the waiting destructor go on, after which this object may no
        // longer be touched.
        syncEvent->Ready();
    }
}
