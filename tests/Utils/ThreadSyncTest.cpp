#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Support/EssDeath.h"
#include "Utils/BackgroundThread.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/ThreadSync.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    std::string MyName()
    {
        return Utils::ThreadNames::Instance().Name(Platform::CurrentThreadId());
    }

    struct MainName
    {
        MainName() { Utils::ThreadNames::Instance(); }
    } g_mainName;
}

// ---- AtomicInt

TEST(AtomicInt, GetAndSet)
{
    Utils::AtomicInt a;
    EXPECT_EQ(a.Get(), 0);
    EXPECT_EQ(a.Set(5), 5);
    EXPECT_EQ(a.Get(), 5);
    Utils::AtomicInt b(-3);
    EXPECT_EQ(b.Get(), -3);
}

// ---- ThreadSyncEvent

TEST(ThreadSyncEvent, ReadyBeforeWaitIsNotLost)
{
    auto e = Utils::ThreadSyncEvent::Create(true);
    std::thread([e] { e->Ready(); }).join();
    EXPECT_TRUE(e->Wait(0));
    EXPECT_TRUE(e->Wait(Utils::c_infiniteTimeout));   // one-shot: stays signalled
}

TEST(ThreadSyncEvent, ReadyFromAnotherThreadWakesTheWaiter)
{
    auto e = Utils::ThreadSyncEvent::Create(true);
    std::thread t([e] {
        std::this_thread::sleep_for(20ms);
        e->Ready();
    });
    EXPECT_TRUE(e->Wait(Utils::c_infiniteTimeout));
    t.join();
}

TEST(ThreadSyncEvent, TimeOutReturnsFalseAfterAboutTheTimeOut)
{
    auto e = Utils::ThreadSyncEvent::Create(true);
    auto start = Clock::now();
    EXPECT_FALSE(e->Wait(50));
    EXPECT_GE(Clock::now() - start, 45ms);
    std::thread([e] { e->Ready(); }).join();   // must be signalled before it goes
}

TEST(ThreadSyncEvent, UnboundEventMayBeWaitedForByAnyThread)
{
    auto e = Utils::ThreadSyncEvent::Create(false);
    bool woke = false;
    std::thread t([&] { woke = e->Wait(Utils::c_infiniteTimeout); });
    e->Ready();
    t.join();
    EXPECT_TRUE(woke);
}

TEST(ThreadSyncEventDeath, WaitFromAnotherThreadIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            auto e = Utils::ThreadSyncEvent::Create(true);
            std::thread([e] { e->Wait(0); }).join();
        },
        "Platform::Thread::GetCurrentThreadID() == m_waitThreadID.get()");
}

TEST(ThreadSyncEventDeath, ReadyFromTheWaiterIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Utils::ThreadSyncEvent::Create(true)->Ready(),
                      "Platform::Thread::GetCurrentThreadID() != m_waitThreadID.get()");
}

TEST(ThreadSyncEventDeath, DroppingAnUnsignalledEventIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Utils::ThreadSyncEvent::Create(true).reset(), "m_readyDone.Get()");
}

// ---- MutexedQueue

TEST(MutexedQueue, ZeroTimeOutOnEmptyQueueReturnsAtOnce)
{
    Utils::MutexedQueue<int> q;
    auto start = Clock::now();
    EXPECT_FALSE(q.Get(0));
    EXPECT_LT(Clock::now() - start, 20ms);
}

TEST(MutexedQueue, TimeOutWithoutPutReturnsEmptyAfterAboutTheTimeOut)
{
    Utils::MutexedQueue<int> q;
    auto start = Clock::now();
    EXPECT_FALSE(q.Get(50));
    EXPECT_GE(Clock::now() - start, 45ms);
}

TEST(MutexedQueue, FifoOrder)
{
    Utils::MutexedQueue<std::string> q;
    q.Put("a");
    q.Put("b");
    q.Put("c");
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_EQ(*q.Get(0), "a");
    EXPECT_EQ(*q.Get(0), "b");
    EXPECT_EQ(*q.Get(10), "c");
    EXPECT_FALSE(q.Get(0));
}

TEST(MutexedQueue, BlockingGetIsWokenByPut)
{
    Utils::MutexedQueue<int> q;
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        q.Put(7);
    });
    EXPECT_EQ(*q.Get(Utils::c_infiniteTimeout), 7);
    t.join();
}

TEST(MutexedQueue, ManyProducersOneConsumer)
{
    Utils::MutexedQueue<int> q;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < 1000; ++i) q.Put(p * 1000 + i);
        });
    std::vector<int> last(4, -1);
    for (int n = 0; n < 4000; ++n)
    {
        int v = *q.Get(Utils::c_infiniteTimeout);
        EXPECT_GT(v % 1000, last[v / 1000]);   // per producer in order
        last[v / 1000] = v % 1000;
    }
    for (auto& t : producers) t.join();
}

// ---- Mutexed

TEST(Mutexed, PtrGivesTheValueAndNestsOnOneThread)
{
    Utils::Mutexed<double> m(1.5);
    {
        Utils::Mutexed<double>::Ptr p(m);
        EXPECT_EQ(*p, 1.5);
        *p = 2.5;
        Utils::Mutexed<double>::Ptr nested(m);   // recursive mutex
        EXPECT_EQ(*nested, 2.5);
    }
    Utils::Mutexed<double> copy = m;   // copies share the value
    EXPECT_EQ(*Utils::Mutexed<double>::Ptr(copy), 2.5);
}

