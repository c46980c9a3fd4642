#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/EssDeath.h"
#include "Utils/ThreadNames.h"

using ::testing::HasSubstr;

namespace
{
    // A thread whose body is a function; joins in its own destructor.
    class FnThread : public Platform::Thread
    {
    public:
        FnThread(const std::string& name, std::function<void()> fn, std::size_t stackSize = 0)
            : Platform::Thread(name, stackSize), m_fn(std::move(fn))
        {
        }
        ~FnThread() override { Wait(); }
        void Join() { Wait(); }

    private:
        void run() override { m_fn(); }
        std::function<void()> m_fn;
    };

    std::string MyName()
    {
        return Utils::ThreadNames::Instance().Name(Platform::CurrentThreadId());
    }

    int MyNice()
    {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(Platform::CurrentThreadId()));
    }

    // Makes sure the registry exists and names the test's main thread "main".
    struct MainName
    {
        MainName() { Utils::ThreadNames::Instance(); }
    } g_mainName;
}

TEST(PlatformThread, NameIdAndRegistrationWhileTheBodyRuns)
{
    ASSERT_EQ(MyName(), "main");
    std::string nameInside;
    Platform::ThreadId idInside = 0, idSeenByBody = 0, idFromObject = 0;
    FnThread* self = nullptr;
    FnThread t("Worker", [&] {
        nameInside = MyName();
        idInside = Platform::CurrentThreadId();
        idSeenByBody = Platform::Thread::GetCurrentThreadID();
        idFromObject = self->getID();   // known from the moment the body starts
    });
    self = &t;
    EXPECT_EQ(t.Name(), "Worker/main");
    t.Start();
    t.Join();
    EXPECT_EQ(nameInside, "Worker/main");
    EXPECT_NE(idInside, 0u);
    EXPECT_EQ(idSeenByBody, idInside);
    EXPECT_EQ(idFromObject, idInside);
    EXPECT_NE(idInside, Platform::CurrentThreadId());
    // After the end the name is no longer registered, and the id is still known.
    EXPECT_EQ(Utils::ThreadNames::Instance().Name(idInside), "");
    EXPECT_EQ(t.getID(), idInside);
    t.Join();   // idempotent
}

TEST(PlatformThread, CreatorWithoutNameGivesEmptyCreatorPart)
{
    std::string name, nameInside;
    std::thread([&] {
        FnThread t("Orphan", [&] { nameInside = MyName(); });
        name = t.Name();
        t.Start();
    }).join();
    EXPECT_EQ(name, "Orphan/");
    EXPECT_EQ(nameInside, "Orphan/");
}

TEST(PlatformThread, NamesChainThroughCreators)
{
    std::string inner;
    FnThread outer("Outer", [&] {
        FnThread t("Inner", [&] { inner = MyName(); });
        t.Start();
    });
    outer.Start();
    outer.Join();
    EXPECT_EQ(inner, "Inner/Outer/main");
}

TEST(PlatformThread, StackSizeIsApplied)
{
    std::size_t size = 0;
    {
        FnThread t("Stack", [&] {
            pthread_attr_t attr;
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }, 1024 * 1024);
        t.Start();
    }
    EXPECT_GE(size, 1024u * 1024u);
    EXPECT_LT(size, 2u * 1024u * 1024u);
}

TEST(PlatformThread, DestroyingAFinishedThreadDoesNotBlock)
{
    auto t = std::make_unique<FnThread>("Quick", [] {});
    t->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    t.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(PlatformThread, DestroyingANeverStartedThreadDoesNotBlock)
{
    // Shared with the destroying thread, which is left behind should it never finish.
    auto t = std::make_shared<std::unique_ptr<FnThread>>(std::make_unique<FnThread>("Never", [] {}));
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> goneF = gone->get_future();
    std::thread destroyer([t, gone] {
        t->reset();
        gone->set_value();
    });
    const bool done = goneF.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the destructor blocks";
    if (done)
        destroyer.join();
    else
        destroyer.detach();
}

TEST(PlatformThread, LowerPrioritiesMapToNiceAndIdle)
{
    const int base = MyNice();
    int nice = 100, inheritedNice = 100, policy = -1;
    {
        FnThread low("Low", [&] { nice = MyNice(); });
        low.Start(Platform::LowPriority);
    }
    {
        FnThread inherit("Inherit", [&] { inheritedNice = MyNice(); });
        inherit.Start(Platform::InheritPriority);
    }
    {
        FnThread idle("Idle", [&] { policy = sched_getscheduler(0); });
        idle.Start(Platform::IdlePriority);
    }
    EXPECT_EQ(nice, std::min(base + 5, 19));
    EXPECT_EQ(inheritedNice, base);
    EXPECT_EQ(policy, SCHED_IDLE);
}

TEST(PlatformThread, SetPriorityOfARunningThread)
{
    std::promise<void> go;
    std::shared_future<void> goF = go.get_future().share();
    std::promise<void> started;
    int nice = 100;
    FnThread t("Later", [&] {
        started.set_value();
        goF.wait();
        nice = MyNice();
    });
    const int base = MyNice();
    t.Start(Platform::NormalPriority);
    started.get_future().wait();
    t.SetPriority(Platform::LowestPriority);
    go.set_value();
    t.Join();
    EXPECT_EQ(nice, std::min(base + 10, 19));
}

TEST(PlatformThreadDeath, ThrowingBodyHaltsTheProcess)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            FnThread t("Thrower", [] { throw std::runtime_error("oops"); });
            t.Start();
        },
        "Halt on unexpected exception at location Platform::Thread\n"
        "Exception type 'std::runtime_error' info 'oops'");
}

TEST(PlatformThreadDeath, ThrownIntegerHaltsTheProcessToo)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            FnThread t("Thrower", [] { throw 42; });
            t.Start();
        },
        "Halt on unexpected exception at location Platform::Thread\nException type 'int' info [no info]");
}

TEST(PlatformThreadDeath, HaltIsReportedOnTheThrowingThread)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            FnThread t("Thrower", [] { throw std::logic_error("x"); });
            t.Start();
        },
        "ESS::Assertion in thread Thrower/main (");
}

TEST(PlatformThreadDeath, GetIdBeforeStartIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            FnThread t("NotYet", [] {});
            (void)t.getID();
        },
        "m_id != 0");
}

TEST(PlatformThreadDeath, StartingTwiceIsFatal)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            FnThread t("Twice", [] {});
            t.Start();
            t.Join();   // (no thread left unjoined for ThreadSanitizer)
            t.Start();
        },
        "!m_started");
}
