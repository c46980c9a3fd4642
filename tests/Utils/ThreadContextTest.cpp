#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/EssDeath.h"
#include "Utils/BackgroundThread.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadContext.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadSync.h"

using namespace std::chrono_literals;
using ::testing::ContainsRegex;

namespace
{
    struct MainName
    {
        MainName() { Utils::ThreadNames::Instance(); }
    } g_mainName;

    // A context whose thread is a worker thread: work is posted with Exec.
    Utils::ThreadContext::RunInThreadFn PostTo(Utils::IWorkerThread& w)
    {
        return [&w](Utils::ThreadContext::Fn f, int) { w.Exec(std::move(f)); };
    }

    Platform::ThreadId IdOf(Utils::IWorkerThread& w)
    {
        Platform::ThreadId id = 0;
        w.ExecSync([&] { id = Platform::CurrentThreadId(); }, Utils::c_infiniteTimeout);
        return id;
    }

    // Blocks a worker until released, so that the order of later work can be controlled.
    class Gate
    {
    public:
        explicit Gate(Utils::IWorkerThread& w)
        {
            auto f = m_open.get_future().share();
            w.Exec([f] { f.wait(); });
        }
        void Open() { m_open.set_value(); }

    private:
        std::promise<void> m_open;
    };
}

// ---- ThreadContextChecker

TEST(ThreadContextChecker, CurrentOnlyOnTheBoundThread)
{
    Utils::ThreadContextChecker c;
    EXPECT_TRUE(c.Current());
    c.Assert();
    bool other = true;
    std::thread([&] { other = c.Current(); }).join();
    EXPECT_FALSE(other);
}

TEST(ThreadContextChecker, EmptyCheckerPassesAssert)
{
    Utils::ThreadContextChecker c{Utils::ThreadContextChecker::EmptyTag{}};
    std::thread([&] { c.Assert(); }).join();
}

TEST(ThreadContextCheckerDeath, Misuse)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            Utils::ThreadContextChecker c{Utils::ThreadContextChecker::EmptyTag{}};
            c.Current();
        },
        "!m_empty");
    EXPECT_ESS_ASSERT(
        {
            Utils::ThreadContextChecker c(false);
            std::thread([&] { c.Assert(); }).join();
        },
        "Current()");
    EXPECT_ESS_ASSERT(
        {
            std::unique_ptr<Utils::ThreadContextChecker> c;
            std::thread([&] { c = std::make_unique<Utils::ThreadContextChecker>(true); }).join();
            c.reset();   // destroyed on another thread than the bound one
        },
        "Current()");
}

// ---- ThreadContext

TEST(ThreadContext, RunSyncRunsOnTheContextsThread)
{
    auto w = Utils::CreateWorkerThread("Ctx");
    const Platform::ThreadId wid = IdOf(*w);
    Utils::ThreadContext ctx(PostTo(*w), false, wid);
    EXPECT_FALSE(ctx.IsCurrent());
    Platform::ThreadId ran = 0;
    bool currentThere = false;
    ctx.RunSync([&] {
        ran = Platform::CurrentThreadId();
        currentThere = ctx.IsCurrent();
    });
    EXPECT_EQ(ran, wid);
    EXPECT_TRUE(currentThere);
}

TEST(ThreadContext, IdIsLearnedFromTheThreadWhenNotGiven)
{
    auto w = Utils::CreateWorkerThread("Learn");
    Utils::ThreadContext ctx(PostTo(*w), false);
    ASSERT_TRUE(ctx.Id());
    EXPECT_EQ(*ctx.Id(), IdOf(*w));
    Utils::ThreadContext mine(PostTo(*w), true);
    EXPECT_TRUE(mine.IsCurrent());
}

TEST(ThreadContext, RunSyncOnItsOwnThreadRunsInline)
{
    auto w = Utils::CreateWorkerThread("Own");
    Utils::ThreadContext ctx(PostTo(*w), false);
    bool inner = false;
    // Inside the worker's task, a synchronous call to the same context must not queue (it would
    // wait for itself) and registers no block.
    ctx.RunSync([&] { ctx.RunSync([&] { inner = true; }, 10); }, Utils::c_infiniteTimeout);
    EXPECT_TRUE(inner);
}

TEST(ThreadContext, RunAsyncPassesTheIntegerThrough)
{
    auto w = Utils::CreateWorkerThread("Int");
    int seen = 0;
    Utils::ThreadContext ctx(
        [&](const Utils::ThreadContext::Fn& f, int n) {
            seen = n;
            w->Exec(f);
        },
        false, IdOf(*w));
    std::atomic<bool> ran{false};
    ctx.RunAsync([&] { ran = true; }, 17);
    w->ExecSync([] {}, Utils::c_infiniteTimeout);
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, 17);
}

TEST(ThreadContext, WorkPostedBeforeTheContextIsDestroyedIsSkipped)
{
    auto w = Utils::CreateWorkerThread("Skip");
    const Platform::ThreadId wid = IdOf(*w);
    std::atomic<bool> ran{false};
    Gate gate(*w);
    {
        Utils::ThreadContext ctx(PostTo(*w), false, wid);
        ctx.RunAsync([&] { ran = true; });
    }
    gate.Open();
    w->ExecSync([] {}, Utils::c_infiniteTimeout);
    EXPECT_FALSE(ran);
}

