#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Support/ManualTimerThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCoreTestSupport.h"

using namespace iCore;
using namespace iCoreTest;
using ::testing::HasSubstr;

namespace
{
    // Timers on a tick driven by hand: Advance moves it, lets the timer thread run one cycle
    // and waits until the events it posted have run.
    class TimerTest : public ::testing::Test
    {
    protected:
        // The timer thread on the hand-moved clock exists before the message thread joins it.
        explicit TimerTest(std::uint32_t start = 1000000) : timers(start)
        {
            thread.reset(new MsgThread("T", Platform::NormalPriority, true));
        }
        ~TimerTest() override { thread.reset(); }

        void Advance(std::uint32_t ms)
        {
            ticks.Add(ms);
            Cycle();
        }
        void Cycle()
        {
            ASSERT_TRUE(timers.RunCycle());
            RunOn(*thread, [] {});
        }
        std::string Log()
        {
            std::string s;
            RunOn(*thread, [&] { s = Join(log); });
            return s;
        }

        TestSupport::ManualTimerThread timers;
        TestSupport::ManualTimerClock& ticks = timers.Clock();
        std::unique_ptr<MsgThread> thread;
        std::vector<std::string> log;
    };

    class Owner : public MsgObject
    {
    public:
        Owner(MsgThread& t, std::vector<std::string>& l, std::string n)
            : MsgObject(t, ThreadOwns), timer(this, &Owner::OnTimer), log(l), name(std::move(n))
        {
        }
        void OnTimer(MsgTimer*) { log.push_back(name); }
        MsgTimer timer;
        std::vector<std::string>& log;
        std::string name;
    };

    class TimerWrapTest : public TimerTest
    {
    protected:
        TimerWrapTest() : TimerTest(0xFFFFFFF0u) {}
    };
}

TEST_F(TimerTest, OneShotFiresOnceWhenElapsedEqualsInterval)
{
    Owner* o = nullptr;
    RunOn(*thread, [&] {
        o = new Owner(*thread, log, "a");
        o->timer.Start(100, false);
    });
    Advance(99);
    EXPECT_EQ(Log(), "");
    Advance(1);
    EXPECT_EQ(Log(), "a");
    Advance(1000);
    EXPECT_EQ(Log(), "a");
}

TEST_F(TimerTest, PeriodicRearmsFromTheFiringTick)
{
    RunOn(*thread, [&] { (new Owner(*thread, log, "p"))->timer.Start(100, true); });
    Advance(150);   // late by 50: the next period counts from here
    EXPECT_EQ(Log(), "p");
    Advance(99);
    EXPECT_EQ(Log(), "p");
    Advance(1);
    EXPECT_EQ(Log(), "p p");
}

TEST_F(TimerTest, RestartMovesTheDueTime)
{
    Owner* o = nullptr;
    RunOn(*thread, [&] {
        o = new Owner(*thread, log, "r");
        o->timer.Start(100, false);
    });
    Advance(60);
    RunOn(*thread, [&] { o->timer.Start(100, false); });
    Advance(60);
    EXPECT_EQ(Log(), "");
    Advance(40);
    EXPECT_EQ(Log(), "r");
}

TEST_F(TimerTest, EqualIntervalsFireNewestFirst)
{
    RunOn(*thread, [&] {
        (new Owner(*thread, log, "old"))->timer.Start(50, false);
        (new Owner(*thread, log, "new"))->timer.Start(50, false);
    });
    Advance(50);
    EXPECT_EQ(Log(), "new old");
}

TEST_F(TimerWrapTest, TickWrapNeitherEarlyNorLate)
{
    // Due at 0xFFFFFFF0 + 100 = 84 after the wrap.
    RunOn(*thread, [&] { (new Owner(*thread, log, "w"))->timer.Start(100, false); });
    Advance(0x10);
    EXPECT_EQ(ticks.GetTickCount(), 0u);
    EXPECT_EQ(Log(), "");
    Advance(83);
    EXPECT_EQ(Log(), "");
    Advance(1);
    EXPECT_EQ(Log(), "w");
}

TEST_F(TimerTest, ClockJumpBackFiresEveryTimerAndReports)
{
    std::string report;
    Cycle();
    const std::uint32_t before = ticks.GetTickCount();
    RunOn(*thread, [&] {
        (new Owner(*thread, log, "long"))->timer.Start(100000, false);
        (new Owner(*thread, log, "per"))->timer.Start(500, true);
    });
    Cycle();
    // The report hook belongs to the shared timer thread.
    static std::string* s_report;
    s_report = &report;
    dynamic_cast<TimerThread&>(thread->GetTimerManager()).SetJumpReport([](const std::string& t) { *s_report = t; });
    ticks.Set(before - 6000);
    Cycle();
    EXPECT_EQ(Log(), "per long");
    EXPECT_EQ(report, "TimerThread data changed; prev " + std::to_string(before) + "; curr " + std::to_string(before - 6000));
    // The periodic one goes on from the new tick.
    Advance(500);
    EXPECT_EQ(Log(), "per long per");
}

TEST_F(TimerTest, BadIntervalsRejected)
{
    RunOn(*thread, [&] {
        auto* o = new Owner(*thread, log, "b");
        for (std::uint32_t bad : {0u, 1296000001u})
        {
            try
            {
                o->timer.Start(bad, false);
                ADD_FAILURE() << bad;
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_THAT(e.what(), HasSubstr("Bad iCore::MsgTimer interval: " + std::to_string(bad)));
            }
        }
        EXPECT_NO_THROW(o->timer.Start(1296000000u, false));
    });
}

