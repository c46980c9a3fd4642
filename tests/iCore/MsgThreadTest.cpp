/*
 * Pins down how a message thread orders, drops and deletes things. Scenarios run as messages on
 * the thread and write names to a log, which is compared once the thread has ended or its queue
 * has been drained by empty blocked calls. Other tests cover object ownership, destruction from a
 * foreign thread, blocked calls and contexts, with atomic flags holding the thread busy so that
 * events happen in a chosen order. Fatal paths run as death tests, and the last test races a text
 * reader against the end of a message.
 */
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/TimerThread.h"
#include "iCoreTestSupport.h"
#include "Utils/DelayInit.h"

using namespace iCore;
using namespace iCoreTest;
using ::testing::HasSubstr;

namespace
{
    // Registered during static initialisation and owned by gtest, which calls SetUp before the
    // first test.
    class DelayInitEnv : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // This style starts the test binary anew for a death test, which suits code that
            // already has threads running better than a bare fork.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            Utils::DelayInitHost::Instance().DoInit();
        }
    };
    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DelayInitEnv);

    struct OrderCase
    {
        const char* name;
        // Runs on the thread as one message; may post, stop, destroy.
        void (*scenario)(MsgThread& t, Rec& rec, std::vector<std::string>& log);
        const char* expected;
        // Set when the scenario itself stops the thread, so the table test skips its draining
        // rounds.
        bool stops = false;
    };

    // The join makes the post complete before the caller goes on, which gives the scenarios a
    // fixed posting order.
    void PostFromOtherThread(Rec& rec, const std::string& name)
    {
        std::thread([&rec, name] { rec.Post(name); }).join();
    }

    // Each link is posted only when the one before it runs. The numbers are captured by value
    // because the calling frame is gone by then.
    void Chain(Rec& rec, int i, int last)
    {
        rec.PutFunctor([&rec, i, last] {
            rec.m_log.push_back("L" + std::to_string(i));
            if (i < last) Chain(rec, i + 1, last);
        });
    }

    const OrderCase c_orderCases[] = {
        {"own thread: posting order",
         [](MsgThread&, Rec& rec, std::vector<std::string>&) {
             rec.Post("A");
             rec.Post("B");
             rec.Post("C");
         },
         "A B C"},
        {"other threads: posting order",
         [](MsgThread&, Rec& rec, std::vector<std::string>&) {
             std::thread([&rec] {
                 rec.Post("A");
                 rec.Post("B");
                 rec.Post("C");
             }).join();
         },
         "A B C"},
        // This message is the batch's first; L1..L3 follow, then the cut lets X in ahead of
        // L5, which L4 posts only when it runs.
        {"batch cut after the fourth message",
         [](MsgThread&, Rec& rec, std::vector<std::string>&) {
             // X is posted first but comes out fifth. At the cut L3 has already posted L4, which
             // keeps its place ahead of X.
             PostFromOtherThread(rec, "X");
             Chain(rec, 1, 5);
         },
         "L1 L2 L3 L4 X L5"},
        {"own post runs before an earlier cross-thread post",
         [](MsgThread&, Rec& rec, std::vector<std::string>&) {
             PostFromOtherThread(rec, "X");
             rec.Post("A");
         },
         "A X"},
        {"posts after a stop request are dropped",
         [](MsgThread& t, Rec& rec, std::vector<std::string>& log) {
             // Written directly, not posted, so the log shows that the scenario ran although both
             // later posts vanish without an exception.
             log.push_back("S");
             t.RequestStop();
             rec.Post("A");
             PostFromOtherThread(rec, "X");
         },
         "S", true},
        {"messages of a destroyed object are removed, others keep order",
         [](MsgThread& t, Rec& rec, std::vector<std::string>& log) {
             // Shares the log with rec, so a message that survived the deletion would appear in
             // it. One is posted from each side to cover both kinds of post.
             auto* other = new Rec(t, log, MsgObject::CreatorOwns);
             rec.Post("A");
             other->Post("gone1");
             PostFromOtherThread(*other, "gone2");
             PostFromOtherThread(rec, "X");
             rec.Post("C");
             delete other;
         },
         "A C X"},
    };
}