TEST(ThreadContext, AnAssignedCopyKeepsRunningAfterTheOriginalIsGone)
{
    auto w = Utils::CreateWorkerThread("Copy");
    const Platform::ThreadId wid = IdOf(*w);
    auto other = Utils::CreateWorkerThread("Other");
    Utils::ThreadContext copy(PostTo(*other), false, IdOf(*other));
    std::atomic<bool> ran{false};
    Gate gate(*w);
    {
        Utils::ThreadContext original(PostTo(*w), false, wid);
        copy = original;
        copy.RunAsync([&] { ran = true; });
    }
    gate.Open();
    w->ExecSync([] {}, Utils::c_infiniteTimeout);
    EXPECT_TRUE(ran);
    EXPECT_EQ(*copy.Id(), wid);
    copy.RunSync([] {});
}

TEST(ThreadContext, NestedSynchronousCallsWithoutACycleAreFine)
{
    auto a = Utils::CreateWorkerThread("A");
    auto b = Utils::CreateWorkerThread("B");
    Utils::ThreadContext ctxA(PostTo(*a), false);
    Utils::ThreadContext ctxB(PostTo(*b), false);
    int depth = 0;
    // main -> A -> B: no thread waits for one that waits for it.
    ctxA.RunSync([&] { ctxB.RunSync([&] { depth = 2; }); });
    EXPECT_EQ(depth, 2);
    // Blocks are released: the same calls again are not "duplicate".
    ctxA.RunSync([&] { ctxB.RunSync([&] { depth = 3; }); });
    EXPECT_EQ(depth, 3);
}

TEST(ThreadContextDeath, EmptyFunctionsAreFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Utils::ThreadContext({}, true), "runInThreadFn");
    EXPECT_ESS_ASSERT(
        {
            auto w = Utils::CreateWorkerThread("W");
            Utils::ThreadContext ctx(PostTo(*w), false);
            ctx.RunAsync({});
        },
        "fn");
    EXPECT_ESS_ASSERT(
        {
            auto w = Utils::CreateWorkerThread("W");
            Utils::ThreadContext ctx(PostTo(*w), false);
            ctx.RunSync({});
        },
        "fn");
}

TEST(ThreadContextDeath, RunSyncTimeOutIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            auto w = Utils::CreateWorkerThread("Slow");
            Utils::ThreadContext ctx(PostTo(*w), false);
            ctx.RunSync([] { std::this_thread::sleep_for(2s); }, 20);
        },
        "event->Wait(timeout)");
}

TEST(ThreadContextDeath, TwoThreadsInRunSyncOnEachOtherIsADeadlock)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A waits synchronously for B; B, inside that call, starts a synchronous call to A. The
    // refused call is B's: "Deadlock detected; B -> A".
    EXPECT_EXIT(
        {
            auto a = Utils::CreateWorkerThread("A");
            auto b = Utils::CreateWorkerThread("B");
            Utils::ThreadContext ctxA(PostTo(*a), false);
            Utils::ThreadContext ctxB(PostTo(*b), false);
            ctxA.RunSync([&] { ctxB.RunSync([&] { ctxA.RunSync([] {}); }); });
        },
        ::testing::ExitedWithCode(::Platform::c_abnormalExitCode),
        ContainsRegex("\n>>>\nDeadlock detected; B/main \\([0-9]+\\) -> A/main \\([0-9]+\\)\n<<<\nESS::Assertion in thread "
                      "B/main \\("));
}

TEST(ThreadContextDeath, DeadlockTextNamesWaiterThenAwaited)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            auto release = Utils::DeadlockDetector::RegisterBlock(1000001, 1000002);
            Utils::DeadlockDetector::RegisterBlock(1000002, 1000001);
        },
        "Deadlock detected; 1000002 -> 1000001");
    EXPECT_EXIT(
        {
            auto release = Utils::DeadlockDetector::RegisterBlock(1000001, Platform::CurrentThreadId());
            Utils::DeadlockDetector::RegisterBlock(1000001, Platform::CurrentThreadId());
        },
        ::testing::ExitedWithCode(::Platform::c_abnormalExitCode),
        ContainsRegex("\n>>>\nduplicate; 1000001 -> main \\([0-9]+\\)\n<<<\n"));
    EXPECT_ESS_ASSERT(
        {
            auto release = Utils::DeadlockDetector::RegisterBlock(1000001, 1000002);
            release();
            release();
        },
        "i >= 0");
}

TEST(DeadlockDetector, ReleasedBlockCanBeRegisteredAgain)
{
    auto r1 = Utils::DeadlockDetector::RegisterBlock(2000001, 2000002);
    auto r2 = Utils::DeadlockDetector::RegisterBlock(2000003, 2000002);   // two waiters for one thread
    r1();
    auto r3 = Utils::DeadlockDetector::RegisterBlock(2000002, 2000001);   // the other way round, now allowed
    r2();
    r3();
}
