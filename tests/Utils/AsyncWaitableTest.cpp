/*
 * Runs an asynchronous waiter over two kinds of waitable, a real child process and a polling stub
 * that refuses to be interrupted, and checks how often, when and on which thread its reference is
 * called. MakeSetup ties that reference to a CallLog through the test host, so a call from the
 * waiter is logged on the host's thread while the test reads the log from its own. Before the
 * final count the tests reset the waiter and then drain the host, because a call could otherwise
 * still be queued.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "CtRefTestHost.h"
#include "WinEmu/Event.h"
#include "WinEmu/ProcessWaitable.h"
#include "Support/ChildProcess.h"
#include "Support/EssDeath.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "Utils/StringUtils.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::CtRefTestHost;

namespace
{
    using Child = TestSupport::ChildProcess;

    // Counts the calls of a reference and the threads they ran on.
    struct CallLog
    {
        std::mutex mutex;
        std::vector<Platform::ThreadId> threads;

        std::size_t Count()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return threads.size();
        }

        void Add()
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(Platform::CurrentThreadId());
        }

        // Polls once a millisecond. The count is checked before the deadline, so a call already
        // logged gives true even with a limit of 0 ms.
        bool WaitFor(std::size_t n, std::chrono::milliseconds limit)
        {
            const auto end = Clock::now() + limit;
            while (Count() < n)
            {
                if (Clock::now() > end) return false;
                std::this_thread::sleep_for(1ms);
            }
            return true;
        }
    };

    // A waitable that cannot be interrupted: each Wait sleeps the whole slice unless signalled.
    class PollOnlyWaitable : public Platform::IBreakingWaitable
    {
    public:
        explicit PollOnlyWaitable(std::shared_ptr<std::atomic<bool>> signalled) : m_signalled(std::move(signalled)) {}

        // Reads the flag in 1 ms steps until timeoutMs has passed. With a timeout of 0 the loop is
        // skipped and the flag is read once.
        bool Wait(const std::int32_t& timeoutMs) override
        {
            const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
            while (Clock::now() < end)
            {
                if (m_signalled->load()) return true;
                std::this_thread::sleep_for(1ms);
            }
            // A signal set during the last sleep still counts for this slice instead of waiting
            // for the next.
            return m_signalled->load();
        }
        // Records a failure without ending the test, so a caller that ignores IsBreakable shows up
        // in the results.
        void Break() override { ADD_FAILURE() << "Break on a waitable that cannot be interrupted"; }
        bool IsBreakable() override { return false; }

    private:
        // Shared with the test, which sets it after the waitable itself has been handed over to
        // the waiter.
        std::shared_ptr<std::atomic<bool>> m_signalled;
    };

    // The reference holds the log by address. Tests declare the log after the host, so it is
    // destroyed first and the host must be drained before the scope ends.
    Utils::AsyncWaitableSetup MakeSetup(CtRefTestHost& host, CallLog& log, int pollMs = 100, int keep = 0)
    {
        Utils::AsyncWaitableSetup s;
        s.reference = host.Host()->MakeRef([&log] { log.Add(); });
        s.pollIntervalMs = pollMs;
        s.keepWaitingOnDestruction = keep;
        s.name = "TestWaiter";
        return s;
    }
}

TEST(ProcessWaitableTest, ChildEndReportedExactlyOnceOnTheOwnersThread)
{
    CtRefTestHost host;
    CallLog log;
    Child child;
    auto opened = Platform::OpenProcessWaitable(child.Pid());
    ASSERT_TRUE(opened.waitable) << Utils::UnicodeToUtf8(opened.error);
    EXPECT_TRUE(opened.error.empty());

    auto waiter = Utils::AsyncWaitableImpl::Create(std::move(opened.waitable), MakeSetup(host, log));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0u, log.Count());   // still running

    child.End();                  // the child exits
    ASSERT_TRUE(log.WaitFor(1, 5000ms));
    child.Reap();
    // Leaves time for a wrong second report, which the exact count of 1 below would catch.
    std::this_thread::sleep_for(100ms);
    waiter.reset();
    host.Drain();

    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(1u, log.threads.size());
    EXPECT_EQ(host.ThreadId(), log.threads[0]);
}

TEST(ProcessWaitableTest, DestroyingOverABreakableWaitableReturnsPromptlyWithoutCalling)
{
    CtRefTestHost host;
    CallLog log;
    Child child;
    auto opened = Platform::OpenProcessWaitable(child.Pid());
    ASSERT_TRUE(opened.waitable);
    auto waiter = Utils::AsyncWaitableImpl::Create(std::move(opened.waitable), MakeSetup(host, log));
    std::this_thread::sleep_for(20ms);

    const auto t0 = Clock::now();
    waiter.reset();
    // The child is still running here, so a prompt return can't come from its end; the wait has to
    // be interrupted.
    EXPECT_LT(Clock::now() - t0, 500ms);
    host.Drain();
    EXPECT_EQ(0u, log.Count());
}

TEST(ProcessWaitableTest, PollingWaitableIsDestroyedWithinOneSlice)
{
    CtRefTestHost host;
    CallLog log;
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto waiter = Utils::AsyncWaitableImpl::Create(std::make_unique<PollOnlyWaitable>(signalled), MakeSetup(host, log, 100));
    std::this_thread::sleep_for(30ms);

    const auto t0 = Clock::now();
    waiter.reset();
    const auto took = Clock::now() - t0;
    // One 100 ms slice plus 150 ms of slack for a busy machine. The waiter can't cut the slice
    // short, as Break would fail the test.
    EXPECT_LT(took, 100ms + 150ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    host.Drain();
    EXPECT_EQ(0u, log.Count());
}

TEST(ProcessWaitableTest, PollingWaitableReportsItsSignalWithinOneSlice)
{
    CtRefTestHost host;
    CallLog log;
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto waiter = Utils::AsyncWaitableImpl::Create(std::make_unique<PollOnlyWaitable>(signalled), MakeSetup(host, log, 50));
    std::this_thread::sleep_for(20ms);
    *signalled = true;
    ASSERT_TRUE(log.WaitFor(1, 1000ms));
    waiter.reset();
    host.Drain();
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(1u, log.threads.size());
    EXPECT_EQ(host.ThreadId(), log.threads[0]);
}

TEST(ProcessWaitableTest, KeepWaitingMakesDestructionWaitForTheSignal)
{
    CtRefTestHost host;
    CallLog log;
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    // With 20 ms slices and a signal after about 150 ms, destruction has to last through several
    // slices that time out.
    auto waiter = Utils::AsyncWaitableImpl::Create(std::make_unique<PollOnlyWaitable>(signalled), MakeSetup(host, log, 20, 1));
    std::thread signaller([signalled] {
        std::this_thread::sleep_for(150ms);
        *signalled = true;
    });
    const auto t0 = Clock::now();
    waiter.reset();
    // The bound is 100 ms and not 150 because the signaller started before t0 and part of its
    // sleep may already be over.
    EXPECT_GE(Clock::now() - t0, 100ms);
    signaller.join();
    host.Drain();
    EXPECT_EQ(0u, log.Count());   // destroying: the reference is not called any more
}

TEST(ProcessWaitableTest, EndedProcessDeadHostDropsTheReport)
{
    CtRefTestHost host;
    CallLog log;
    Child child;
    auto opened = Platform::OpenProcessWaitable(child.Pid());
    ASSERT_TRUE(opened.waitable);
    auto waiter = Utils::AsyncWaitableImpl::Create(std::move(opened.waitable), MakeSetup(host, log));
    // The host dies before the child ends, so the report finds nobody to run it.
    host.KillHost();
    child.End();
    child.Reap();
    waiter.reset();   // the thread has called (or will not call) the reference; joined here
    host.Drain();
    EXPECT_EQ(0u, log.Count());
}

TEST(AsyncWaitableDeathTest, NullWaitableIsFatal)
{
    Utils::AsyncWaitableSetup s;
    EXPECT_ESS_ASSERT(Utils::AsyncWaitableImpl::Create(nullptr, s), "m_waitable");
}
