/*
 * Keeps the state of one timer and turns a due time into a posted message. Start checks the
 * interval and passes the timer to the manager; activation, due test and rearming then work on
 * tick values handed in by the caller. The stored event is cloned for each firing, so it can serve
 * a repeating timer.
 */
#include "iCore/MsgTimer.h"

#include <exception>
#include <typeinfo>

#include "Platform/TypeName.h"

namespace iCore
{
    std::string TimerOwnerInformation(const MsgObjectBase* pOwner)
    {
        ESS_ASSERT(pOwner != 0);
        return Platform::RawTypeName(typeid(*pOwner));
    }

    MsgTimerT<int>::~MsgTimerT()
    {
        // The manager was given a raw pointer to this timer, so it must drop it before the fields
        // go.
        if (m_manager != nullptr) m_manager->RemoveTimer(this);
    }

    void MsgTimerT<int>::InitOwner(MsgObjectBase* owner)
    {
        ESS_ASSERT(owner != 0);
        m_pOwner = owner;
        m_manager = &owner->GetTimerManager();
        // For a timer that is a member, the owner is still under construction, so this names the
        // class whose constructor is running.
        m_ownerInfo = TimerOwnerInformation(owner);
    }

    void MsgTimerT<int>::SetEventMsg(MsgBase* pMsg)
    {
        // The event has no lock, so it may be replaced only while no firing can clone it.
        AssertNotActive();
        m_event.reset(pMsg);
    }

    void MsgTimerT<int>::Start(std::uint32_t intervalMs, bool repeat)
    {
        // A negative int cast by a caller is refused too: -1 arrives as 4294967295.
        if (intervalMs < 1 || intervalMs > c_maxTimerIntervalMs)
            ESS_THROW_MSG(ESS::Exception, L"Bad iCore::MsgTimer interval: " + std::to_wstring(intervalMs));
        m_manager->AddTimer(this, intervalMs, repeat);
    }

    void MsgTimerT<int>::Activate(std::uint32_t startTicks, std::uint32_t intervalMs, bool repeat)
    {
        m_active = true;
        m_startTicks = startTicks;
        m_intervalMs = intervalMs;
        m_repeat = repeat;
    }

    std::uint32_t MsgTimerT<int>::GetWaitTime(std::uint32_t now) const
    {
        ESS_ASSERT(m_active);
        // Unsigned subtraction survives the tick wrap: start 4294967290 and now 10 give 16
        // elapsed, so an interval of 100 leaves 84.
        const std::uint32_t elapsed = now - m_startTicks;
        return elapsed >= m_intervalMs ? 0u : m_intervalMs - elapsed;
    }

    bool MsgTimerT<int>::FireIfDue(std::uint32_t now, bool force)
    {
        if (!force && GetWaitTime(now) != 0) return false;
        Deactivate();
        SendEvent();
        return true;
    }

    bool MsgTimerT<int>::Rearm(std::uint32_t now)
    {
        if (!m_repeat) return false;
        m_active = true;
        // Counts from now, not from the missed due time: with interval 100, a rearm at 105 is next
        // due at 205.
        m_startTicks = now;
        return true;
    }

    void MsgTimerT<int>::NotifyMsgObjectDestroyed(const MsgObjectBase* pObject) const
    {
        const bool blockEvent = m_event && m_event->IsDestinationTo(pObject);
        ESS_ASSERT(!blockEvent);
    }

    bool MsgTimerT<int>::ReleaseIfOwnedBy(const MsgThread* pThread)
    {
        if (m_pOwner == nullptr || !m_pOwner->IsOnThread(pThread)) return false;
        Deactivate();
        return true;
    }

    void MsgTimerT<int>::SendEvent()
    {
        ESS_ASSERT(m_event.get() != 0);
        ESS_ASSERT(m_pOwner);
        std::unique_ptr<MsgBase> clone(m_event->Clone());
        try
        {
            m_pOwner->PutMsg(clone.get());
            clone.release();
        }
        catch (const std::exception& e)
        {
            ESS_HALT("PutMsgInQueue failed for owner " + m_ownerInfo + "\n" + e.what());
        }
    }
}
