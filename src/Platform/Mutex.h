#pragma once

// The two lock types of the system.
//
// Platform::Mutex          - not recursive; locking it twice on one thread blocks that thread.
//                            Carries a "locked" flag that the lock object (Utils::Locker) sets
//                            to 1 right after locking and back to 0 right before unlocking.
// Platform::MutexRecursive - recursive; the owning thread may lock it again; a lock may
//                            also be waited for with a time limit (try_lock_for).
//
// Both satisfy the standard Lockable requirements (lock / try_lock / unlock), so
// std::lock_guard, std::unique_lock and std::scoped_lock work with them.
// They are built on std::mutex / std::recursive_mutex (pthread mutexes) rather than QMutex:
// on Linux QMutex is futex-based and invisible to ThreadSanitizer.

#include <atomic>
#include <chrono>
#include <mutex>

namespace Platform
{
    namespace detail
    {
        // What both lock types share: the standard Lockable names, the system's own names,
        // and the native mutex for condition-variable waits.
        template <class NativeMutex>
        class LockableOver
        {
        public:
            LockableOver() = default;
            LockableOver(const LockableOver&) = delete;
            LockableOver& operator=(const LockableOver&) = delete;

            void lock() { m_mutex.lock(); }
            bool try_lock() { return m_mutex.try_lock(); }
            void unlock() { m_mutex.unlock(); }

            void Lock() { lock(); }
            bool TryLock() { return try_lock(); }
            void Unlock() { unlock(); }

            NativeMutex& Native() { return m_mutex; }

        private:
            NativeMutex m_mutex;
        };
    }

    class Mutex : public detail::LockableOver<std::mutex>
    {
    public:
        // The locked flag: maintained by the lock object (Utils::Locker), not by lock()/unlock().
        // 0 when created.
        int LockedFlag() const { return m_locked.load(std::memory_order_acquire); }
        void SetLockedFlag(int v) { m_locked.store(v, std::memory_order_release); }
        bool IsLocked() const { return LockedFlag() != 0; }

    private:
        std::atomic<int> m_locked{0};
    };

    class MutexRecursive : public detail::LockableOver<std::recursive_timed_mutex>
    {
    public:
        // Waits (blocked, not spinning) at most `timeout` for the lock. The deadline is on
        // the system clock so that the wait is a pthread_mutex_timedlock, which
        // ThreadSanitizer follows (it does not follow the steady clock's clocklock).
        template <class Rep, class Period>
        bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout)
        {
            return Native().try_lock_until(std::chrono::system_clock::now() + timeout);
        }
    };

    // Scoped locks over either type.
    using MutexLocker = std::lock_guard<Mutex>;
    using MutexRecursiveLocker = std::lock_guard<MutexRecursive>;
}
