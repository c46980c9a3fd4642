/*
 * Exercises references that carry a call from any thread to the thread of their host, and what
 * becomes of them when the host ends. Calling a reference queues its function there and returns
 * whether the host accepted it, not whether it ran, since the host may end in between. The end is
 * a call of Destroy on the host's own thread, with a result that is passed to the listeners. A
 * host has to be ended exactly once, and its listeners taken back, before it is freed.
 * CtRefTestHost supplies a real thread, while MakeBody gives a bare host for tests of the end
 * alone.
 */
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "CtRefTestHost.h"
#include "Support/EssDeath.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/CrossThreadRefHost.h"
#include "Utils/AnyValueHolder.h"

using Utils::CtRefImpl::CrossThreadRef;
using TestSupport::CtRefTestHost;
using Utils::AnyValueHolder;
using Utils::CtRefImpl::CrossThreadRefHostEx;
using Utils::CtRefImpl::DestroyNotify;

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
    // Acceptance says nothing about completion, so the queue has to be emptied before the counts
    // are read.
    host.Drain();

    EXPECT_TRUE(accepted);
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(host.ThreadId(), ranOn.load());
    // Rules out a shortcut in which the function runs on the test's own thread.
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

    // Hold the host thread so that the posted call waits in its queue behind the host's end.
    std::promise<void> release;
    // A shared_future can be copied, unlike a plain future, so the posted lambda that captures it
    // can be copied too.
    std::shared_future<void> gate = release.get_future().share();
    const auto body = host.Host();
    // Destroy runs inside the posted function because it must be called on the host's thread. The
    // queue then holds the host's end first and the call after it.
    host.Post([gate, body] {
        gate.wait();
        body->Destroy(Utils::AnyValueHolder());
    });

    EXPECT_TRUE(ref());           // accepted: the host is still alive
    release.set_value();          // dies before the call reaches its thread
    host.Drain();

    EXPECT_EQ(0, calls.load());
}