TEST(MsgThreadOrder, Table)
{
    for (const OrderCase& c : c_orderCases)
    {
        SCOPED_TRACE(c.name);
        // Declared outside the thread's scope because objects on the thread write to it; it is
        // read after the thread is gone.
        std::vector<std::string> log;
        {
            MsgThread t("T", Platform::NormalPriority, true);
            Rec* rec = nullptr;
            RunOn(t, [&] { rec = new Rec(t, log); });
            // Blocked, so that nothing else is queued with the scenario's message.
            RunOn(t, [&] { c.scenario(t, *rec, log); });
            if (!c.stops)
            {
                // Two rounds: what the scenario queued has run before the stop.
                RunOn(t, [] {});
                RunOn(t, [] {});
            }
            EXPECT_TRUE(t.Wait(5000, true));
        }
        EXPECT_EQ(Join(log), c.expected);
    }
}

TEST(MsgThread, PutMsgRefusedWhenNotRunning)
{
    // The last argument is false, so this thread is not started and has to refuse the message.
    MsgThread t("Idle", Platform::NormalPriority, false);
    std::vector<std::string> log;
    MsgThread running("R", Platform::NormalPriority, true);
    Rec* rec = nullptr;
    RunOn(running, [&] { rec = new Rec(running, log); });
    // Stays owned by the unique_ptr: PutMsg throws without taking it, so it is freed here exactly
    // once.
    std::unique_ptr<MsgBase> msg(new MsgSimple<MsgObject*, void (MsgObject::*)()>(rec, &MsgObject::AsyncDeleteSelf));
    try
    {
        t.PutMsg(msg.get());
        FAIL() << "no exception";
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_THAT(e.what(), HasSubstr("Can't execute PutMsg because thread Idle/main[0] is not running"));
    }
}

TEST(MsgThread, CurrentMsgThreadAndContext)
{
    MsgThread a("A", Platform::NormalPriority, true);
    MsgThread b("B", Platform::NormalPriority, true);
    MsgThread* seenA = nullptr;
    MsgThread* seenB = nullptr;
    RunOn(a, [&] { seenA = &CurrentMsgThread(); });
    RunOn(b, [&] { seenB = &CurrentMsgThread(); });
    EXPECT_EQ(seenA, &a);
    EXPECT_EQ(seenB, &b);
}

// Each block ends its own process, which is why the deaths do not stop the remaining checks.
TEST(MsgThreadDeath, FatalPaths)
{
    // The test's main thread is not a message thread, so there is nothing to return.
    EXPECT_ESS_ASSERT(CurrentMsgThread(), "p");
    // The Rec belongs to its creator, who does not delete it. The thread compares the counts at
    // its end; the other object counted was destroyed.
    EXPECT_ESS_FATAL(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            std::vector<std::string> log;
            RunOn(t, [&] { new Rec(t, log, MsgObject::CreatorOwns); });
        },
        "Msg object leak: created 2 != destroyed 1");
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            std::vector<std::string> log;
            RunOn(t, [&] {
                auto* r = new Rec(t, log, MsgObject::CreatorOwns);
                // The object is the destination of the message being executed, so deleting it here
                // would pull it away from under its own handler. AsyncDeleteSelf is the way to do
                // this.
                r->PutFunctor([r] { delete r; });
            });
            RunOn(t, [] {});
        },
        "!p->IsDestinationTo(pObject) && \"Delete self!\"");
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            std::vector<std::string> log;
            Rec r(t, log, MsgObject::CreatorOwns);
        },
        "getMsgThread().InCurrentThreadContext()");
    // A handler's exception ends the process through the thread's guard.
    EXPECT_ESS_FATAL(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            MsgThreadFn(t, [] { throw std::runtime_error("boom"); });
            RunOn(t, [] {});
        },
        "Halt on unexpected exception");
}

// Expected "b a c": b is deleted by hand while the thread runs, then a and c go in order of
// creation when it ends.
TEST(MsgObject, ThreadOwnedObjectsDeletedAtEndInOrder)
{
    std::vector<std::string> log;
    struct Owned : MsgObject
    {
        Owned(MsgThread& t, std::vector<std::string>& l, std::string n) : MsgObject(t, ThreadOwns), log(l), name(n) {}
        ~Owned() override { log.push_back(name); }
        std::vector<std::string>& log;
        std::string name;
    };
    {
        MsgThread t("T", Platform::NormalPriority, true);
        RunOn(t, [&] {
            new Owned(t, log, "a");
            auto* b = new Owned(t, log, "b");
            new Owned(t, log, "c");
            delete b;   // leaves the destroy list
        });
    }
    EXPECT_EQ(Join(log), "b a c");
}

