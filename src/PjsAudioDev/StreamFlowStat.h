#pragma once

// Frame counting of a stream's two directions: each direction counts its own frames and the
// other direction's frames since its own last one; the pair gives the texts of the stop and
// watchdog lines, and an optional periodic log compares the two counts.
// Both directions may count from different threads: every shared value is atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CvLogV2/CvLogNodeV2.h"

namespace PjsAudioDev
{
    class StreamFlowStatImpl
    {
    public:
        using MsClock = std::function<std::uint32_t()>;

        // nowMs: a millisecond clock; empty: the monotonic clock.
        StreamFlowStatImpl(unsigned samplesPerFrame, std::int32_t deltaThreshold, MsClock nowMs = MsClock());
        StreamFlowStatImpl(const StreamFlowStatImpl&) = delete;
        StreamFlowStatImpl& operator=(const StreamFlowStatImpl&) = delete;

        void Start();
        // Returns the text of the direction.
        std::wstring Stop();
        bool Started() const { return m_started.load(std::memory_order_acquire); }

        std::int32_t FrameCount() const { return m_frameCount.load(std::memory_order_acquire); }
        std::int32_t CounterpartFrames() const { return m_counterpartFrames.load(std::memory_order_acquire); }
        std::uint32_t ElapsedMs() const;
        std::wstring Text() const;

        // The counting direction's frame count after this frame, 0 when it is stopped.
        friend std::int32_t CountFrame(StreamFlowStatImpl& counting, StreamFlowStatImpl& counterpart);

    private:
        std::uint32_t Now() const;

        const unsigned m_samplesPerFrame;
        const MsClock m_nowMs;
        std::atomic<std::uint32_t> m_startMs{0};
        const std::int32_t m_deltaThreshold;
        std::atomic<bool> m_started{false};
        std::atomic<std::int32_t> m_frameCount{0};
        std::atomic<std::int32_t> m_counterpartFrames{0};
        std::atomic<std::int32_t> m_deltaOverCount{0};
        // The largest delta and its frame travel together.
        mutable std::mutex m_maxMutex;
        std::int32_t m_maxDelta = 0;
        std::int32_t m_maxDeltaFrame = 0;
    };

    std::int32_t CountFrame(StreamFlowStatImpl& counting, StreamFlowStatImpl& counterpart);

    // "Playback statistic: ...\nCapture statistic: ..."
    std::wstring FlowStatText(const StreamFlowStatImpl& playback, const StreamFlowStatImpl& capture);

    // Periodic comparison of the two counts on its own log node "AudioStat".
    class StreamFlowStat
    {
    public:
        using NsClock = std::function<std::int64_t()>;

        StreamFlowStat(const StreamFlowStatImpl& playback, const StreamFlowStatImpl& capture,
                       const CvLogV2::Log& parent, std::int64_t periodNs, NsClock nowNs = NsClock());
        // Logs the smallest and largest difference seen.
        ~StreamFlowStat();
        StreamFlowStat(const StreamFlowStat&) = delete;
        StreamFlowStat& operator=(const StreamFlowStat&) = delete;

        void Tick();
        CvLogV2::Log& Log() { return m_log; }

    private:
        std::int64_t Now() const;

        const StreamFlowStatImpl& m_playback;
        const StreamFlowStatImpl& m_capture;
        CvLogV2::Log m_log;
        const NsClock m_nowNs;
        const std::int64_t m_period;
        const bool m_enabled;
        std::mutex m_mutex;       // both directions tick; only when enabled
        std::int64_t m_nextTime = 0;
        std::int32_t m_maxDiff = 0;
        std::int32_t m_minDiff = 0;
    };
}
