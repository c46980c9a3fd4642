/*
 * Checks how work reaches the one shared net thread and what comes back from it. Callers on other
 * threads hand over functions and block until these end, getting the result or the exception. The
 * tests also cover objects that must live and die on that thread, and wrapped callbacks that go
 * dead once their guard is renewed or deleted. The death tests expect the process to end when a
 * posted handler throws or a wrapped callback runs on the wrong thread. A global environment does
 * the delayed initialisation before the first test.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "CvNet/AliveCallback.h"
#include "CvNet/BlockedCreate.h"
#include "CvNet/NetThread.h"
#include "Support/EssDeath.h"
#include "Utils/DelayInit.h"

using CvNet::NetThread;

namespace
{
    class DelayInitEnv : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // Death tests run in a fresh process: a forked child would have no net thread.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            Utils::DelayInitHost::Instance().DoInit();
        }
    };
    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DelayInitEnv);

    // Built and destroyed on the net thread; records where.
    struct OnNet
    {
        explicit OnNet(std::atomic<int>& destroyedOnNet) : m_destroyedOnNet(destroyedOnNet) {}
        ~OnNet()
        {
            // Counts only destructions on the thread the checker accepts, so one on another thread
            // leaves the counter short and the test fails.
            if (m_context.Current()) m_destroyedOnNet.fetch_add(1);
        }
        Utils::ThreadContextChecker m_context{false};
        std::atomic<int>& m_destroyedOnNet;
    };
}

TEST(NetThread, OneInstanceAndBlockingCalls)
{
    Utils::SafeRef<NetThread> a, b;
    std::thread t1([&] { a = NetThread::Instance(); });
    std::thread t2([&] { b = NetThread::Instance(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.Get(), b.Get());

    const Platform::ThreadId caller = Platform::Thread::GetCurrentThreadID();
    const Platform::ThreadId net = CvNet::CallOnNetThread<Platform::ThreadId>(a, [] {
        return Platform::Thread::GetCurrentThreadID();
    });
    EXPECT_NE(net, caller);

    bool ran = false;
    CvNet::RunOnNetThread(a, [&] {
        // The delay gives a call that returned too early time to be caught with ran still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
    });
    EXPECT_TRUE(ran);   // returned only after the function finished

    // Declared outside the block because the last OnNet still increments it when obj goes out of
    // scope.
    std::atomic<int> destroyedOnNet{0};
    {
        CvNet::BlockedCreate<OnNet> obj;
        obj.Reset([&] { return new OnNet(destroyedOnNet); });
        EXPECT_TRUE(CvNet::CallOnNetThread<bool>(a, [&] { return obj->m_context.Current(); }));
        obj.Reset([&] { return new OnNet(destroyedOnNet); });
        // The second Reset destroyed the first object, giving 1; leaving the block destroys the
        // second, giving 2.
        EXPECT_EQ(destroyedOnNet.load(), 1);
    }
    EXPECT_EQ(destroyedOnNet.load(), 2);
}

// A blocking call whose function throws hands the exception to its caller; the net thread
// serves on.
TEST(NetThread, BlockingCallCarriesAThrowToItsCaller)
{
    Utils::SafeRef<NetThread> net = NetThread::Instance();
    EXPECT_THROW(CvNet::CallOnNetThread<int>(net, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_THROW(CvNet::RunOnNetThread(net, [] {
                     // system_error derives from std::runtime_error, so expecting the derived type
                     // also shows that the exception was not cut down to its base on the way.
                     throw boost::system::system_error(boost::asio::error::bad_descriptor, "local_endpoint");
                 }),
                 boost::system::system_error);
    EXPECT_EQ(7, CvNet::CallOnNetThread<int>(net, [] { return 7; }));
}

TEST(NetThread, AliveCallbackDropsRenewedAndDeadGenerations)
{
    Utils::SafeRef<NetThread> net = NetThread::Instance();
    int ran = 0;
    Utils::AliveCallback<>* guard = nullptr;
    CvNet::RunOnNetThread(net, [&] { guard = new Utils::AliveCallback<>(); });

    // Wrapped on this thread, run on the net thread.
    boost::function<void()> early = guard->Wrap([&] { ran += 1; });
    boost::function<void()> late;
    CvNet::RunOnNetThread(net, [&] {
        early();                 // live: runs
        guard->Renew();
        early();                 // wrapped before the renewal: dropped
        late = guard->Wrap([&] { ran += 10; });
        late();                  // wrapped after: runs
        delete guard;
        late();                  // guard gone: dropped
    });
    // 1 from the first early() and 10 from the first late(). A stale early() would give 12, a
    // late() after the delete 21.
    EXPECT_EQ(ran, 11);
    CvNet::RunOnNetThread(net, [&] { late = {}; early = {}; });
}

TEST(NetThreadDeath, ThrowingHandlerEndsProcessWithItsType)
{
    EXPECT_ESS_FATAL(
        {
            Utils::SafeRef<NetThread> net = NetThread::Instance();
            boost::asio::post(net->GetIoService(), [] { throw std::runtime_error("boom"); });
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "Type=std::runtime_error boom");
}

TEST(NetThreadDeath, WrappedHandlerOffTheGuardThread)
{
    // The test above wraps off the guard's thread without harm, so it is the call that asserts
    // here. The join keeps guard alive until then.
    EXPECT_ESS_ASSERT(
        {
            Utils::AliveCallback<> guard;
            std::thread([&] { guard.Wrap([] {})(); }).join();
        },
        "Current()");
}