// The host object, its thread and its queue are all gone; references that outlive them keep
// only the host object alive and drop their calls (no use after free; run under ASan).
TEST(CrossThreadRefTest, ReferenceOutlivingItsHostAndThreadDropsCalls)
{
    std::atomic<int> calls{0};
    // Its use count shows whether the function still exists: one for this variable and one for the
    // copy captured by the function.
    auto counter = std::make_shared<int>(0);
    CrossThreadRef ref;
    {
        CtRefTestHost host;
        ref = host.Host()->MakeRef([&calls, counter] { ++calls; ++*counter; });
        // A call that works first shows that the refusals below come from the end of the host and
        // not from a bad reference.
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
    // Assigning an empty reference drops the last copy, and the captured counter goes with its
    // function.
    ref = CrossThreadRef(nullptr);
    EXPECT_EQ(1, counter.use_count());   // and released with it
}

TEST(CrossThreadRefTest, ManyThreadsCallWhileTheHostDies)
{
    std::atomic<int> calls{0};
    std::atomic<int> accepted{0};
    // Declared outside the host's scope, like the counters, so that the threads can go on calling
    // after the host is gone.
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    {
        CtRefTestHost host;
        CrossThreadRef ref = host.Host()->MakeRef([&] { ++calls; });
        for (int t = 0; t < 4; ++t)
        {
            // Each thread calls through its own copy of the reference and waits for go, so that
            // the calls overlap with one another and with the host's end.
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
    // Accepted calls may be dropped when the host ends, so fewer may run than the up to 800
    // accepted, but never more.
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
    // Having a handler does not turn the call into a success; the result is still false.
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
    // The pointer is not null but the function behind it is empty, so the call gets past the check
    // for a missing handler and fails on the function itself.
    CrossThreadRef ref(&handler);
    EXPECT_ESS_ASSERT(ref(), "fn");
}

TEST(CrossThreadRefDeathTest, NullHostIsFatal)
{
    // A null host is not noticed when the reference is built. The call fails later, when
    // boost::shared_ptr is dereferenced.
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

// ---- the host's end: its result and its listeners

namespace
{
    // Records what each listener was told, in order.
    struct Listeners
    {
        std::vector<std::string> told;

        // The returned function keeps a pointer to this object, which must outlive the
        // registration. A text result "bye" told to "first" is recorded as "first=bye"; a result
        // that holds no string is recorded as "<empty>".
        boost::function<void(const AnyValueHolder&)> Fn(const std::string& name)
        {
            return [this, name](const AnyValueHolder& r) {
                const std::string* p = r.Get<std::string>();
                told.push_back(name + "=" + (p != nullptr ? *p : std::string("<empty>")));
            };
        }
    };

    // Has no content: listeners are grouped by the address of their parent, so two objects make
    // two groups.
    struct Parent : Utils::IBasicInterface {};

    // The post function throws away what it is given, so posted calls never run. The host belongs
    // to the creating thread, which lets a test call Destroy directly.
    boost::shared_ptr<CrossThreadRefHostEx> MakeBody()
    {
        return CrossThreadRefHostEx::Create([](const boost::function<void()>&) {});
    }
}

TEST(CrossThreadRefTest, ListenersAddedBeforeTheEndAreToldAtItAndLaterOnesAtOnce)
{
    CtRefTestHost host;
    Listeners l;
    CrossThreadRef first = host.Host()->MakeRef([] {});
    CrossThreadRef second = host.Host()->MakeRef([] {});
    first.OnHostDestroyed(l.Fn("first"));
    EXPECT_TRUE(l.told.empty());

    host.KillHost(AnyValueHolder(std::string("bye")));
    EXPECT_EQ(std::vector<std::string>{"first=bye"}, l.told);

    second.OnHostDestroyed(l.Fn("second"));   // the host has ended: told at once, same result
    EXPECT_EQ((std::vector<std::string>{"first=bye", "second=bye"}), l.told);
    EXPECT_EQ("bye", *host.Host()->DestroyResult().Get<std::string>());
}

TEST(CrossThreadRefTest, DestroyResultIsSharedAndEmptyByDefault)
{
    auto body = MakeBody();
    EXPECT_TRUE(body->Alive());
    const AnyValueHolder result(42);
    body->Destroy(result);
    EXPECT_FALSE(body->Alive());
    // Allowed here because the body was made on this thread; from another thread AliveSafe is
    // fatal.
    EXPECT_FALSE(body->AliveSafe());
    EXPECT_TRUE(body->DestroyResult().SameAs(result));
    EXPECT_EQ(42, *body->DestroyResult().Get<int>());
    // Asking for a type other than the stored one gives null instead of a conversion or a failure.
    EXPECT_EQ(nullptr, body->DestroyResult().Get<std::string>());

    auto plain = MakeBody();
    plain->Destroy(AnyValueHolder());
    EXPECT_TRUE(plain->DestroyResult().IsEmpty());
}

TEST(CrossThreadRefTest, RemoveByParentTakesBackEveryItemOfThatParentOnly)
{
    auto body = MakeBody();
    Listeners l;
    Parent a, b;
    body->AddDestroyNotify(DestroyNotify{&a, l.Fn("a1")});
    body->AddDestroyNotify(DestroyNotify{&b, l.Fn("b")});
    // The second item of a is added after that of b, so a removal that stopped at the first match
    // would leave it to be told.
    body->AddDestroyNotify(DestroyNotify{&a, l.Fn("a2")});
    body->RemoveByParent(&a);
    body->Destroy(AnyValueHolder(std::string("r")));
    EXPECT_EQ(std::vector<std::string>{"b=r"}, l.told);
    body->RemoveByParent(&b);   // what the listener owes before the body goes
}

// A listener that takes back another one while the end is being told: the other is not told.
TEST(CrossThreadRefTest, ListenerTakenBackDuringTheEndIsNotTold)
{
    auto body = MakeBody();
    Listeners l;
    Parent a, b;
    // Added first and so told first. Its removal of b changes the list while Destroy is still
    // working through it.
    body->AddDestroyNotify(DestroyNotify{&a, [&](const AnyValueHolder&) {
                                             l.told.push_back("a");
                                             body->RemoveByParent(&b);
                                         }});
    body->AddDestroyNotify(DestroyNotify{&b, l.Fn("b")});
    body->Destroy(AnyValueHolder());
    EXPECT_EQ(std::vector<std::string>{"a"}, l.told);
    // Being told does not take a listener off the list, and the body can't be freed while one is
    // left.
    body->RemoveByParent(&a);
}

// The last copy of a reference takes back its listeners, posts its release function to the
// host's thread and deletes what it was given to own.
TEST(CrossThreadRefTest, LastCopyOfAReferenceCleansUpAfterItself)
{
    // Counts its own destructions in a counter that outlives it, so the test can tell when the
    // reference lets go of it.
    struct Owned : Utils::IVirtualDestroy
    {
        explicit Owned(std::atomic<int>& n) : deleted(n) {}
        ~Owned() override { ++deleted; }
        std::atomic<int>& deleted;
    };

    CtRefTestHost host;
    Listeners l;
    std::atomic<int> released{0};
    std::atomic<Platform::ThreadId> releasedOn{0};
    std::atomic<int> deleted{0};
    {
        CrossThreadRef ref = host.Host()->MakeRef([] {}, [&] {
            releasedOn = Platform::CurrentThreadId();
            ++released;
        });
        ref.OnHostDestroyed(l.Fn("ref"));
        ref.AddToDestroyList(std::make_unique<Owned>(deleted));
        CrossThreadRef copy = ref;
        // The copy still shares what ref held, so clearing ref must not delete anything yet.
        ref.Clear();
        EXPECT_EQ(0, deleted.load());
    }
    // Deletion is complete when the scope ends, but the release function has only been posted, so
    // the host is drained before that count is read.
    EXPECT_EQ(1, deleted.load());
    host.Drain();
    EXPECT_EQ(1, released.load());
    EXPECT_EQ(host.ThreadId(), releasedOn.load());

    host.KillHost(AnyValueHolder(std::string("end")));
    // The listener went with the last copy of the reference, so the host's end has nobody to tell.
    EXPECT_TRUE(l.told.empty());

    // Going after the host: the release function is dropped, nothing is told.
    CrossThreadRef late = host.Host()->MakeRef([] {}, [&] { ++released; });
    late.Clear();
    host.Drain();
    EXPECT_EQ(1, released.load());
}

TEST(CrossThreadRefTest, LockIsRecursive)
{
    auto body = MakeBody();
    {
        const Utils::LockGuard outer = body->Lock();
        // With a lock that is not recursive, taking it twice on one thread would hang here.
        const Utils::LockGuard inner = body->Lock();
        EXPECT_TRUE(body->Alive());
    }
    body->Destroy(AnyValueHolder());
}

TEST(CrossThreadRefDeathTest, HostMisuseIsFatal)
{
    EXPECT_ESS_ASSERT(CrossThreadRefHostEx::Create(CrossThreadRefHostEx::PostFn()), "fn");
    // The result exists only after the end, so asking a living host for it is fatal.
    EXPECT_ESS_ASSERT(MakeBody()->DestroyResult(), "!Alive()");
    EXPECT_ESS_ASSERT(MakeBody()->RemoveByParent(nullptr), "pParent");
    // A living host holds its post function and the first Destroy gives it up, so the second one
    // fails on m_fn. Freeing a living host fails on the opposite condition.
    EXPECT_ESS_ASSERT(
        {
            auto body = MakeBody();
            body->Destroy(AnyValueHolder());
            body->Destroy(AnyValueHolder());
        },
        "m_fn");
    // Freed while alive, or with a listener left.
    EXPECT_ESS_ASSERT(MakeBody().reset(), "!m_fn");
    EXPECT_ESS_ASSERT(
        {
            Parent p;
            auto body = MakeBody();
            body->AddDestroyNotify(DestroyNotify{&p, [](const AnyValueHolder&) {}});
            body->Destroy(AnyValueHolder());
        },
        "m_notifyList.empty()");
}

TEST(CrossThreadRefDeathTest, DestroyOffTheHostThreadIsFatal)
{
    CtRefTestHost host;
    // The call comes from the test's thread, while the host belongs to the thread it was started
    // with.
    EXPECT_ESS_ASSERT(host.Host()->Destroy(AnyValueHolder()), "m_threadId == Thread::GetCurrentThreadID()");
}
