#pragma once

// The primitives with which threads hand work and results to each other.
// (The worker threads built from them: Utils/ThreadRunFn.h and Utils/BackgroundThread.h.)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/Thread.h"

namespace Utils
{
    // The time-out that means "no limit", in every wait here.
    inline constexpr unsigned c_infiniteTimeout = 0xFFFFFFFFu;

    // A 32-bit flag or counter shared between threads: indivisible reads and writes
    // (acquire/release), no read-modify-write.
    class AtomicInt
    {
    public:
        explicit AtomicInt(std::int32_t value = 0) : m_value(value) {}
        AtomicInt(const AtomicInt&) = delete;
        AtomicInt& operator=(const AtomicInt&) = delete;

        std::int32_t Get() const { return m_value.load(std::memory_order_acquire); }
        std::int32_t Set(std::int32_t value)
        {
            m_value.store(value, std::memory_order_release);
            return value;
        }

    private:
        std::atomic<std::int32_t> m_value;
    };

    // A one-shot "done" signal from one thread to one waiting thread; always held by
    // boost::shared_ptr. The signal cannot be lost: Ready before Wait makes Wait return true at
    // once, and a signalled flag is re-checked, so a spurious wake-up never ends a wait.
    // (The text's form locks the mutex in the constructor and makes Ready block until the
    // waiter waits; the flag gives the same guarantee without tying the mutex to a thread.)
    class ThreadSyncEvent : public boost::enable_shared_from_this<ThreadSyncEvent>, boost::noncopyable
    {
    public:
        // bindWaiter: only the creating thread may Wait, and it may not signal.
        explicit ThreadSyncEvent(bool bindWaiter);
        // A fatal assertion "m_readyDone.Get()" when the event was never signalled.
        ~ThreadSyncEvent();

        static boost::shared_ptr<ThreadSyncEvent> Create(bool bindWaiter)
        {
            return boost::make_shared<ThreadSyncEvent>(bindWaiter);
        }

        // True when signalled, false after the time-out (c_infiniteTimeout: no limit).
        bool Wait(unsigned timeoutMs);
        void Ready();

    private:
        std::mutex m_mutex;
        std::condition_variable m_condition;
        boost::optional<Platform::ThreadId> m_waitThreadID;
        bool m_signalled = false;
        AtomicInt m_readyDone;
    };

    // A FIFO queue with a blocking, time-limited take.
    template <class T>
    class MutexedQueue : boost::noncopyable
    {
    public:
        void Put(const T& value) { PutImpl(value); }
        void Put(T&& value) { PutImpl(std::move(value)); }

        // The front element; empty after the time-out (0: at once; c_infiniteTimeout: no limit).
        // A wake-up that finds the queue empty waits again with the full time-out.
        // Put wakes one taker after unlocking, and only when one sleeps.
        boost::optional<T> Get(unsigned timeoutMs)
        {
            boost::optional<T> value;   // the one object returned (no move on return)
            std::unique_lock lock(m_mutex);
            while (m_queue.empty())
            {
                if (timeoutMs == 0) return value;
                ++m_waiters;
                bool timedOut = false;
                if (timeoutMs == c_infiniteTimeout)
                    m_condition.wait(lock);
                else
                    timedOut = m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMs)) == std::cv_status::timeout;
                --m_waiters;
                if (timedOut && m_queue.empty()) return value;
            }
            value = std::move(m_queue.front());
            m_queue.pop_front();
            return value;
        }

        std::size_t Size() const
        {
            std::lock_guard lock(m_mutex);
            return m_queue.size();
        }

    private:
        template <class V>
        void PutImpl(V&& value)
        {
            bool wake;
            {
                std::lock_guard lock(m_mutex);
                m_queue.push_back(std::forward<V>(value));
                wake = m_waiters != 0;
            }
            // Woken after unlocking, and only when someone sleeps on the condition.
            if (wake) m_condition.notify_one();
        }

        mutable std::mutex m_mutex;
        std::condition_variable m_condition;
        std::deque<T> m_queue;
        int m_waiters = 0;                      // takers asleep on the condition (under m_mutex)
    };

    // A value that can only be reached while its mutex is held; copies share the value.
    template <class T, class M = Platform::MutexRecursive>
    class Mutexed
    {
        struct Body
        {
            template <class... A>
            explicit Body(A&&... a) : value(std::forward<A>(a)...) {}
            M mutex;
            T value;
        };

    public:
        Mutexed() : m_body(boost::make_shared<Body>()) {}
        explicit Mutexed(T value) : m_body(boost::make_shared<Body>(std::move(value))) {}

        // Holds the mutex for its whole life; nested holders on one thread need a recursive M.
        class Ptr
        {
        public:
            explicit Ptr(const Mutexed& m) : m_p(m.m_body.get()), m_keep(m.m_body)
            {
                ESS_ASSERT(m_p != 0);
                m_p->mutex.lock();
            }
            Ptr(Ptr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)), m_keep(std::move(other.m_keep)) {}
            Ptr(const Ptr&) = delete;
            Ptr& operator=(const Ptr&) = delete;
            Ptr& operator=(Ptr&&) = delete;
            ~Ptr()
            {
                if (m_p != nullptr) m_p->mutex.unlock();
            }

            T* operator->() const
            {
                ESS_ASSERT(m_p != 0);
                return &m_p->value;
            }
            T& operator*() const
            {
                ESS_ASSERT(m_p != 0);
                return m_p->value;
            }

        private:
            Body* m_p;
            boost::shared_ptr<Body> m_keep;
        };

        Ptr Lock() const { return Ptr(*this); }

    private:
        boost::shared_ptr<Body> m_body;
    };

    // A scoped lock over a Platform::Mutex that keeps its locked flag: 1 right after locking,
    // 0 right before unlocking.
    class Locker : boost::noncopyable
    {
    public:
        explicit Locker(Platform::Mutex& mutex) : m_mutex(mutex)
        {
            m_mutex.lock();
            m_mutex.SetLockedFlag(1);
        }
        ~Locker()
        {
            m_mutex.SetLockedFlag(0);
            m_mutex.unlock();
        }

    private:
        Platform::Mutex& m_mutex;
    };
}
