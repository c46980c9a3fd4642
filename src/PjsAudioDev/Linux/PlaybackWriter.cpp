#include "PjsAudioDev/Linux/PlaybackWriter.h"

namespace PjsAudioDev
{
    namespace Linux
    {
        PlaybackWriter::PlaybackWriter(ISoundPcm& sink, unsigned samplesPerFrame, unsigned frameUs, bool paced)
            : m_sink(sink), m_spf(samplesPerFrame), m_frameUs(frameUs), m_paced(paced)
        {
        }

        bool PlaybackWriter::Write(const short* samples, Clock::time_point now)
        {
            // Frames wait in the queue until the sink has shown that it plays, and behind
            // those that still wait.
            if (m_queue.empty() && (!m_paced || m_sinkTook || m_sinkStalled)) return WriteWaiting(samples, c_waitUs);
            if (m_queue.empty())
            {
                const WriteResult written = m_sink.Write(samples, m_spf, 0);
                if (written == WriteResult::Failed) return false;
                if (written == WriteResult::Written)
                {
                    if (m_foundNoRoom) m_sinkTook = true;
                    return true;
                }
                m_foundNoRoom = true;
                m_headSince = now;
                m_queue.emplace_back(samples, samples + m_spf);
                return true;
            }
            m_queue.emplace_back(samples, samples + m_spf);
            return WriteQueued(now);
        }

        bool PlaybackWriter::WriteWaiting(const short* samples, unsigned waitUs)
        {
            if (m_sinkStalled) waitUs = m_paced ? 0 : m_frameUs;
            const WriteResult written = m_sink.Write(samples, m_spf, waitUs);
            if (written == WriteResult::Failed) return false;
            const bool dropped = written == WriteResult::Dropped;
            if (dropped) m_foundNoRoom = true;
            else if (m_foundNoRoom) m_sinkTook = true;
            m_sinkStalled = dropped;
            return true;
        }

        bool PlaybackWriter::WriteQueued(Clock::time_point now)
        {
            // A capture that came in a burst cannot make the queue outgrow the frames one wait
            // spans.
            const std::size_t maxQueued = c_waitUs / (m_frameUs > 0 ? m_frameUs : 1) + 1;
            while (!m_queue.empty())
            {
                if (m_sinkTook)
                {
                    // The sink plays: what still waits goes out through waiting writes, the
                    // first frame for what is left of its wait. A card that frees a period at
                    // a time would otherwise keep the queue, and its delay, for the whole stream.
                    unsigned waitUs = c_waitUs;
                    if (m_headSince)
                    {
                        const auto left = std::chrono::microseconds(c_waitUs) -
                                          std::chrono::duration_cast<std::chrono::microseconds>(now - *m_headSince);
                        waitUs = left.count() > 0 ? static_cast<unsigned>(left.count()) : 0;
                    }
                    if (!WriteWaiting(m_queue.front().data(), waitUs)) return false;
                    m_queue.pop_front();
                    m_headSince.reset();
                    continue;
                }
                const WriteResult written = m_sink.Write(m_queue.front().data(), m_spf, 0);
                if (written == WriteResult::Failed) return false;
                if (written == WriteResult::Written)
                {
                    m_queue.pop_front();
                    m_headSince.reset();
                    if (m_foundNoRoom) m_sinkTook = true;
                    continue;
                }
                m_foundNoRoom = true;
                if (!m_headSince) m_headSince = now;
                if (now - *m_headSince < std::chrono::microseconds(c_waitUs) && m_queue.size() <= maxQueued)
                    return true;
                // Its wait is over: dropped as a write that waited would have dropped it, and
                // the rest is tried at once, as the frames behind such a write would have been.
                m_queue.pop_front();
                m_headSince.reset();
                m_sinkStalled = true;
                for (; !m_queue.empty(); m_queue.pop_front())
                {
                    const WriteResult next = m_sink.Write(m_queue.front().data(), m_spf, 0);
                    if (next == WriteResult::Failed) return false;
                    m_sinkStalled = next == WriteResult::Dropped;
                    if (!m_sinkStalled) m_sinkTook = true;
                }
            }
            return true;
        }
    }
}
