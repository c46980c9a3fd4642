/*
 * Checks two kinds of reference: SafeRef, which is counted and whose target must outlive it, and
 * WeakRef, which learns that its host is gone. Port offers two interfaces over one counting base,
 * so references of either interface type change the same count. The plain tests follow that count
 * through copies, moves, assignments and threads. The death tests expect a fatal report when a
 * referenced target is destroyed, a release has no registration, an empty reference is used or a
 * host is used from a foreign thread.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TypeName.h"
#include "Support/EssDeath.h"
#include "Utils/SafeRef.h"
#include "Utils/WeakRef.h"

namespace SafeRefTestNs
{
    // Inheritance is virtual so that a class with several such interfaces has one ISafeRefOwner
    // part and converts to it without ambiguity.
    class IPort : public virtual Utils::ISafeRefOwner
    {
    public:
        virtual int Value() const = 0;
    };

    class IOther : public virtual Utils::ISafeRefOwner
    {
    };

    // One owner part although two of its bases are safe-referenced.
    class Port : public IPort, public IOther, public Utils::SafeRefServer
    {
    public:
        // Without a flag, destroying a port that is still referenced is fatal; with one, the
        // destructor clears the flag instead.
        explicit Port(bool* pLeak = nullptr) : Utils::SafeRefServer(pLeak) {}
        int Value() const override { return 42; }
    };
}

using SafeRefTestNs::IOther;
using SafeRefTestNs::IPort;
using SafeRefTestNs::Port;

TEST(SafeRefTest, ReferencesCountAndReleaseExactlyOnce)
{
    // Lives outside the block below, so the references are gone before the port is destroyed.
    Port port;
    {
        Utils::SafeRef<IPort> a(&port);
        EXPECT_EQ(1, port.SafeRefCount());
        Utils::SafeRef<IPort> b(a);
        Utils::SafeRef<IOther> c(&port);
        EXPECT_EQ(3, port.SafeRefCount());
        EXPECT_EQ(42, a->Value());
        EXPECT_EQ(42, (*b).Value());

        // A move hands the registration over: the source becomes empty and the count stays at 3.
        Utils::SafeRef<IPort> moved(std::move(b));
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(3, port.SafeRefCount());

        Utils::SafeRef<IPort> assigned;
        assigned = a;
        EXPECT_EQ(4, port.SafeRefCount());
        // Self-assignment must neither drop the registration nor add a second one.
        assigned = assigned;
        EXPECT_EQ(4, port.SafeRefCount());
        assigned.Clear();
        EXPECT_EQ(3, port.SafeRefCount());
    }
    // Leaving the block released a, c and moved, taking the count from 3 to 0; the empty b and
    // assigned had nothing to release.
    EXPECT_EQ(0, port.SafeRefCount());
    EXPECT_EQ(Platform::RawTypeName(typeid(Port)), port.SafeRefTypeName());
}   // destroyed silently at count 0

TEST(SafeRefTest, EventCallbackSeesRegistrationsAndReleases)
{
    Port port;
    // Holds the address of the reference object and whether it was registered (true) or released
    // (false).
    std::vector<std::pair<const Utils::BaseSafeRef*, bool>> events;
    port.SetSafeRefEventCallback([&](const Utils::SafeRefServerEvent& e) { events.emplace_back(e.ref, e.registered); });
    {
        Utils::SafeRef<IPort> a(&port);
        EXPECT_EQ("<unsupported>", a.ToString());
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(&a, events[0].first);
        EXPECT_TRUE(events[0].second);
    }
    ASSERT_EQ(2u, events.size());
    EXPECT_FALSE(events[1].second);
}

TEST(SafeRefTest, LeakFlagTurnsTheFatalReportIntoAFlag)
{
    bool leak = false;
    auto* port = new Port(&leak);
    // The flag started as false, so this shows that the constructor sets it.
    EXPECT_TRUE(leak);
    // Made on the heap so that its destructor can be skipped; a local one would release itself at
    // the end of the scope.
    Utils::SafeRef<IPort>* dangling = new Utils::SafeRef<IPort>(port);
    delete port;        // references remain: the flag is cleared, the process goes on
    EXPECT_FALSE(leak);
    // The dangling reference must not be released into freed memory; drop its storage raw.
    ::operator delete(static_cast<void*>(dangling));
}

TEST(SafeRefTest, ReferencesTakenAndReleasedOnManyThreads)
{
    Port port;
    Utils::SafeRef<IPort> root(&port);
    std::vector<std::thread> ts;
    // Capturing root by value gives each thread a counted reference of its own, and each of its
    // 1000 rounds adds and removes one more.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([root] {
            for (int i = 0; i < 1000; ++i)
            {
                Utils::SafeRef<IPort> copy(root);
                EXPECT_EQ(42, copy->Value());
            }
        });
    for (auto& t : ts) t.join();
    // The closures, and the references inside them, are gone once the threads are joined, so only
    // the local root is left.
    EXPECT_EQ(1, port.SafeRefCount());
}

TEST(SafeRefDeathTest, DestroyingAReferencedTargetIsFatalAndNamesIt)
{
    const std::string expected = "~SafeRefServer 1 TYPE {" + Platform::RawTypeName(typeid(Port)) + "} NAME port-1";
    EXPECT_ESS_ASSERT(
        {
            auto* port = new Port;
            port->SetSafeRefName("port-1");
            Utils::SafeRef<IPort> ref(port);
            delete port;
        },
        expected);
}

TEST(SafeRefDeathTest, ReportWithoutNameHasCountAndType)
{
    // The "\n<<<" straight after the type shows that no name part is printed when no name was set.
    // Two references of different interface types are reported as 2.
    const std::string expected = "~SafeRefServer 2 TYPE {" + Platform::RawTypeName(typeid(Port)) + "}\n<<<";
    EXPECT_ESS_FATAL(
        {
            auto* port = new Port;
            Utils::SafeRef<IPort> a(port);
            Utils::SafeRef<IOther> b(port);
            delete port;
        },
        expected);
}

TEST(SafeRefDeathTest, LeakReportGoesToTheEventCallbackFirst)
{
    EXPECT_ESS_FATAL(
        {
            auto* port = new Port;
            port->SetSafeRefEventCallback([](const Utils::SafeRefServerEvent& e) {
                // The report is empty in ordinary registration events, so only the leak is
                // printed.
                if (!e.leakReport.empty()) std::fprintf(stderr, "callback: %s\n", e.leakReport.c_str());
            });
            Utils::SafeRef<IPort> a(port);
            delete port;
        },
        "callback: ~SafeRefServer 1 TYPE {");
}

TEST(SafeRefDeathTest, ReleasingMoreThanRegisteredIsFatal)
{
    Port port;
    // Nothing is registered, so the count is 0 and a release would take it below zero.
    EXPECT_ESS_ASSERT(port.DecSafeRef(nullptr), "prevVal > 0");
}

TEST(SafeRefDeathTest, EmptyReferenceAccessIsFatal)
{
    Utils::SafeRef<IPort> empty;
    EXPECT_ESS_ASSERT(empty->Value(), "m_pIntf");
    EXPECT_ESS_ASSERT((*empty).Value(), "m_pIntf");
}

// ---- Weak references

TEST(WeakRefTest, ReferenceReachesTheValueWhileTheHostLives)
{
    Utils::WeakRefHost host;
    Utils::WeakRef<int> ref = host.Create(7);
    ASSERT_TRUE(ref.IsAlive());
    EXPECT_EQ(7, *ref.Get());
    EXPECT_EQ(1u, host.BindCount());
}

TEST(WeakRefTest, ReferenceLearnsThatItsHostIsGone)
{
    // Both references are declared outside the block to outlive the host, and the copy must be
    // told separately from the original.
    Utils::WeakRef<int> ref;
    Utils::WeakRef<int> copy;
    {
        Utils::WeakRefHost host;
        ref = host.Create(7);
        copy = ref;
    }
    EXPECT_FALSE(ref.IsAlive());
    EXPECT_EQ(nullptr, ref.Get());
    EXPECT_FALSE(copy);
    ref = Utils::WeakRef<int>();   // destroying it afterwards does not touch the host
    copy = Utils::WeakRef<int>();
}

TEST(WeakRefTest, DestroyedReferenceLeavesTheHost)
{
    Utils::WeakRefHost host;
    {
        auto a = host.Create(1);
        auto b = host.Create(2);
        EXPECT_EQ(2u, host.BindCount());
    }
    // Each reference removed its own entry from the host when it was destroyed, 2 down to 0.
    EXPECT_EQ(0u, host.BindCount());
}

TEST(WeakRefDeathTest, BookkeepingFromAnotherThreadIsFatal)
{
    // The host belongs to the thread that made it, so Create on another thread fails its check.
    EXPECT_ESS_ASSERT(
        {
            Utils::WeakRefHost host;
            std::thread t([&] { host.Create(1); });
            t.join();
        },
        "Current()");
}
