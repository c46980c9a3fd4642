/*
 * Exercises the locking, error, handle, event and waiting primitives against the real operating
 * system. Error tests set or provoke errno and compare the full message text. Waiting tests keep a
 * child process or a thread alive, check that a bounded wait times out, then end the target and
 * check that the wait completes. The longest one creates its own PID namespace to force a thread
 * id to be reused. Its result travels back as a process exit code, where 77 means the environment
 * cannot run it.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ESS/Exceptions.h"
#include "WinEmu/Event.h"
#include "WinEmu/HandleHolder.h"
#include "Platform/Mutex.h"
#include "WinEmu/ProcessWaitable.h"
#include "Platform/ThreadId.h"
#include "Utils/ThreadWait.h"
#include "Utils/Tr.h"
#include "Platform/Waitable.h"
#include "WinEmu/Win32Utils.h"
#include "Support/ChildProcess.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    using Child = TestSupport::ChildProcess;

    // Messages are wide strings; UTF-8 lets them be compared with plain literals.
    std::string What(const ESS::BaseException& e) { return Utils::UnicodeToUtf8(e.Message()); }

    // Calls through the base interface. True means signalled or broken, false means the time ran
    // out; -1 waits without limit.
    bool Wait(Platform::IWaitable& w, std::int32_t ms) { return w.Wait(ms); }
}

// ---- Mutexes

TEST(MutexTest, LockTypesWorkWithStandardLocks)
{
    // try_lock from the thread that already holds the lock is expected to return false here, which
    // std::mutex does not promise.
    Platform::Mutex m;
    EXPECT_EQ(0, m.LockedFlag());
    {
        std::lock_guard<Platform::Mutex> lock(m);
        EXPECT_FALSE(m.try_lock());
    }
    // A successful try_lock takes the lock, so it needs the unlock that follows.
    EXPECT_TRUE(m.try_lock());
    m.unlock();

    Platform::MutexRecursive r;
    std::lock_guard<Platform::MutexRecursive> a(r);
    std::lock_guard<Platform::MutexRecursive> b(r);   // the owner may lock it again
    // Starts as true so that the false checked below can only come from try_lock. The attempt
    // needs another thread because the owner would succeed.
    std::atomic<bool> other{true};
    std::thread t([&] { other = r.try_lock(); });
    t.join();
    EXPECT_FALSE(other.load());
}

TEST(MutexTest, MutexSerialisesThreads)
{
    Platform::Mutex m;
    // Deliberately not atomic: if the lock failed to exclude, increments could be lost and the sum
    // fall below 4 * 10000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; ++k)
            {
                Platform::MutexLocker lock(m);
                ++counter;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(40000, counter);
}

// ---- Errors

TEST(Win32ErrorsTest, ThrowLastErrorNamesTheOperationAndTheSystemText)
{
    // ThrowLastError takes its code from errno, so nothing that may change errno should come
    // between this line and the call.
    errno = ENOENT;
    try
    {
        Win32::ThrowLastError(L"OpenProcessToken");
        FAIL() << "no exception";
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_EQ("Win LastError for 'OpenProcessToken': No such file or directory", What(e));
    }
}

TEST(Win32ErrorsTest, ThrowLastErrorWithoutNameHasNoNamePart)
{
    errno = EACCES;
    try
    {
        Win32::ThrowLastError(L"");
        FAIL() << "no exception";
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_EQ("Win LastError: Permission denied", What(e));
    }
}

TEST(Win32ErrorsTest, ThrowLastErrorReadsErrnoOfTheFailedCall)
{
    // A negative descriptor makes close fail with EBADF, so here errno is set by a real call and
    // not by hand.
    const int rc = ::close(-5);
    ASSERT_EQ(-1, rc);
    try
    {
        Win32::ThrowLastError(L"close");
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_EQ("Win LastError for 'close': Bad file descriptor", What(e));
    }
}

TEST(Win32ErrorsTest, ErrorTextOfUnknownCodeIsEmpty)
{
    // An unknown code gives an empty text, not a generic "unknown error" phrase.
    EXPECT_EQ(L"", Win32::GetErrorText(987654));
    EXPECT_EQ(L"No such process", Win32::GetErrorText(ESRCH));
}

TEST(Win32ErrorsTest, CloseHandleLoggedReportsFailureWithoutThrowing)
{
    // The failure is only logged, so stderr is captured to see it. The handle is printed as 32-bit
    // hex: -7 becomes 0xfffffff9.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Win32::CloseHandleLogged(-7, L"Owner"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("CloseHandle() in 'Owner' failed for h 0xfffffff9: Bad file descriptor")) << err;
}

TEST(Win32ErrorsTest, ApiStrInOutCutsAtTheReportedLength)
{
    Win32::ApiStrInOut buf(16);
    EXPECT_EQ(16u, buf.Capacity());
    std::wcscpy(buf.Buffer(), L"hello world");
    // Length() is a writable reference, filled in as an API would report it. The buffer holds 11
    // characters, and 5 of them form the result.
    buf.Length() = 5;
    EXPECT_EQ(L"hello", buf.GetResult());
    // One more than the capacity of 16: a reported length that the buffer cannot hold must raise,
    // not read past the end.
    buf.Length() = 17;
    try
    {
        buf.GetResult();
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_EQ("ApiStrInOut bad output string size", What(e));
    }
}

TEST(Win32ErrorsTest, RaiiMallocGivesAndFreesABlock)
{
    Win32::RaiiMalloc block(64);
    ASSERT_NE(nullptr, block.Get());
    EXPECT_EQ(64u, block.Size());
    // Writes the whole block, so a memory checker would notice one shorter than Size() claims.
    std::memset(block.Get(), 0xAB, 64);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left out under the sanitizers, whose allocators may report such a request themselves before
// malloc can return null.
TEST(Win32ErrorsTest, RaiiMallocFailureRaises)
{
    const std::size_t huge = std::size_t(-1) / 2;
    try
    {
        Win32::RaiiMalloc block(huge);
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_EQ("Failed malloc() for " + std::to_string(huge) + " bytes", What(e));
    }
}
#endif

TEST(Win32ErrorsTest, TrReplacesTheCount)
{
    // %n is replaced only when a count is passed; the next line keeps it as it stands.
    EXPECT_EQ(L"3 files", Platform::Tr("%n files", nullptr, 3));
    EXPECT_EQ(L"%n files", Platform::Tr("%n files"));
    EXPECT_EQ(L"<ProgramName>", Platform::Tr("<ProgramName>"));
}

// ---- Handles and events

TEST(HandleTest, HandleHolderClosesItsDescriptor)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    {
        Win32::HandleHolder h(fds[0]);
        EXPECT_EQ(fds[0], h.Get());
    }
    // F_GETFD fails on a closed descriptor, which proves that the holder closed it. The write end
    // was not handed over and is closed by hand.
    EXPECT_EQ(-1, ::fcntl(fds[0], F_GETFD));
    ::close(fds[1]);
}

TEST(HandleDeathTest, HandleHolderRejectsInvalidHandle)
{
    // The second argument is text expected in the assertion's message, here the checked
    // expression.
    EXPECT_ESS_ASSERT(Win32::HandleHolder h(-1), "h");
}

TEST(HandleTest, EventIsManualResetAndStartsClear)
{
    Win32::Event e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    // Asked twice because an auto-reset event would be clear again after the first look.
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.IsSet());   // stays set
    e.Set();
    EXPECT_TRUE(e.IsSet());
}

// ---- Process waitables

TEST(WaitableTest, RunningProcessTimesOutEndedProcessIsSignalled)
{
    Child child;
    // Opened while the child still runs. The waitable must stay usable after the process is gone,
    // so it cannot depend on looking up the pid again.
    auto r = Platform::OpenProcessWaitable(child.Pid());
    ASSERT_TRUE(r.waitable) << Utils::UnicodeToUtf8(r.error);
    EXPECT_FALSE(Wait(*r.waitable, 0));
    EXPECT_FALSE(Wait(*r.waitable, 30));
    // Ends the child without collecting its exit status; that is left to Reap below, so both
    // states get tested.
    child.End();
    EXPECT_TRUE(Wait(*r.waitable, 5000));
    EXPECT_TRUE(Wait(*r.waitable, 0));   // ended stays ended (a zombie)
    child.Reap();
    EXPECT_TRUE(Wait(*r.waitable, 0));   // and after it was reaped
    EXPECT_TRUE(Wait(*r.waitable, -1));
}

TEST(WaitableTest, BreakWakesAWaiterPromptlyAndStaysBroken)
{
    // The child keeps running throughout, so only Break can end the unlimited wait.
    Child child;
    auto r = Platform::OpenProcessWaitable(child.Pid());
    ASSERT_TRUE(r.waitable);
    Platform::IBreakingWaitable& w = *r.waitable;
    EXPECT_TRUE(w.IsBreakable());

    std::atomic<bool> result{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        // The result is stored before `done`, and the test reads it after the join.
        result = Wait(w, -1);
        done = true;
    });
    std::this_thread::sleep_for(30ms);
    // Still blocked after 30 ms, so the later return is due to Break.
    EXPECT_FALSE(done.load());
    const auto t0 = Clock::now();
    w.Break();
    waiter.join();
    EXPECT_LT(Clock::now() - t0, 500ms);
    // A broken wait returns true just as an ended process does; the return value alone does not
    // tell them apart.
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(Wait(w, 0));   // manual reset: every later wait ends at once
}

TEST(WaitableTest, OpeningAProcessThatDoesNotExistGivesTheErrorText)
{
    // Far above the largest pid Linux hands out, so no process can have it.
    auto r = Platform::OpenProcessWaitable(INT_MAX - 1);
    EXPECT_FALSE(r.waitable);
    EXPECT_EQ(L"No such process", r.error);
}

// ---- Threads

TEST(ThreadWaitTest, UnknownThreadIsAnError)
{
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitForThread(INT_MAX - 1, 0));
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitForThread(0, 0));
}

TEST(ThreadWaitTest, RunningThreadTimesOutAndFinishedThreadIsOk)
{
    // 0 stands for "not published yet" in the spin loop below; it is not a valid thread id.
    std::atomic<Platform::ThreadId> id{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        id = Platform::CurrentThreadId();
        while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
    while (id.load() == 0) std::this_thread::yield();

    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitForThread(id, 0));
    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitForThread(id, 20));

    // The delay lets the unlimited wait start while the thread is still alive. A wait begun after
    // its end would find no such thread and give Error.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    EXPECT_EQ(Platform::ThreadWaitResult::OK, Platform::WaitForThread(id, -1));
    stopper.join();
    // Joined after the wait, so OK reflects the end of the thread itself.
    t.join();
}

TEST(ThreadWaitTest, ThreadEndIsWaitedForUntilTheThreadsBodyReturns)
{
    // A default-made ThreadEnd refers to no thread.
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitForThread(Platform::ThreadEnd(), 0));

    Platform::ThreadEnd end;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        // `end` is a plain object, so it must be written before `ready` is set; the atomic flag is
        // what makes it visible to the test thread.
        end = Platform::CurrentThreadEnd();
        ready = true;
        while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
    while (!ready.load()) std::this_thread::yield();
    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitForThread(end, 0));
    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitForThread(end, 20));

    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    EXPECT_EQ(Platform::ThreadWaitResult::OK, Platform::WaitForThread(end, -1));
    stopper.join();
    t.join();
    // Gone before the wait starts: as a thread that cannot be opened any more.
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitForThread(end, 1000));
}

namespace
{
    // Child of a PID namespace of its own (id 1 there, so single-threaded and free to choose the
    // next id): a thread ends, a new one is given its id, and both waits for the first one run
    // while the new one lives. Exit codes: 0 as it should, 77 when the id could not be reused here,
    // 10 + the result of the wait by end.
    int WaitsAfterIdReuse()
    {
        // The ids /proc shows must be the namespace's.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            return 77;
        // The thread is joined at once: its id must be free again before it can be handed out a
        // second time.
        std::atomic<Platform::ThreadId> first{0};
        Platform::ThreadEnd firstEnd;
        std::thread([&] {
            first = Platform::CurrentThreadId();
            firstEnd = Platform::CurrentThreadEnd();
        }).join();

        // The kernel gives out the number after the one stored here. If the first thread had id 2,
        // writing 1 makes the next thread get 2.
        const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        if (fd < 0) return 77;
        const std::string last = std::to_string(first.load() - 1);
        const bool set = ::write(fd, last.data(), last.size()) == ssize_t(last.size());
        ::close(fd);
        if (!set) return 77;

        std::atomic<Platform::ThreadId> second{0};
        std::atomic<bool> stop{false};
        // Must be the next thread or process created in this namespace, otherwise something else
        // takes the chosen id. It stays alive during both waits.
        std::thread t([&] {
            second = Platform::CurrentThreadId();
            while (!stop.load()) std::this_thread::sleep_for(1ms);
        });
        while (second.load() == 0) std::this_thread::yield();
        // Stays 77 unless the id really was reused, so a failed setup is reported as a skip.
        int code = 77;
        if (second.load() == first.load())
        {
            const Platform::ThreadWaitResult byEnd = Platform::WaitForThread(firstEnd, 300);
            // What a wait by id makes of it: the new thread runs, so the ended one seems to.
            const Platform::ThreadWaitResult byId = Platform::WaitForThread(first.load(), 0);
            // Error is right, since the first thread is gone. A Timeout would mean that the new
            // thread was mistaken for it.
            code = byEnd == Platform::ThreadWaitResult::Error ? 0 : 10 + int(byEnd);
            if (code == 0 && byId != Platform::ThreadWaitResult::Timeout) code = 77;
        }
        // Must run on every path from here, because destroying a joinable std::thread terminates
        // the process.
        stop = true;
        t.join();
        return code;
    }
}

// A stop waits for its audio thread long after taking its id; a reused id must not make it wait
// for a stranger.
TEST(ThreadWaitTest, ThreadEndIsNotTakenForALaterThreadWithItsId)
{
    // The work is done in a forked child, which has a single thread, as unshare with a new user
    // namespace demands. It leaves through _exit, so the test program's exit handlers do not run
    // twice.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::alarm(20);
        // The user namespace gives the rights needed for the other two; the mount namespace keeps
        // the new /proc away from the rest of the system.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
        // A new PID namespace applies to children made after unshare, not to the caller, hence a
        // second fork. The inner process gets id 1.
        const pid_t inner = ::fork();
        if (inner < 0) ::_exit(77);
        if (inner == 0) ::_exit(WaitsAfterIdReuse());
        int st = 0;
        // An inner process killed by a signal becomes 1 and not 77, so a crash fails the test and
        // is not skipped.
        if (::waitpid(inner, &st, 0) != inner || !WIFEXITED(st)) ::_exit(1);
        ::_exit(WEXITSTATUS(st));
    }
    int st = 0;
    pid_t done = 0;
    // Polls for at least 3000 * 10 ms = 30 s, longer than the child's 20 s alarm, so a stuck child
    // normally ends by its own alarm first.
    for (int i = 0; i < 3000 && done == 0; ++i)
    {
        done = ::waitpid(child, &st, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(10ms);
    }
    if (done == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &st, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(st));
    // Tested ahead of the comparison with 0, which would otherwise report an unsuitable
    // environment as a failure.
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no PID namespace of our own here to reuse a thread id in";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 + the wait's result";
}

TEST(ThreadWaitTest, ResultTexts)
{
    EXPECT_EQ("OK", Platform::ToString(Platform::ThreadWaitResult::OK));
    EXPECT_EQ("Error", Platform::ToString(Platform::ThreadWaitResult::Error));
    EXPECT_EQ("Timeout", Platform::ToString(Platform::ThreadWaitResult::Timeout));
    try
    {
        // 7 lies outside the named values, so no case matches and the function must throw instead
        // of returning a text.
        Platform::ToString(static_cast<Platform::ThreadWaitResult>(7));
        FAIL();
    }
    catch (const ESS::NoReturnException& e)
    {
        EXPECT_EQ("No return!", What(e));
    }
}
