/*
 * Registers message threads with a shared timer thread, keeps their timers sorted by due tick and
 * fires them from its loop. One mutex in the never-freed globals guards the instance, the users,
 * the timer list and the watchdog records. Callers change the list under that mutex and notify the
 * condition, after which run() works out a new wait. A cycle reads the tick, fires due timers from
 * the front, re-arms them, checks the watchdogs and sleeps. The loop needs the mutex to finish, so
 * it must be free when the thread is deleted.
 */
#include "iCore/TimerThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "iCore/TickSource.h"
#include "Utils/LockGuard.h"
#include "Utils/ThreadNames.h"

namespace iCore
{
    namespace
    {
        // Process-wide and never freed: timers may be torn down late in process exit.
        struct Globals
        {
            std::mutex mutex;                           // g_timerMutex
            std::condition_variable condition;          // wakes the timer thread
            TimerThread* pInstance = nullptr;
            // The instance's clock, for GetTickCount without the mutex; the clock outlives it.
            std::atomic<ITimerClock*> clock{nullptr};
            int useCount = 0;
            std::vector<TimerThreadUser*> users;
        };

        Globals& G()
        {
            static Globals* p = new Globals;
            return *p;
        }

        constexpr std::uint32_t c_watchdogPeriodMs = 1000;
    }

    std::uint32_t GetTickCount()
    {
        // The acquire load pairs with the release store in GetTimerThread, so a thread that sees
        // the pointer also sees the finished clock object behind it.
        ITimerClock* p = G().clock.load(std::memory_order_acquire);
        return p != nullptr ? p->GetTickCount() : MonotonicTickSource().GetTickCount();
    }

    TimerThread& GetTimerThread(TimerThreadUser* pUser)
    {
        Globals& g = G();
        std::unique_lock lock(g.mutex);
        ITimerClock* pClock = pUser != nullptr ? pUser->m_pClock : nullptr;
        if (g.pInstance == nullptr)
        {
            // The constructor starts the thread, but its loop blocks on the mutex held here until
            // the first user is in the list.
            g.pInstance = new TimerThread(pClock != nullptr ? *pClock : MonotonicTimerClock());
            g.clock.store(&g.pInstance->Clock(), std::memory_order_release);
        }
        ++g.useCount;
        ESS_ASSERT(pUser != 0);
        // A user without a clock accepts whatever the instance runs on; one that brings a clock
        // must match it.
        ESS_ASSERT(pClock == nullptr || pClock == &g.pInstance->Clock());
        auto i = std::find(g.users.begin(), g.users.end(), pUser);
        ESS_ASSERT(i == g.users.end());
        g.users.push_back(pUser);
        return *g.pInstance;
    }

    void FreeTimerThread(TimerThreadUser* pUser)
    {
        Globals& g = G();
        std::unique_lock lock(g.mutex);
        ESS_ASSERT(g.useCount > 0);
        --g.useCount;
        auto i = std::find(g.users.begin(), g.users.end(), pUser);
        ESS_ASSERT(i != g.users.end());
        g.users.erase(i);
        // Its clock may go with it, so nobody may be left on a timer thread that reads it.
        ESS_ASSERT(pUser->m_pClock == nullptr || g.users.empty());
        if (!g.users.empty()) return;
        ESS_ASSERT(g.pInstance != 0);
        TimerThread* p = g.pInstance;
        // The stop flag is set under the mutex, so the loop either sees it before it waits or is
        // woken by the notify. Clearing the instance under the same lock lets a user who registers
        // next make a new thread while this one ends.
        p->m_stop.store(true);
        g.condition.notify_one();
        g.pInstance = nullptr;
        g.clock.store(nullptr, std::memory_order_release);
        // The destructor waits for run(), which must take the mutex again to leave its wait;
        // deleting with the lock held would deadlock.
        lock.unlock();
        delete p;
    }

    // GetTimerThread reads m_pClock, so that field must stay declared before m_pTimerThread, whose
    // initializer makes the call.
    TimerThreadUser::TimerThreadUser(int watchdogMs)
        : m_watchdogMs(watchdogMs), m_pClock(nullptr), m_pTimerThread(&iCore::GetTimerThread(this))
    {
    }

    TimerThreadUser::TimerThreadUser(int watchdogMs, ITimerClock& clock)
        : m_watchdogMs(watchdogMs), m_pClock(&clock), m_pTimerThread(&iCore::GetTimerThread(this))
    {
    }

    TimerThreadUser::~TimerThreadUser()
    {
        // The members are still alive here, and once the user is off the list no watchdog pass can
        // reach it.
        FreeTimerThread(this);
    }

    void TimerThreadUser::MsgBegins(MsgBase* p)
    {
        std::lock_guard lock(m_msgGuard);
        m_currentMsg = p;
    }

    void TimerThreadUser::MsgEnds()
    {
        std::lock_guard lock(m_msgGuard);
        m_currentMsg = nullptr;
    }

