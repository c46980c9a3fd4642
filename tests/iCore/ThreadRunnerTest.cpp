/*
 * Checks the life of a runner: its start function receives the message thread, its constructor can
 * run into a time limit, and its destructor ends that thread or waits for it. Results leave the
 * start function through captured locals, declared before the runner so that they outlive it.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/ThreadRunner.h"
#include "iCoreTestSupport.h"

using namespace iCore;
using namespace iCoreTest;

TEST(ThreadRunner, StartsObjectsAndStopsOnDestruction)
{
    std::vector<std::string> log;
    std::string name;
    MsgThread* pThread = nullptr;
    {
        ThreadRunnerFunc runner({0, "Worker", Platform::LowPriority, 0, 0, false}, [&](MsgThread& t) {
            name = t.Name();
            pThread = &t;
            (new Rec(t, log))->Post("posted");
        });
        EXPECT_EQ(name, "Worker/HostWorker/main");
        // The posted work runs independently of the constructor's return; let it run before
        // the stop, which would drop it.
        RunOn(*pThread, [] {});
    }
    // Read without RunOn: the runner has taken its thread down by now, so nothing else touches the
    // log.
    EXPECT_EQ(Join(log), "posted");
}

TEST(ThreadRunner, KeepRunningJoinTimesOutThenEnds)
{
    MsgThread* pThread = nullptr;
    ThreadRunnerFunc runner({1, "Keep", Platform::LowPriority, 0, 100, false},
                            [&](MsgThread& t) { pThread = &t; });
    EXPECT_FALSE(runner.JoinThread());
    // The thread stops itself; the destructor then only waits for the host.
    MsgThreadFn(*pThread, [] { CurrentMsgThread().RequestStop(); });
}

TEST(ThreadRunner, CreationTimeoutSetsFlag)
{
    bool timedOut = false;
    // The start function sleeps 200 ms against a limit of 50 ms, so the limit passes first.
    ThreadRunnerFunc runner({0, "Slow", Platform::LowPriority, 50, 0, false},
                            [](MsgThread&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }, &timedOut);
    EXPECT_TRUE(timedOut);
}

TEST(ThreadRunnerDeath, RunTimeoutInDestructor)
{
    // Nothing asks this thread to stop, so the destructor's join runs out after 100 ms.
    EXPECT_ESS_ASSERT(
        {
            ThreadRunnerFunc runner({1, "Keep", Platform::LowPriority, 0, 100, false}, [](MsgThread&) {});
        },
        "JoinThread() && \"Run timeout\"");
}