TEST(MsgObject, DeferredSelfDeletionRunsTogetherAfterTheMessage)
{
    std::vector<std::string> log;
    struct Obj : MsgObject
    {
        Obj(MsgThread& t, std::vector<std::string>& l, std::string n) : MsgObject(t, CreatorOwns), log(l), name(n) {}
        ~Obj() override { log.push_back("~" + name); }
        std::vector<std::string>& log;
        std::string name;
    };
    MsgThread t("T", Platform::NormalPriority, true);
    RunOn(t, [&] {
        Obj* objs[] = {new Obj(t, log, "1"), new Obj(t, log, "2"), new Obj(t, log, "3")};
        // The array is copied into the functor because the enclosing lambda has returned by the
        // time it runs. The first object is also the destination, so its deletion has to wait for
        // the message to end.
        objs[0]->PutFunctor([&, objs] {
            for (Obj* o : objs) o->AsyncDeleteSelf();
            log.push_back("end");
        });
    });
    // The functor and then the deletions are queued on the thread itself, so two rounds are used
    // before the log is read.
    RunOn(t, [] {});
    RunOn(t, [] {});
    EXPECT_EQ(Join(log), "end ~1 ~2 ~3");
}

TEST(MsgObject, CrossThreadDestroyWithRelaxedChecks)
{
    std::vector<std::string> log;
    // The fourth argument relaxes the thread checks, which permits creating and deleting the
    // object from outside.
    MsgThread t("T", Platform::NormalPriority, true, true);
    auto* rec = new Rec(t, log, MsgObject::CreatorOwns);   // made off its thread: allowed here
    // Keeps the thread busy, so the delete below stays pending with its request flag already
    // visible.
    std::atomic<bool> release{false};
    MsgThreadFn(t, [&] {
        while (!release.load()) std::this_thread::yield();
    });
    std::thread destroyer([rec] { delete rec; });
    // Non-virtual calls only: the object is being destroyed on the other thread.
    while (!rec->MsgObject::getDestroyRequested()) std::this_thread::yield();
    // A poster that asks to be told gets the refusal before its message is looked at.
    try
    {
        // Null is enough as a message because the refusal comes first.
        rec->MsgObject::PutMsgToThread(nullptr, true);
        ADD_FAILURE() << "no refusal";
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_THAT(e.what(), HasSubstr("Destroy requested"));
    }
    // Must come after the check above: once the thread is free the delete completes and rec is
    // gone.
    release.store(true);
    destroyer.join();
    RunOn(t, [] {});
    EXPECT_TRUE(log.empty());
}

TEST(MsgObjectDeath, MessageQueuedBeforeCrossThreadDestroyFailsItsCheck)
{
#if defined(__SANITIZE_THREAD__)
    // The misuse this checks is itself a data race, which ThreadSanitizer reports first.
    GTEST_SKIP() << "the provoked race is reported before the check";
#endif
    // The thread is held until the destroy request is set. When released, it reaches "queued"
    // first and finds that its destination has already asked to be destroyed.
    EXPECT_ESS_ASSERT(
        {
            std::vector<std::string> log;
            MsgThread t("T", Platform::NormalPriority, true, true);
            auto* rec = new Rec(t, log, MsgObject::CreatorOwns);
            std::atomic<bool> release{false};
            MsgThreadFn(t, [&] {
                while (!release.load()) std::this_thread::yield();
            });
            rec->Post("queued");   // ahead of the destroy task
            std::thread destroyer([rec] { delete rec; });
            while (!rec->getDestroyRequested()) std::this_thread::yield();
            release.store(true);
            destroyer.join();
        },
        "!m_destination->getDestroyRequested()");
}

TEST(MsgThreadFn, BlockedQueuedAndOwnThread)
{
    MsgThread t("T", Platform::NormalPriority, true);
    std::vector<std::string> log;
    RunOn(t, [&] {
        // Queued even though the caller is on the thread itself, so it runs after this message.
        // The blocked form below runs at once, since waiting for its own queue would deadlock.
        MsgThreadFn(t, [&] { log.push_back("queued"); });
        MsgThreadFnBlocked(t, [&] { log.push_back("inline"); });
        log.push_back("end");
    });
    int value = 0;
    // Blocks until the value is set, and also lets "queued" run before the log is read.
    RunOn(t, [&] { value = 42; });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(Join(log), "inline end queued");
}

