#pragma once

// The one timer thread of the process. The first message thread that registers creates it,
// the last one that leaves stops and deletes it. It sleeps until the nearest due time (at most
// 1000 ms), posts the events of due timers, re-arms periodic ones from the tick at which they
// fired, and once a second looks for message threads stuck in one message. Its time comes from
// the clock it is made with: the monotonic tick unless its first user brings another.

#include <atomic>
#include <mutex>
#include <string>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>

#include <boost/function.hpp>

#include "iCore/MsgTimer.h"
#include "iCore/TimerThreadClock.h"
#include "Platform/Thread.h"

namespace iCore
{
    class TimerThread;
    class TimerThreadUser;

    // Registration with the process's timer thread (made by the first user, on that user's
    // clock, deleted after the last one).
    TimerThread& GetTimerThread(TimerThreadUser* pUser);
    void FreeTimerThread(TimerThreadUser* pUser);

    // One per message thread: its registration with the timer thread and its watchdog record.
    class TimerThreadUser
    {
    public:
        // watchdogMs <= 0: no watchdog. Joins the timer thread there is, or makes one on the
        // monotonic clock.
        explicit TimerThreadUser(int watchdogMs);
        // Makes the timer thread on the given clock; a timer thread that already exists must run
        // on that clock, and this user must leave last (both fatal otherwise), so the clock
        // outlives the thread. Lets a test own the time of every message thread made while
        // this user lives.
        TimerThreadUser(int watchdogMs, ITimerClock& clock);
        ~TimerThreadUser();
        TimerThreadUser(const TimerThreadUser&) = delete;
        TimerThreadUser& operator=(const TimerThreadUser&) = delete;

        TimerThread& GetTimerThread() const { return *m_pTimerThread; }

        // Written by the message thread around every message; read by the watchdog.
        std::atomic<std::uint32_t> m_activity{0};

        // The message thread names the message it runs, and lets go of it before the message
        // is freed; the watchdog reads its text only under the same guard, so it never reads
        // a freed message.
        void MsgBegins(MsgBase* p);
        void MsgEnds();
        std::string CurrentMsgText();

    private:
        friend class TimerThread;
        friend TimerThread& GetTimerThread(TimerThreadUser* pUser);
        friend void FreeTimerThread(TimerThreadUser* pUser);
        std::mutex m_msgGuard;
        MsgBase* m_currentMsg = nullptr;   // under m_msgGuard
        // The watchdog's own bookkeeping, under the timer mutex.
        std::uint32_t m_lastActivity = 0;
        std::uint32_t m_lastChangeTicks = 0;
        int m_watchdogMs;
        ITimerClock* m_pClock;   // null: whichever the timer thread runs on
        TimerThread* m_pTimerThread;
    };

    class TimerThread : public Platform::Thread, public ITimerManager
    {
    public:
        // Thrown by an exception hook to drop a watchdog report.
        class SuppressWatchdogException : public std::exception
        {
        public:
            const char* what() const noexcept override { return "SuppressWatchdogException"; }
        };

        using JumpReport = boost::function<void(const std::string&)>;

        explicit TimerThread(ITimerClock& clock = MonotonicTimerClock());
        ~TimerThread() override;

        ITimerClock& Clock() const { return m_clock; }

        // ITimerManager; any thread.
        void AddTimer(IMsgTimer* pTimer, std::uint32_t intervalMs, bool repeat) override;
        void RemoveTimer(IMsgTimer* pTimer) override;

        void NotifyMsgObjectDestroyed(const MsgObjectBase* pObject);
        int RemoveTimersOf(const MsgThread* pThread);

        // Replaces the clock-jump report (the default ignores the text).
        void SetJumpReport(const JumpReport& report);

        // Runs a cycle now rather than at the next due time, for a clock that moves in steps.
        // Returns the number that cycle will have in the clock's CycleRan: the first cycle to
        // read the tick after this call.
        std::uint64_t Wake();

    private:
        void run() override;

        void InsertSorted(IMsgTimer* pTimer, std::uint32_t now);
        void RemoveTimers(int count);
        bool CheckClockJump(std::uint32_t prev, std::uint32_t now);
        std::uint32_t CheckWatchdogs(std::uint32_t now, bool jumped);
        void WatchdogForThread(TimerThreadUser& user, const std::string& text);
        bool Unlink(IMsgTimer* pTimer);
        std::uint64_t Extend(std::uint32_t now);

        ITimerClock& m_clock;
        const int m_jumpThresholdMs = 5000;
        JumpReport m_jumpReport;
        // The active timers in ascending order of remaining time, keyed by their due tick on a
        // 64-bit count of the 32-bit tick (which no timer interval can span twice), so that an
        // insertion is logarithmic; equal keys keep the newest first. m_pos finds a timer's entry.
        using TimerList = std::multimap<std::uint64_t, IMsgTimer*>;
        TimerList m_list;
        std::unordered_map<const IMsgTimer*, TimerList::iterator> m_pos;
        std::uint64_t m_now64 = 0;
        std::uint32_t m_last32 = 0;
        std::atomic<bool> m_stop{false};
        std::uint32_t m_lastWatchdogTicks;
        std::uint64_t m_cycles = 0;   // finished cycles, under the timer mutex

        friend TimerThread& GetTimerThread(TimerThreadUser* pUser);
        friend void FreeTimerThread(TimerThreadUser* pUser);
    };
}
