/*
 * Keeps the loss reports of several codecs in one deque in order of arrival, so Take can give one
 * codec its oldest report and leave the others in place. One mutex guards the deque and both
 * counters. Codec pointers are only compared, not dereferenced.
 */
#include "PjOpus/RtcpEventsQueue.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace PjOpus::Detail
{
    void RtcpEventsQueue::Put(const void* pCodec, std::int32_t lossPercent)
    {
        ESS_ASSERT(pCodec != 0);
        Platform::MutexLocker lock(m_mutex);
        // The cast turns -1 into 4294967295, so a single comparison rejects negative values and
        // those above 100.
        if (static_cast<std::uint32_t>(lossPercent) > 100)
        {
            ++m_badPercent;
            return;
        }
        if (m_queue.size() > c_maxQueued)
        {
            // The report dropped is the oldest of the whole queue, whichever codec it belongs to.
            ++m_overflow;
            m_queue.pop_front();
        }
        m_queue.push_back(Entry{pCodec, lossPercent});
    }

    boost::optional<int> RtcpEventsQueue::Take(const void* pCodec)
    {
        Platform::MutexLocker lock(m_mutex);
        auto it = std::find_if(m_queue.begin(), m_queue.end(), [&](const Entry& e) { return e.m_codec == pCodec; });
        if (it == m_queue.end()) return boost::none;
        const int loss = it->m_lossPercent;
        m_queue.erase(it);
        return loss;
    }

    void RtcpEventsQueue::Purge(const void* pCodec)
    {
        Platform::MutexLocker lock(m_mutex);
        m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                     [&](const Entry& e) { return e.m_codec == pCodec; }),
                      m_queue.end());
    }

    std::uint32_t RtcpEventsQueue::Size() const
    {
        Platform::MutexLocker lock(m_mutex);
        return static_cast<std::uint32_t>(m_queue.size());
    }

    std::uint32_t RtcpEventsQueue::Overflow() const
    {
        Platform::MutexLocker lock(m_mutex);
        return m_overflow;
    }

    std::uint32_t RtcpEventsQueue::BadPercent() const
    {
        Platform::MutexLocker lock(m_mutex);
        return m_badPercent;
    }
}