    // The watchdog calls this with the timer mutex held, so the lock order is timer mutex, then
    // m_msgGuard. GetText must therefore not add or remove timers.
    std::string TimerThreadUser::CurrentMsgText()
    {
        std::lock_guard lock(m_msgGuard);
        return m_currentMsg != nullptr ? m_currentMsg->GetText() : std::string();
    }

    TimerThread::TimerThread(ITimerClock& clock)
        : Platform::Thread("iCore::TimerThread"),
          m_clock(clock),
          m_jumpReport([](const std::string&) {}),
          m_lastWatchdogTicks(m_clock.GetTickCount())
    {
        // Extend measures its first step from this tick. Start comes last because run() uses these
        // fields at once.
        m_last32 = m_lastWatchdogTicks;
        Start(Platform::HighPriority);
    }

    TimerThread::~TimerThread()
    {
        m_stop.store(true);
        G().condition.notify_one();
        Wait();
    }

    // Adds the unsigned step since the last read to the 64-bit count, so keys stay in order over a
    // wrap: from 0xFFFFFFF0 to 0x10 adds 32.
    std::uint64_t TimerThread::Extend(std::uint32_t now)
    {
        // Ticks are read under the timer mutex, in order; a tick set back (a clock jump) shows
        // as a step forward of nearly 2^32, after which every listed timer is overdue, as the
        // jump handling wants anyway.
        m_now64 += static_cast<std::uint32_t>(now - m_last32);
        m_last32 = now;
        return m_now64;
    }

    // Finds the entry through m_pos instead of searching the list. The list entry goes first
    // because its iterator is kept in the map entry. False means the timer was not listed, as
    // after a firing that Rearm did not renew.
    bool TimerThread::Unlink(IMsgTimer* pTimer)
    {
        auto i = m_pos.find(pTimer);
        if (i == m_pos.end()) return false;
        m_list.erase(i->second);
        m_pos.erase(i);
        pTimer->Deactivate();
        return true;
    }

    void TimerThread::InsertSorted(IMsgTimer* pTimer, std::uint32_t now)
    {
        // In front of the first entry with a remaining time >= the new one's.
        const std::uint64_t key = Extend(now) + pTimer->GetWaitTime(now);
        // With an extended tick of 5000 and a wait of 200 the key is 5200, placed just before the
        // first key >= 5200. The timer must not be listed already: its m_pos entry would be
        // overwritten and the old list entry could no longer be found.
        m_pos[pTimer] = m_list.emplace_hint(m_list.lower_bound(key), key, pTimer);
    }

    void TimerThread::AddTimer(IMsgTimer* pTimer, std::uint32_t intervalMs, bool repeat)
    {
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        // Adding a listed timer again restarts it, so its old entry has to go before the new one
        // is made.
        Unlink(pTimer);
        const std::uint32_t now = m_clock.GetTickCount();
        pTimer->Activate(now, intervalMs, repeat);
        InsertSorted(pTimer, now);
        // The new timer may be due before the wait under way ends.
        g.condition.notify_one();
    }

    // Timers fire with this mutex held, so after the return no cycle fires this one unless it is
    // added again.
    void TimerThread::RemoveTimer(IMsgTimer* pTimer)
    {
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        Unlink(pTimer);
        g.condition.notify_one();
    }

    void TimerThread::NotifyMsgObjectDestroyed(const MsgObjectBase* pObject)
    {
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        for (auto& e : m_list) e.second->NotifyMsgObjectDestroyed(pObject);
        g.condition.notify_one();
    }

    int TimerThread::RemoveTimersOf(const MsgThread* pThread)
    {
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        int count = 0;
        for (auto i = m_list.begin(); i != m_list.end();)
        {
            if (i->second->ReleaseIfOwnedBy(pThread))
            {
                // The map entry goes first, since its key is read through the list entry that the
                // next line frees.
                m_pos.erase(i->second);
                i = m_list.erase(i);
                ++count;
            }
            else
            {
                ++i;
            }
        }
        g.condition.notify_one();
        return count;
    }

    void TimerThread::SetJumpReport(const JumpReport& report)
    {
        std::lock_guard lock(G().mutex);
        m_jumpReport = report;
    }

    std::uint64_t TimerThread::Wake()
    {
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        // The loop holds the mutex from its tick read to its wait, so no cycle is under way here
        // and the next one reads the tick after this call.
        g.condition.notify_one();
        return m_cycles + 1;
    }

    // Takes the first count entries, which are the ones run() has just fired. They are all
    // unlinked before any is re-armed; otherwise a short periodic timer could return to the front
    // and be taken in place of a fired one.
    void TimerThread::RemoveTimers(int count)
    {
        std::vector<IMsgTimer*> fired;
        fired.reserve(static_cast<std::size_t>(count));
        for (int n = 0; n < count; ++n)
        {
            ESS_ASSERT(!m_list.empty());
            IMsgTimer* p = m_list.begin()->second;
            m_pos.erase(p);
            m_list.erase(m_list.begin());
            fired.push_back(p);
        }
        const std::uint32_t now = m_clock.GetTickCount();
        for (IMsgTimer* p : fired)
            if (p->Rearm(now)) InsertSorted(p, now);
    }

