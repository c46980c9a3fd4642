#pragma once

// Timers owned by message objects. A timer runs no code itself: when it is due, the shared
// timer thread posts a clone of its event message to the owner's thread.

#include <cstdint>
#include <memory>
#include <string>

#include "iCore/MsgObjectBase.h"
#include "iCore/MsgTemplates.h"
#include "Utils/IBasicInterface.h"

namespace iCore
{
    // The longest interval: 15 days, well below 2^31 ms, so differences survive the tick wrap.
    inline constexpr std::uint32_t c_maxTimerIntervalMs = 1296000000u;

    class IMsgTimer : public Utils::IBasicInterface
    {
    public:
        virtual void Deactivate() = 0;
        virtual void Activate(std::uint32_t startTicks, std::uint32_t intervalMs, bool repeat) = 0;
        virtual std::uint32_t GetWaitTime(std::uint32_t now) const = 0;
        virtual bool FireIfDue(std::uint32_t now, bool force) = 0;
        virtual bool Rearm(std::uint32_t now) = 0;
        virtual void NotifyMsgObjectDestroyed(const MsgObjectBase* pObject) const = 0;
        virtual bool ReleaseIfOwnedBy(const MsgThread* pThread) = 0;
        virtual std::string OwnerInformation() const = 0;
    };

    class ITimerManager : public Utils::IBasicInterface
    {
    public:
        virtual void AddTimer(IMsgTimer* pTimer, std::uint32_t intervalMs, bool repeat) = 0;
        virtual void RemoveTimer(IMsgTimer* pTimer) = 0;
    };

    // The run-time type name of the owner's most derived class.
    std::string TimerOwnerInformation(const MsgObjectBase* pOwner);

    template <class T>
    class MsgTimerT;

    // The fields other than the event are guarded by the timer thread's mutex.
    template <>
    class MsgTimerT<int> : public IMsgTimer
    {
    public:
        // Handler: a member of Owner taking a pointer to the firing timer (or to IMsgTimer).
        template <class Owner, class Arg>
        MsgTimerT(Owner* owner, void (Owner::*handler)(Arg*))
        {
            InitOwner(owner);
            BindEvent(owner, handler);
        }

        ~MsgTimerT() override;
        MsgTimerT(const MsgTimerT&) = delete;
        MsgTimerT& operator=(const MsgTimerT&) = delete;

        // 1 <= intervalMs <= 1296000000; anything else throws "Bad iCore::MsgTimer interval: "
        // and leaves the timer as it was. Starting a running timer restarts it.
        void Start(std::uint32_t intervalMs, bool repeat);

        void SetEventMsg(MsgBase* pMsg);

        // IMsgTimer
        void Deactivate() override { m_active = false; }
        void Activate(std::uint32_t startTicks, std::uint32_t intervalMs, bool repeat) override;
        std::uint32_t GetWaitTime(std::uint32_t now) const override;
        bool FireIfDue(std::uint32_t now, bool force) override;
        bool Rearm(std::uint32_t now) override;
        void NotifyMsgObjectDestroyed(const MsgObjectBase* pObject) const override;
        bool ReleaseIfOwnedBy(const MsgThread* pThread) override;
        std::string OwnerInformation() const override { return m_ownerInfo; }

    private:
        void InitOwner(MsgObjectBase* owner);

        template <class Owner, class Arg>
        void BindEvent(Owner* owner, void (Owner::*handler)(Arg*))
        {
            Arg* self = this;
            MsgBase* pMsg = new MsgParam<Owner*, void (Owner::*)(Arg*), Arg*>(owner, handler, self, true);
            ESS_ASSERT(owner != 0);
            m_pOwner = owner;
            SetEventMsg(pMsg);
        }

        void AssertNotActive() const { ESS_ASSERT(!m_active); }
        void SendEvent();

        std::unique_ptr<MsgBase> m_event;
        MsgObjectBase* m_pOwner = nullptr;
        ITimerManager* m_manager = nullptr;
        bool m_active = false;
        std::uint32_t m_startTicks = 0;
        std::uint32_t m_intervalMs = 0;
        bool m_repeat = false;
        std::string m_ownerInfo;
    };

    using MsgTimer = MsgTimerT<int>;
}
