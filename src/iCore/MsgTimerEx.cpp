/*
 * Runs a callback through a list of entries, each with its own timer, of which only the last can
 * be alive. Start and Stop retire that entry, and a firing passes through DoCallback, which runs
 * the function only for a live one. Deletion waits for a posted message because the retired entry
 * may be the one whose callback is running.
 */
#include "iCore/MsgTimerEx.h"

#include "iCore/MsgThread.h"
#include "Utils/FuncRAII.h"

namespace iCore
{
    MsgTimerEx::Impl::Impl(MsgThread& thread, const boost::function<void(Impl*)>& fn, int intervalMs, bool periodic)
        : MsgObject(thread, CreatorOwns), m_timer(this, &Impl::OnTimer), m_fn(fn), m_periodic(periodic)
    {
        ESS_ASSERT(m_fn);
        m_timer.Start(static_cast<std::uint32_t>(intervalMs), periodic);
    }

    void MsgTimerEx::Impl::MarkAsDead()
    {
        ESS_ASSERT(Alive());
        m_alive = false;
    }

    void MsgTimerEx::Impl::OnTimer(MsgTimerT<int>*)
    {
        m_fn(this);
    }

    MsgTimerEx::MsgTimerEx(MsgThread& thread) : MsgObject(thread, CreatorOwns) {}

    MsgTimerEx::~MsgTimerEx()
    {
        m_timers.clear();
    }

    void MsgTimerEx::AssertContext() const
    {
        ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    }

    void MsgTimerEx::Retire()
    {
        AssertContext();
        if (!m_timers.empty() && m_timers.back().Alive())
        {
            m_timers.back().MarkAsDead();
            PostCleanup();
        }
    }

    void MsgTimerEx::Start(const boost::function<void()>& fn, int intervalMs, bool periodic)
    {
        AssertContext();
        ESS_ASSERT(fn);
        // Must come before the push, since Retire looks only at the last entry.
        Retire();
        boost::function<void(Impl*)> call = [this, fn](Impl* t) { DoCallback(t, fn); };
        m_timers.push_back(new Impl(getMsgThread(), call, intervalMs, periodic));
    }

    void MsgTimerEx::Stop()
    {
        Retire();
    }

    void MsgTimerEx::DoCallback(Impl* t, const boost::function<void()>& fn)
    {
        ESS_ASSERT(t != 0);
        // A firing already queued when its entry was retired still arrives here and is dropped.
        if (!t->Alive())
        {
            PostCleanup();
            return;
        }
        ESS_ASSERT(!m_timers.empty());
        ESS_ASSERT(&m_timers.back() == t);
        Utils::FuncRAII done([this, t] {
            // Tested again because fn may have called Start or Stop, which already marked t dead,
            // and MarkAsDead asserts a live entry.
            if (t->Alive() && !t->Periodic())
            {
                t->MarkAsDead();
                PostCleanup();
            }
        });
        fn();
    }

    void MsgTimerEx::PostCleanup()
    {
        using Msg = MsgSimple<MsgTimerEx*, void (MsgTimerEx::*)()>;
        std::unique_ptr<MsgBase> p(new Msg(this, &MsgTimerEx::Cleanup));
        PutMsgToThread(p.get(), false);
        p.release();
    }

    void MsgTimerEx::Cleanup()
    {
        // Takes all dead entries at once: after Start, Start, Stop two messages are queued, the
        // first removes both entries and the second finds none.
        m_timers.erase_if([](const Impl& t) { return !t.Alive(); });
    }
}
