#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "CtRefTestHost.h"
#include "Support/EssDeath.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/CrossThreadRefHost.h"

using Utils::CtRefImpl::CrossThreadRef;
using TestSupport::CtRefTestHost;

TEST(CrossThreadRefTest, CallFromAnotherThreadRunsOnTheHostThread)
{
    CtRefTestHost host;
    std::atomic<int> calls{0};
    std::atomic<Platform::ThreadId> ranOn{0};
    CrossThreadRef ref = host.Host()->MakeRef([&] {
        ranOn = Platform::CurrentThreadId();
        ++calls;
    });

    bool accepted = false;
    std::thread caller([&] { accepted = ref(); });
    caller.join();
    host.Drain();

    EXPECT_TRUE(accepted);
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(host.ThreadId(), ranOn.load());
    EXPECT_NE(Platform::CurrentThreadId(), ranOn.load());
}

TEST(CrossThreadRefTest, CallToDeadHostReturnsFalseAndRunsNothing)
{
    CtRefTestHost host;
    std::atomic<int> calls{0};
    CrossThreadRef ref = host.Host()->MakeRef([&] { ++calls; });
    host.KillHost();

    EXPECT_FALSE(ref());
    host.Drain();
    EXPECT_EQ(0, calls.load());
}

TEST(CrossThreadRefTest, CallPostedJustBeforeTheHostDiedIsSkipped)
{
    CtRefTestHost host;
    std::atomic<int> calls{0};
    CrossThreadRef ref = host.Host()->MakeRef([&] { ++calls; });

    // Hold the host thread so that the posted call waits in its queue.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    host.Post([gate] { gate.wait(); });

    EXPECT_TRUE(ref());           // accepted: the host is still alive
    host.Host()->Shutdown();      // dies before the call reaches its thread
    release.set_value();
    host.Drain();

    EXPECT_EQ(0, calls.load());
}

// The host object, its thread and its queue are all gone; references that outlive them keep
// only the host object alive and drop their calls (no use after free; run under ASan).
TEST(CrossThreadRefTest, ReferenceOutlivingItsHostAndThreadDropsCalls)
{
    std::atomic<int> calls{0};
    auto counter = std::make_shared<int>(0);
    CrossThreadRef ref;
    {
        CtRefTestHost host;
        ref = host.Host()->MakeRef([&calls, counter] { ++calls; ++*counter; });
        EXPECT_TRUE(ref());
        host.Drain();
        EXPECT_EQ(1, calls.load());
    }
    bool accepted = true;
    std::thread caller([&] { accepted = ref(); });
    caller.join();
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(ref());
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(2, counter.use_count());   // the function is still held by the reference
    ref = CrossThreadRef(nullptr);
    EXPECT_EQ(1, counter.use_count());   // and released with it
}

TEST(CrossThreadRefTest, ManyThreadsCallWhileTheHostDies)
{
    std::atomic<int> calls{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    {
        CtRefTestHost host;
        CrossThreadRef ref = host.Host()->MakeRef([&] { ++calls; });
        for (int t = 0; t < 4; ++t)
        {
            callers.emplace_back([ref, &go, &accepted] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i)
                    if (ref()) ++accepted;
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }   // host killed, its thread stopped while callers still call
    for (auto& t : callers) t.join();
    EXPECT_LE(calls.load(), accepted.load());
}

TEST(CrossThreadRefTest, EmptyReferenceCallsItsHandlerAndReturnsFalse)
{
    int handled = 0;
    const CrossThreadRef::EmptyHandler handler = [&](const CrossThreadRef& r) {
        EXPECT_TRUE(r.IsEmpty());
        ++handled;
    };
    CrossThreadRef ref(&handler);
    EXPECT_TRUE(ref.IsEmpty());
    EXPECT_FALSE(ref());
    EXPECT_EQ(1, handled);
}

TEST(CrossThreadRefDeathTest, EmptyReferenceWithoutHandlerIsFatal)
{
    CrossThreadRef ref;
    EXPECT_ESS_ASSERT(ref(), "No handler, access to empty ref");
}

TEST(CrossThreadRefDeathTest, EmptyHandlerFunctionIsFatal)
{
    const CrossThreadRef::EmptyHandler handler;
    CrossThreadRef ref(&handler);
    EXPECT_ESS_ASSERT(ref(), "fn");
}

TEST(CrossThreadRefDeathTest, NullHostIsFatal)
{
    CrossThreadRef ref(boost::shared_ptr<Utils::CtRefImpl::IHost>(), [] {});
    EXPECT_ESS_ASSERT(ref(), "px != 0");
}

TEST(CrossThreadRefDeathTest, AliveSafeOffTheHostThreadIsFatal)
{
    CtRefTestHost host;
    EXPECT_ESS_ASSERT(host.Host()->AliveSafe(), "m_threadId == Thread::GetCurrentThreadID()");
}

TEST(CrossThreadRefDeathTest, EmptyFunctionPostedIsFatal)
{
    CtRefTestHost host;
    EXPECT_ESS_ASSERT(host.Host()->PutMsg(boost::function<void()>()), "f");
}
