/*
 * Checks that a guard locks when it is built, unlocks exactly once however it is moved, and halts
 * the process when unlocking throws. Counting calls on a fake mutex shows a double or missing
 * release directly; real mutexes then show the effect on other threads and on nested locking.
 */
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Mutex.h"
#include "Support/EssDeath.h"
#include "Utils/LockGuard.h"

namespace
{
    // Counts lock and unlock calls; its unlock may throw.
    struct ProbeMutex
    {
        int locks = 0;
        int unlocks = 0;
        bool throwOnUnlock = false;
        void lock() { ++locks; }
        void unlock()
        {
            ++unlocks;
            if (throwOnUnlock) throw std::runtime_error("unlock failed");
        }
    };

    Utils::LockGuard LockIt(ProbeMutex& m)
    {
        return Utils::LockGuard(m);
    }
}

TEST(LockGuard, LeavingTheScopeUnlocksExactlyOnce)
{
    ProbeMutex m;
    {
        Utils::LockGuard g(m);
        EXPECT_EQ(m.locks, 1);
        EXPECT_EQ(m.unlocks, 0);
    }
    EXPECT_EQ(m.unlocks, 1);
}

TEST(LockGuard, AMovedGuardReleasesOnce)
{
    ProbeMutex m;
    {
        Utils::LockGuard g = LockIt(m);
        // The source g is destroyed in the same scope as its successor, so a move that left it in
        // charge would show as two unlocks.
        Utils::LockGuard moved(std::move(g));
        EXPECT_EQ(m.unlocks, 0);
    }
    EXPECT_EQ(m.locks, 1);
    EXPECT_EQ(m.unlocks, 1);
}

TEST(LockGuard, HoldsARealMutexAgainstOtherThreads)
{
    Platform::Mutex m;
    {
        Utils::LockGuard g(m);
        // Starts as true, so the check fails unless the thread really ran and was refused. The
        // join makes the result ready to read.
        bool got = true;
        std::thread([&] { got = m.try_lock(); }).join();
        EXPECT_FALSE(got);
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    std::recursive_mutex r;
    {
        Utils::LockGuard a(r);
        Utils::LockGuard b(r);
    }
    EXPECT_TRUE(r.try_lock());
    r.unlock();
}

TEST(LockGuardDeath, ThrowingReleaseHaltsTheProcess)
{
    // A fresh process: thread ids and names (and no forked threads) as in a real run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            ProbeMutex m;
            m.throwOnUnlock = true;
            Utils::LockGuard g(m);
        },
        "Halt on unexpected exception at location Utils::LockGuard\n"
        "Exception type 'std::runtime_error' info 'unlock failed'");
}
