/*
 * Pins down the contracts of three utilities: Notification, the FuncRAII scope guards and
 * Translate. A Notification calls its subscribers in order for as long as a handle to each exists,
 * and it is in read-only mode while it walks its list. Most of the tests here concern what a
 * subscriber may do during that walk: releasing a handle needs the released flag given at
 * subscription, while subscribing or notifying again on the same instance is fatal. The fatal
 * cases are matched by the text of the failed assertion.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/FuncRAII.h"
#include "Utils/Notification.h"
#include "Utils/Translate.h"

using IntNotification = Utils::Notification<int, Utils::details::NotificationStrategyThreadUnsafe>;
using SafeNotification = Utils::Notification<const std::string&, Utils::details::NotificationStrategyThreadSafe>;

// The handles must be kept in variables, since a subscription ends with its handle. Outside a walk
// the removal takes effect at once: the second Notify gives only "b2" and Size() is 1.
TEST(NotificationTest, SubscribersAreCalledInOrderUntilTheirHandleGoes)
{
    IntNotification n;
    std::vector<std::string> calls;
    auto h1 = n.CreateHandle([&](int v) { calls.push_back("a" + std::to_string(v)); });
    auto h2 = n.CreateHandle([&](int v) { calls.push_back("b" + std::to_string(v)); });
    n.Notify(1);
    h1.reset();
    n.Notify(2);
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "b2"}), calls);
    EXPECT_EQ(1u, n.Size());
}

// Copies share one subscription. Resetting h leaves copy holding it, so the first Notify still
// counts; after copy goes too, the second one reaches nobody and count stays at 1.
TEST(NotificationTest, LastCopyOfAHandleUnsubscribes)
{
    IntNotification n;
    int count = 0;
    auto h = n.CreateHandle([&](int) { ++count; });
    Utils::NotificationHandle copy = h;
    h.reset();
    n.Notify(0);
    copy.reset();
    n.Notify(0);
    EXPECT_EQ(1, count);
}

// The callback receives the size after each change, for additions and removals alike.
TEST(NotificationTest, SizeCallbackFollowsTheList)
{
    std::vector<std::size_t> sizes;
    IntNotification n([&](std::size_t s) { sizes.push_back(s); });
    auto h1 = n.CreateHandle([](int) {});
    auto h2 = n.CreateHandle([](int) {});
    h1.reset();
    h2.reset();
    EXPECT_EQ((std::vector<std::size_t>{1, 2, 1, 0}), sizes);
}

TEST(NotificationTest, ReadOnlyModeDuringTheWalkOnly)
{
    IntNotification n;
    bool seen = false;
    auto h = n.CreateHandle([&](int) { seen = n.IsReadOnlyMode(); });
    EXPECT_FALSE(n.IsReadOnlyMode());
    n.Notify(0);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(n.IsReadOnlyMode());
}

// If the flag stayed set after the exception, the h.reset() below would count as unsubscribing
// during a walk and hit the fatal assertion.
TEST(NotificationTest, ReadOnlyModeIsClearedWhenASubscriberThrows)
{
    IntNotification n;
    auto h = n.CreateHandle([](int) { throw std::runtime_error("x"); });
    EXPECT_THROW(n.Notify(0), std::runtime_error);
    EXPECT_FALSE(n.IsReadOnlyMode());
    h.reset();   // writable again
    EXPECT_EQ(0u, n.Size());
}

TEST(NotificationTest, SubscriberThatUnsubscribesItselfDuringDeliveryWithFlagIsSafe)
{
    // Declared before the notification so that it is destroyed later: when the handle "after" goes
    // at the end of the test, the size callback writes here once more.
    std::vector<std::size_t> sizes;
    IntNotification n([&](std::size_t s) { sizes.push_back(s); });
    bool released = false;
    int selfCalls = 0;
    int afterCalls = 0;
    Utils::NotificationHandle self;
    // Captures by value as well, so that use of the function object after the release
    // would show under ASan.
    std::string tag = "self";
    // The handle is captured by reference because it is assigned only after the lambda has been
    // built. Passing &released is what permits the release inside the walk.
    self = n.CreateHandle([&, tag](int) {
        ++selfCalls;
        self.reset();                 // releases the running subscriber
        EXPECT_EQ("self", tag);       // its function object is still intact
    }, &released);
    auto after = n.CreateHandle([&](int) { ++afterCalls; });
    // Drops the sizes 1 and 2 reported by the two subscriptions, leaving only what the delivery
    // causes.
    sizes.clear();

    n.Notify(1);
    EXPECT_TRUE(released);
    EXPECT_EQ(1, selfCalls);
    EXPECT_EQ(1, afterCalls);            // the walk goes on
    EXPECT_EQ(1u, n.Size());
    EXPECT_EQ((std::vector<std::size_t>{1}), sizes);   // removed once the walk is over

    n.Notify(2);
    EXPECT_EQ(1, selfCalls);             // never called again
    EXPECT_EQ(2, afterCalls);
}

// The walk reaches "first" before "later", so the release happens while "later" is still waiting
// its turn. It must be skipped at once, even though it was on the list when the walk began.
TEST(NotificationTest, SubscriberReleasedByAnEarlierOneIsNotCalledInTheSameWalk)
{
    IntNotification n;
    bool released = false;
    int laterCalls = 0;
    Utils::NotificationHandle later;
    auto first = n.CreateHandle([&](int) { later.reset(); });
    later = n.CreateHandle([&](int) { ++laterCalls; }, &released);
    n.Notify(0);
    EXPECT_TRUE(released);
    EXPECT_EQ(0, laterCalls);
    EXPECT_EQ(1u, n.Size());
}

// The handle is reset after its notification has been destroyed. The test passes if that ends
// without a crash or an assertion.
TEST(NotificationTest, HandleOutlivingItsNotificationIsHarmless)
{
    Utils::NotificationHandle h;
    {
        IntNotification n;
        h = n.CreateHandle([](int) {});
    }
    h.reset();
}

TEST(NotificationTest, ReferenceEventTypeAndThreadSafeStrategy)
{
    SafeNotification n;
    // Atomic, so that the sum is right whether or not the strategy lets callbacks run at the same
    // time.
    std::atomic<int> total{0};
    auto h = n.CreateHandle([&](const std::string& s) { total += static_cast<int>(s.size()); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
            {
                // Subscribes and unsubscribes while other threads are delivering, which must not
                // trip the read-only checks. Other threads may call this subscriber too, so it
                // does nothing and leaves the total alone.
                auto mine = n.CreateHandle([](const std::string&) {});
                n.Notify(std::string("abc"));
            }
        });
    for (auto& t : ts) t.join();
    // Each of the 4 * 200 deliveries reaches h exactly once with the 3 characters of "abc", giving
    // 2400.
    EXPECT_EQ(4 * 200 * 3, total.load());
    EXPECT_EQ(1u, n.Size());
}

// Read-only mode belongs to one instance. While a is walking, b is not, so its handle can be
// released without a flag and is removed immediately.
TEST(NotificationTest, ThreadSafeInstanceLetsACallbackReleaseHandlesOfAnotherInstance)
{
    SafeNotification a;
    SafeNotification b;
    int bCalls = 0;
    auto hb = b.CreateHandle([&](const std::string&) { ++bCalls; });
    auto ha = a.CreateHandle([&](const std::string&) { hb.reset(); });
    a.Notify("x");
    b.Notify("y");
    EXPECT_EQ(0, bCalls);
    EXPECT_EQ(0u, b.Size());
}

// The counterpart of the test with the released flag: without it, a subscriber's release during
// the walk ends in an assertion.
TEST(NotificationDeathTest, UnsubscribingDuringDeliveryWithoutFlagIsFatal)
{
    IntNotification n;
    Utils::NotificationHandle h;
    h = n.CreateHandle([&](int) { h.reset(); });
    EXPECT_ESS_ASSERT(n.Notify(0), "Read only mode");
}

TEST(NotificationDeathTest, SubscribingDuringDeliveryIsFatal)
{
    IntNotification n;
    auto h = n.CreateHandle([&](int) { n.CreateHandle([](int) {}); });
    EXPECT_ESS_ASSERT(n.Notify(0), "!m_readOnlyMode");
}

// A nested Notify on the same instance meets the read-only mode set by the outer one, so a
// subscriber can't trigger its own notification again.
TEST(NotificationDeathTest, NestedWalkIsFatal)
{
    IntNotification n;
    auto h = n.CreateHandle([&](int) { n.Notify(1); });
    EXPECT_ESS_ASSERT(n.Notify(0), "!m_readOnlyMode");
}

TEST(NotificationDeathTest, EmptySubscriberIsFatal)
{
    IntNotification n;
    EXPECT_ESS_ASSERT(n.CreateHandle(IntNotification::Fn()), "fn");
}

TEST(NotificationDeathTest, EmptyWalkFunctionIsFatal)
{
    IntNotification n;
    // Gives the walk an item to call the function with. The expected text names the exception that
    // boost::function throws when it is called empty.
    auto h = n.CreateHandle([](int) {});
    EXPECT_ESS_ASSERT(n.ForeachItem(boost::function<void(IntNotification::HandleImpl*)>()), "boost::bad_function_call");
}

// ---- FuncRAII

TEST(FuncRAIITest, RunsItsFunctionOnceAtTheEndOfTheScope)
{
    int runs = 0;
    {
        Utils::FuncRAII guard([&] { ++runs; });
        EXPECT_EQ(0, runs);
    }
    EXPECT_EQ(1, runs);

    {
        // Destroys the guard through a pointer to its base, which must still run the function.
        // This lets an owner keep an undo action without knowing its concrete type.
        std::unique_ptr<Utils::IVirtualDestroy> undo(new Utils::FuncRAII([&] { ++runs; }));
    }
    EXPECT_EQ(2, runs);

    {
        // Reset cancels the function: the count stays at 2 both after the call and after the
        // guard's end of scope.
        Utils::FuncRAIIReset guard([&] { ++runs; });
        guard.Reset();
    }
    EXPECT_EQ(2, runs);
}

TEST(FuncRAIIDeathTest, EmptyFunctionIsFatal)
{
    EXPECT_ESS_ASSERT(Utils::FuncRAII guard{boost::function<void()>()}, "m_fn");
}

// ---- Translate

TEST(TranslateTest, WithoutTranslatorTheSourceWithTheCount)
{
    // Both %n and %Ln are replaced by the count. The next two lines show that a count of -1 leaves
    // the placeholder as it stands, that 0 is a real count, and that the source is decoded as
    // UTF-8, so the bytes C3 A9 become one character.
    EXPECT_EQ(L"3 items of 3", Utils::Translate("ctx", "%n items of %Ln", nullptr, 3));
    EXPECT_EQ(L"%n items", Utils::Translate("ctx", "%n items", nullptr, -1));
    EXPECT_EQ(L"caf\u00e9 0", Utils::Translate("ctx", "caf\xc3\xa9 %n", "x", 0));
}

TEST(TranslateTest, InstalledTranslatorAnswers)
{
    // The translator is shared by later calls, so the previous one is kept and put back below;
    // otherwise it would leak into other tests.
    auto old = Utils::SetTranslator([](const char* c, const char* s, const char*, int n) {
        return std::wstring(L"T:") + (c ? L"c" : L"") + (s ? L"s" : L"") + std::to_wstring(n);
    });
    // The result spells out what reached the translator: context and source were non-null and the
    // count was 5.
    EXPECT_EQ(L"T:cs5", Utils::Translate("ctx", "src", nullptr, 5));
    Utils::SetTranslator(old);
    EXPECT_EQ(L"src", Utils::Translate("ctx", "src", nullptr, 5));
}
