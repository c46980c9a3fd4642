#pragma once

// The parts of a message object that messages and timers see.

#include "ESS/Assert.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadSync.h"

namespace iCore
{
    class MsgBase;
    class MsgThread;
    class ITimerManager;

    // The signature that lets a message prove it still hits the object it was made for:
    // non-zero while the object lives, 0 after its destruction. Read by posters on any thread.
    class ICheckObject
    {
    public:
        void SignatureCheck(int signature) const { ESS_ASSERT(signature == m_checkSignature.Get()); }
        int CurrentSignature() const { return m_checkSignature.Get(); }

    protected:
        Utils::AtomicInt m_checkSignature;
    };

    // Where messages are put.
    class IMsgObject : public Utils::IBasicInterface
    {
    public:
        virtual void PutMsg(MsgBase* pMsg) = 0;
        virtual bool IsOnThread(const MsgThread* pThread) const = 0;
    };

    class MsgObjectBase : public ICheckObject,
                          public virtual Utils::IVirtualDestroy,
                          public virtual IMsgObject,
                          public virtual Utils::SafeRefServer
    {
    public:
        virtual ITimerManager& GetTimerManager() = 0;
        virtual bool getDestroyRequested() const = 0;
    };
}