TEST(MsgThreadFn, BlockedCallerReleasedWhenThreadEndsFirst)
{
    bool ran = false;
    MsgThread t("T", Platform::NormalPriority, true);
    std::atomic<bool> go{false};
    MsgThreadFn(t, [&] {
        while (!go.load()) std::this_thread::yield();
    });
    // While the thread is busy, the blocked call below gets queued; then the thread stops
    // and drops it unrun. The caller must not hang.
    std::thread stopper([&] {
        // Gives the main thread time to queue its blocked call behind the busy message.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The stop must come before `go`; in the other order the thread could still pick up the
        // blocked call and run it.
        t.RequestStop();
        go.store(true);
    });
    MsgThreadFnBlocked(t, [&] { ran = true; });
    stopper.join();
    EXPECT_FALSE(ran);
}

TEST(MsgThreadContext, RunSyncAndSkippedAfterDestroy)
{
    MsgThread t("T", Platform::NormalPriority, true);
    Platform::ThreadId seen = 0;
    {
        Utils::ThreadContext ctx = t.CreateContext();
        ctx.RunSync([&] { seen = Platform::Thread::GetCurrentThreadID(); });
    }
    EXPECT_EQ(seen, t.getID());
    std::atomic<bool> release{false};
    bool ran = false;
    MsgThreadFn(t, [&] {
        while (!release.load()) std::this_thread::yield();
    });
    {
        // The context is destroyed while its functor still waits behind the busy message. Only
        // then is the thread released, so the functor must be skipped.
        Utils::ThreadContext ctx = t.CreateContext();
        ctx.RunAsync([&] { ran = true; });
    }
    release.store(true);
    RunOn(t, [] {});
    EXPECT_FALSE(ran);
}

namespace
{
    // A destination that only has to exist.
    class InertObject : public iCore::MsgObjectBase
    {
    public:
        // Takes ownership of the message, so posting here would not leak it.
        void PutMsg(iCore::MsgBase* p) override { delete p; }
        bool IsOnThread(const iCore::MsgThread*) const override { return false; }
        iCore::ITimerManager& GetTimerManager() override { throw std::logic_error("no timers"); }
        bool getDestroyRequested() const override { return false; }
    };

    // Its text takes a while to make; it runs until the watchdog has begun making it.
    class SlowTextMsg : public iCore::MsgBase
    {
    public:
        // Keeps a reference to the promise, which must therefore outlive the message.
        SlowTextMsg(iCore::MsgObjectBase* p, std::promise<void>& entered, std::shared_future<void> enteredF)
            : MsgBase(p), m_entered(entered), m_enteredF(std::move(enteredF))
        {
        }
        // Returns as soon as GetText has begun, so the message finishes while its text is still
        // being made. The limit of 10 s turns a missing reader into a failure instead of a hang.
        void Execute() override { EXPECT_EQ(m_enteredF.wait_for(std::chrono::seconds(10)), std::future_status::ready); }
        iCore::MsgBase* Clone() const override { return nullptr; }
        std::string GetText() const override
        {
            // A promise can be set once, so a second call of GetText would throw.
            m_entered.set_value();
            // Leaves the processor time to free the message before m_text is read; without
            // protection the next line would touch freed memory.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return m_text;
        }

    private:
        std::promise<void>& m_entered;
        std::shared_future<void> m_enteredF;
        std::string m_text = "slow text";
    };
}

// The watchdog reads the running message's text while the message thread may finish it:
// the message is not freed until the reading is done.
TEST(MsgThreadWatchdog, NeverReadsAFreedMessage)
{
    InertObject object;
    iCore::TimerThreadUser user(0);
    iCore::MsgProcessor processor;
    std::promise<void> entered;
    std::shared_future<void> enteredF = entered.get_future().share();
    std::string text;
    std::thread watchdog([&] {
        // The deadline ends the loop even if no text ever appears, so the join below cannot hang
        // on it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.empty() && std::chrono::steady_clock::now() < end)
        {
            text = user.CurrentMsgText();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Executes the message on this thread and frees it, while `user` lets the other thread see
    // which message is running.
    processor.DoProcessMsg(new SlowTextMsg(&object, entered, enteredF), &user);
    watchdog.join();
    EXPECT_EQ(text, "slow text");
    // Once processing is over no message is current, so the text is empty.
    EXPECT_EQ(user.CurrentMsgText(), "");
}