TEST(Mutexed, PtrExcludesOtherThreads)
{
    Utils::Mutexed<std::vector<int>> m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
            {
                Utils::Mutexed<std::vector<int>>::Ptr p(m);
                p->push_back(i);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Utils::Mutexed<std::vector<int>>::Ptr(m)->size(), 4000u);
}

TEST(MutexedDeath, AccessThroughAnEmptyPtrIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            Utils::Mutexed<int> m(1);
            Utils::Mutexed<int>::Ptr p(m);
            Utils::Mutexed<int>::Ptr moved(std::move(p));
            (void)*p;
        },
        "m_p != 0");
}

// ---- Locker

TEST(Locker, KeepsTheLockedFlag)
{
    Platform::Mutex m;
    EXPECT_EQ(m.LockedFlag(), 0);
    {
        Utils::Locker lock(m);
        EXPECT_EQ(m.LockedFlag(), 1);
        EXPECT_FALSE(m.try_lock());
    }
    EXPECT_EQ(m.LockedFlag(), 0);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// ---- ThreadRunFn

TEST(ThreadRunFn, RunsOnANamedThreadThenTheExitFunction)
{
    std::string name;
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto add = [&](const char* s) {
        std::lock_guard lock(orderMutex);
        order.push_back(s);
    };
    Platform::ThreadId id = 0;
    auto r = Utils::ThreadRunFn(
        [&] {
            name = MyName();
            id = Platform::CurrentThreadId();
            add("fn");
        },
        "Runner", [&] { add("exit"); });
    r.reset();   // waits for the thread
    EXPECT_EQ(name, "Runner/main");
    EXPECT_NE(id, Platform::CurrentThreadId());
    EXPECT_EQ(order, (std::vector<std::string>{"fn", "exit"}));
}

TEST(ThreadRunFn, EmptyNameGivesThreadRunFn)
{
    std::string name;
    Utils::ThreadRunFn([&] { name = MyName(); }, "").reset();
    EXPECT_EQ(name, "ThreadRunFn/main");
}

TEST(ThreadRunFn, ReturnsOnlyWhenTheThreadRuns)
{
    std::atomic<bool> running{false};
    std::promise<void> release;
    auto f = release.get_future();
    auto r = Utils::ThreadRunFn(
        [&] {
            running = true;
            f.wait();
        },
        "Waiter");
    // The body may not have reached its first line yet, but the thread has signalled its start.
    for (int i = 0; i < 1000 && !running; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(running);
    release.set_value();
}

TEST(ThreadRunFnDeath, EmptyFunctionIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Utils::ThreadRunFn({}, "x"), "fn");
}

TEST(ThreadRunFnDeath, ThrowingFunctionHaltsTheProcess)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(Utils::ThreadRunFn([] { throw std::runtime_error("runner failed"); }, "Thrower").reset(),
                     "Halt on unexpected exception at location Platform::Thread\n"
                     "Exception type 'std::runtime_error' info 'runner failed'");
}

// ---- worker thread

TEST(WorkerThread, RunsTasksInOrderOnItsNamedThread)
{
    auto w = Utils::CreateWorkerThread("AudioWinThread");
    std::vector<int> seen;
    std::string name;
    for (int i = 0; i < 100; ++i) w->Exec([&seen, i] { seen.push_back(i); });
    EXPECT_TRUE(w->ExecSync([&] { name = MyName(); }, Utils::c_infiniteTimeout));
    EXPECT_EQ(name, "AudioWinThread/main");
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(WorkerThread, ExecSyncFromInsideATaskRunsAtOnce)
{
    auto w = Utils::CreateWorkerThread("Inner");
    bool innerRan = false, innerResult = false;
    EXPECT_TRUE(w->ExecSync(
        [&] {
            innerResult = w->ExecSync([&] { innerRan = true; }, 0);
        },
        Utils::c_infiniteTimeout));
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(innerResult);
}

TEST(WorkerThread, ExecSyncTimeOutReturnsFalseAndTheTaskStillCompletes)
{
    auto w = Utils::CreateWorkerThread("Slow");
    std::atomic<bool> done{false};
    EXPECT_FALSE(w->ExecSync(
        [&] {
            std::this_thread::sleep_for(100ms);
            done = true;
        },
        10));
    EXPECT_FALSE(done);
    w.reset();   // runs what is queued, then ends
    EXPECT_TRUE(done);
}

TEST(WorkerThread, DestroyingRunsEveryPendingTask)
{
    std::atomic<int> count{0};
    {
        auto w = Utils::CreateWorkerThread("Pending");
        w->Exec([] { std::this_thread::sleep_for(30ms); });
        for (int i = 0; i < 50; ++i) w->Exec([&] { ++count; });
    }
    EXPECT_EQ(count.load(), 50);
}

TEST(WorkerThreadDeath, EmptyTaskIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(Utils::CreateWorkerThread("W")->Exec({}), "f");
    EXPECT_ESS_ASSERT(Utils::CreateWorkerThread("W")->ExecSync({}, 0), "f");
}

TEST(WorkerThreadDeath, ThrowingTaskHaltsTheProcess)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            auto w = Utils::CreateWorkerThread("W");
            w->ExecSync([] { throw std::logic_error("task failed"); }, Utils::c_infiniteTimeout);
        },
        "Halt on unexpected exception at location Platform::Thread\n"
        "Exception type 'std::logic_error' info 'task failed'");
}
