#pragma once

// The base of every active object: it lives on one message thread, is made, used and
// destroyed there, and is reached from other threads only through messages.

#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "iCore/MsgObjectBase.h"
#include "iCore/MsgTemplates.h"
#include "iCore/MsgTimer.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadSync.h"

namespace iCore
{
    class MsgThread;
    using ThreadSyncEvent = Utils::ThreadSyncEvent;

    class MsgObject : public MsgObjectBase
    {
    public:
        enum ThreadOwnershipMode
        {
            CreatorOwns = 0,
            ThreadOwns = 1,
        };

        MsgObject(MsgThread& thread, ThreadOwnershipMode mode);
        // On the calling thread's message thread.
        explicit MsgObject(ThreadOwnershipMode mode);
        ~MsgObject() override;

        MsgThread& getMsgThread() const;

        // MsgObjectBase
        ITimerManager& GetTimerManager() override;
        bool getDestroyRequested() const override { return m_destroyRequested.Get() != 0; }

        // IMsgObject: a refusal throws to the poster.
        void PutMsg(MsgBase* pMsg) override { PutMsgToThread(pMsg, true); }
        bool IsOnThread(const MsgThread* pThread) const override;

        // Refuses ("Destroy requested" / "Destroy processed") once the object is going away:
        // an exception when throwOnRefusal is set, fatal otherwise. A refused message stays
        // with the caller.
        void PutMsgToThread(MsgBase* pMsg, bool throwOnRefusal);

        // Posts a function object to this object's own thread; it runs there as a message of
        // this object (and is dropped with the object's other messages when it is destroyed).
        template <class F>
        void PutFunctor(const F& f)
        {
            using Msg = MsgParam<MsgObject*, void (MsgObject::*)(const F&), F>;
            std::unique_ptr<MsgBase> p(new Msg(this, &MsgObject::CallFunctor<F>, f, true));
            PutMsgToThread(p.get(), false);
            p.release();
        }

        template <class F>
        void CallFunctor(const F& f)
        {
            f();
        }

        // Runs fn on this object's thread after delayMs (again and again when periodic) until
        // the object is destroyed.
        void RunDelayed(const boost::function<void()>& fn, int delayMs, bool periodic);

        // Deletes this object later on its thread, after the current message.
        void AsyncDeleteSelf();

        void OnDelayTimer(IMsgTimer* timer);
        // The thread side of a destruction from another thread.
        void OnDestroy(boost::shared_ptr<ThreadSyncEvent> syncEvent);

        class DelayRunner;

    protected:
        void CheckContext() const;

    private:
        void Init(MsgThread& thread, ThreadOwnershipMode mode);

        Utils::SafeRef<MsgThread> m_thread;
        Utils::AtomicInt m_destroyRequested;
        Utils::AtomicInt m_destroyProcessed;
        std::unique_ptr<DelayRunner> m_delayRunner;
        bool m_ownedByThread = false;
    };
}