    // The signed difference tells a step back from a wrap: 20000 to 12000 gives 8000, above 5000
    // and so a jump, while 0xFFFFFFF0 to 0x10 gives -32 and passes.
    bool TimerThread::CheckClockJump(std::uint32_t prev, std::uint32_t now)
    {
        if (m_jumpThresholdMs <= 0) return false;
        // The tick going back by more than the threshold since the previous cycle.
        const std::int32_t back = static_cast<std::int32_t>(prev - now);
        if (back <= m_jumpThresholdMs) return false;
        // The report runs with the timer mutex held, so it must not call back into the timer
        // thread. An empty function is skipped because calling it would throw.
        if (m_jumpReport)
            m_jumpReport("TimerThread data changed; prev " + std::to_string(prev) + "; curr " + std::to_string(now));
        return true;
    }

    // Returns the time until the next check is due: 300 ms after the last one it returns 700. A
    // stuck thread is noticed with that coarseness: with a limit of 5000 and a change seen at tick
    // 1000, a pass at 6000 lets it by and one at 7000 reports it.
    std::uint32_t TimerThread::CheckWatchdogs(std::uint32_t now, bool jumped)
    {
        const std::uint32_t elapsed = now - m_lastWatchdogTicks;
        if (!jumped && elapsed < c_watchdogPeriodMs) return c_watchdogPeriodMs - elapsed;
        std::vector<TimerThreadUser*>& users = G().users;
        for (std::size_t i = 0; i < users.size(); ++i)
        {
            TimerThreadUser& u = *users[i];
            if (jumped)
            {
                // After a jump the old ticks mean nothing, so a message still running counts as
                // new at the next pass and gets its full limit again.
                u.m_lastActivity = 0;
                u.m_lastChangeTicks = now;
                continue;
            }
            if (u.m_watchdogMs <= 0) continue;
            const std::uint32_t activity = u.m_activity.load(std::memory_order_relaxed);
            if (activity == 0)
            {
                // Zero counts as idle; clearing the record makes the next nonzero value start a
                // new measurement even if it equals the last one seen.
                u.m_lastActivity = 0;
            }
            else if (activity != u.m_lastActivity)
            {
                u.m_lastActivity = activity;
                u.m_lastChangeTicks = now;
            }
            else if (static_cast<std::int32_t>(now - u.m_lastChangeTicks) > u.m_watchdogMs)
            {
                // Switches this user's watchdog off before the report, so a thread that stays
                // stuck is not reported again every second.
                u.m_watchdogMs = -1;
                WatchdogForThread(u, u.CurrentMsgText());
            }
        }
        m_lastWatchdogTicks = now;
        return c_watchdogPeriodMs;
    }

    void TimerThread::WatchdogForThread(TimerThreadUser&, const std::string& text)
    {
        try
        {
            // A hook that throws SuppressWatchdogException drops the report and the cycle goes on;
            // other exceptions pass through.
            ESS_HALT("Watchdog for thread!! " + text);
        }
        catch (const SuppressWatchdogException&)
        {
        }
    }

    void TimerThread::run()
    {
        SetPriority(Platform::HighestPriority);
        Globals& g = G();
        std::uint32_t prev = m_clock.GetTickCount();
        std::unique_lock lock(g.mutex);
        while (!m_stop.load())
        {
            const std::uint32_t now = m_clock.GetTickCount();
            const bool jumped = CheckClockJump(prev, now);
            int fired = 0;
            for (auto& e : m_list)
            {
                // The list is sorted by due time, so the first timer that is not due ends the
                // search. Fired entries stay listed until RemoveTimers, which keeps this iteration
                // valid.
                if (!e.second->FireIfDue(now, jumped)) break;
                ++fired;
            }
            if (fired != 0) RemoveTimers(fired);
            // An empty list gives the largest wait, so the watchdog period, at most 1000 ms,
            // decides.
            std::uint32_t wait = m_list.empty() ? 0xFFFFFFFFu : m_list.begin()->second->GetWaitTime(now);
            wait = std::min(wait, CheckWatchdogs(now, jumped));
            m_clock.CycleRan(++m_cycles);
            if (m_stop.load()) break;
            // No predicate is needed: a wake-up for whatever reason just runs another cycle, which
            // reads the tick and the list afresh.
            g.condition.wait_for(lock, std::chrono::milliseconds(wait));
            lock.unlock();
            lock.lock();
            prev = now;
        }
        lock.unlock();
        Utils::LockGuard guard(g.mutex);
        // Timers must be removed before the thread ends; those still listed halt here with their
        // owners named.
        if (!m_list.empty())
        {
            std::string text = "Timer list not empty on exit:\n";
            for (auto& e : m_list) text += e.second->OwnerInformation() + "\n";
            ESS_HALT(text);
        }
    }
}