TEST_F(TimerTest, RunDelayedOneShotAndPeriodic)
{
    struct Obj : MsgObject
    {
        explicit Obj(MsgThread& t) : MsgObject(t, ThreadOwns) {}
    };
    RunOn(*thread, [&] {
        auto* o = new Obj(*thread);
        o->RunDelayed([&] { log.push_back("once"); }, 10, false);
        o->RunDelayed([&] { log.push_back("tick"); }, 20, true);
    });
    Advance(10);
    Advance(10);
    Advance(20);
    EXPECT_EQ(Log(), "once tick tick");
}

TEST_F(TimerTest, MsgThreadFnDelayedRunsLaterOrNotAtAll)
{
    RunOn(*thread, [&] {
        MsgThreadFnDelayed(*thread, [&] { log.push_back("late"); }, 1);
        log.push_back("caller");
    });
    RunOn(*thread, [] {});   // the delay starts in a message of its own
    Advance(1);
    EXPECT_EQ(Log(), "caller late");
    // A thread that ends first drops the function; nothing leaks.
    RunOn(*thread, [&] { MsgThreadFnDelayed(*thread, [&] { log.push_back("never"); }, 1000); });
    thread.reset();
    EXPECT_EQ(Join(log), "caller late");
}

TEST_F(TimerTest, MsgTimerExStartStopInsideCallback)
{
    MsgTimerEx* t = nullptr;
    int fired = 0;
    RunOn(*thread, [&] {
        t = new MsgTimerEx(*thread);
        // Two starts in one message: only the second one's function runs.
        t->Start([&] { log.push_back("first"); }, 10, false);
        t->Start([&] {
            log.push_back("periodic");
            if (++fired == 2) t->Stop();
        }, 10, true);
    });
    Advance(10);
    Advance(10);
    Advance(10);
    EXPECT_EQ(Log(), "periodic periodic");
    // A callback that restarts: the new period counts from the call; the old entry never runs.
    RunOn(*thread, [&] {
        t->Start([&] {
            log.push_back("a");
            t->Start([&] { log.push_back("b"); }, 30, false);
        }, 10, true);
    });
    Advance(10);
    Advance(20);
    EXPECT_EQ(Log(), "periodic periodic a");
    Advance(10);
    EXPECT_EQ(Log(), "periodic periodic a b");
    Advance(100);
    EXPECT_EQ(Log(), "periodic periodic a b");
    RunOn(*thread, [&] {
        for (int bad : {0, -1})
        {
            try
            {
                t->Start([] {}, bad, false);
                ADD_FAILURE() << bad;
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_THAT(e.what(), HasSubstr("Bad iCore::MsgTimer interval: " + std::to_string(static_cast<unsigned>(bad))));
            }
        }
        t->Start([&] { log.push_back("dead"); }, 10, false);
        delete t;   // no callback after destruction
    });
    Advance(10);
    EXPECT_EQ(Log(), "periodic periodic a b");
}

TEST(TimerDeath, FatalPaths)
{
    std::vector<std::string> log;
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            MsgObject* o = nullptr;
            RunOn(t, [&] { o = new Rec(t, log); });
            RunOn(t, [&] { o->RunDelayed([] {}, 0, false); });
        },
        "delayMs > 0");
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            MsgThreadFnDelayed(t, [] {}, 10);
        },
        "getMsgThread().InCurrentThreadContext()");
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            RunOn(t, [&] { MsgThreadFnDelayed(t, [] {}, 0); });
        },
        "fn && delayMs > 0");
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            MsgTimerEx* x = nullptr;
            RunOn(t, [&] { x = new MsgTimerEx(t); });
            x->Stop();
        },
        "getMsgThread().InCurrentThreadContext()");
}

// Ticks read outside the timers follow the clock the process's timer thread was made on, and
// the monotonic tick again once that thread is gone; the next timer thread is a new one on the
// monotonic clock.
TEST(TimerClock, TickReadersFollowTheTimerThreadsClock)
{
    {
        TestSupport::ManualTimerThread timers(42);
        EXPECT_EQ(GetTickCount(), 42u);
        MsgThread t("T", Platform::NormalPriority, true);
        EXPECT_EQ(&t.GetTimerManager(), static_cast<ITimerManager*>(&timers.Thread()));
        timers.Clock().Add(8);
        EXPECT_EQ(GetTickCount(), 50u);
    }
    const std::uint32_t tick = GetTickCount();
    const auto off = static_cast<std::int32_t>(tick - MonotonicTickSource().GetTickCount());
    EXPECT_LT(std::abs(off), 1000);
    MsgThread t("T", Platform::NormalPriority, true);
    EXPECT_EQ(&dynamic_cast<TimerThread&>(t.GetTimerManager()).Clock(), &MonotonicTimerClock());
}

// A clock cannot be put under message threads that already run on another one, nor taken away
// from under those still running on it.
TEST(TimerClock, ClockSwapsUnderRunningThreadsAreFatal)
{
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            TestSupport::ManualTimerThread timers(0);
        },
        "pClock == nullptr || pClock == &g.pInstance->Clock()");
    EXPECT_ESS_ASSERT(
        {
            auto timers = std::make_unique<TestSupport::ManualTimerThread>(0);
            MsgThread t("T", Platform::NormalPriority, true);
            timers.reset();
        },
        "pUser->m_pClock == nullptr || g.users.empty()");
}
