#include "Utils/ThreadSync.h"

namespace Utils
{
    ThreadSyncEvent::ThreadSyncEvent(bool bindWaiter)
    {
        if (bindWaiter) m_waitThreadID = Platform::Thread::GetCurrentThreadID();
    }

    ThreadSyncEvent::~ThreadSyncEvent()
    {
        ESS_ASSERT(m_readyDone.Get());
    }

    bool ThreadSyncEvent::Wait(unsigned timeoutMs)
    {
        if (m_waitThreadID) ESS_ASSERT(Platform::Thread::GetCurrentThreadID() == m_waitThreadID.get());
        std::unique_lock lock(m_mutex);
        if (timeoutMs == c_infiniteTimeout)
        {
            m_condition.wait(lock, [this] { return m_signalled; });
            return true;
        }
        return m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; });
    }

    void ThreadSyncEvent::Ready()
    {
        // The waiter may drop its reference as soon as it wakes.
        boost::shared_ptr<ThreadSyncEvent> keep = weak_from_this().lock();
        if (m_waitThreadID) ESS_ASSERT(Platform::Thread::GetCurrentThreadID() != m_waitThreadID.get());
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        m_readyDone.Set(1);
        m_condition.notify_one();
    }
}
