/*
 * Counts the audio frames of playback and capture and turns the counts into log text. Each audio
 * thread calls CountFrame with its own direction first and the other one second; the call raises
 * the counts and records how far the two have drifted apart. Text then renders the totals of one
 * direction, and FlowStatText joins both. StreamFlowStat only reads the two frame counts, so Tick
 * can compare them at a fixed period without disturbing the counting.
 */
#include "PjsAudioDev/StreamFlowStat.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace PjsAudioDev
{
    namespace
    {
        std::uint32_t SteadyMs()
        {
            using namespace std::chrono;
            // The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days of
            // clock time. Only differences between two readings are meaningful.
            return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        }

        std::int64_t SteadyNs()
        {
            using namespace std::chrono;
            return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        }
    }

    StreamFlowStatImpl::StreamFlowStatImpl(unsigned samplesPerFrame, std::int32_t deltaThreshold, MsClock nowMs)
        : m_samplesPerFrame(samplesPerFrame), m_nowMs(std::move(nowMs)), m_deltaThreshold(deltaThreshold)
    {
    }

    std::uint32_t StreamFlowStatImpl::Now() const { return m_nowMs ? m_nowMs() : SteadyMs(); }

    void StreamFlowStatImpl::Start()
    {
        ESS_ASSERT(!m_started.load());
        // The start time is stored before the flag, so a thread that sees the direction as started
        // also sees its start time.
        m_startMs.store(Now(), std::memory_order_release);
        m_started.store(true, std::memory_order_release);
    }

    std::wstring StreamFlowStatImpl::Stop()
    {
        ESS_ASSERT(m_started.load());
        // The flag is cleared before the text is built, so frames arriving from now on are not
        // counted; one already past the check in CountFrame may still be.
        m_started.store(false, std::memory_order_release);
        return Text();
    }

    // Unsigned subtraction stays right across one wrap of the clock: a start at 4294967290 and a
    // reading of 10 give 16 ms.
    std::uint32_t StreamFlowStatImpl::ElapsedMs() const { return Now() - m_startMs.load(std::memory_order_acquire); }

    std::wstring StreamFlowStatImpl::Text() const
    {
        const std::uint32_t elapsed = ElapsedMs();
        const std::int32_t frames = FrameCount();
        std::wostringstream s;
        s << L"PeriodMs " << elapsed << L"; FrameCount " << frames;
        // Both values are divisors below, so a direction without time or frames ends here.
        if (elapsed == 0 || frames == 0)
        {
            s << L"; no stream!! ";
            return s.str();
        }
        std::int32_t maxDelta = 0;
        std::int32_t maxFrame = 0;
        {
            // The delta and its frame number are copied under one lock, so the text cannot pair a
            // delta with the frame of another.
            std::lock_guard lock(m_maxMutex);
            maxDelta = m_maxDelta;
            maxFrame = m_maxDeltaFrame;
        }
        const std::int32_t over = m_deltaOverCount.load();
        // Samples per millisecond equal kHz: 320 samples times 50 frames over 1000 ms give 16.
        const float kHz = static_cast<float>(m_samplesPerFrame) * static_cast<float>(frames) / static_cast<float>(elapsed);
        s << L"; Avg kHz " << kHz << L"; Delta over " << m_deltaThreshold << L" -- count " << over << L" ("
          << (over * 100 / frames) << L"%)" << L"; max delta value " << maxDelta << L" frames at #" << maxFrame
          << L" frame";
        return s.str();
    }

    std::int32_t CountFrame(StreamFlowStatImpl& counting, StreamFlowStatImpl& counterpart)
    {
        // Done even when the counting direction is stopped. The counterpart's tally grows until it
        // counts a frame of its own, which sets it back to 0 below, so a high tally shows a
        // stalled direction.
        if (counterpart.Started()) counterpart.m_counterpartFrames.fetch_add(1, std::memory_order_acq_rel);
        const std::int32_t other = counterpart.FrameCount();
        if (!counting.Started()) return 0;
        const std::int32_t count = counting.m_frameCount.fetch_add(1, std::memory_order_acq_rel) + 1;
        counting.m_counterpartFrames.store(0, std::memory_order_release);
        // Signed: the 10th frame against 14 on the other side gives -4, meaning this direction is
        // behind.
        const std::int32_t diff = count - other;
        {
            std::lock_guard lock(counting.m_maxMutex);
            // Sizes are compared but the signed value is kept. The strict comparison keeps the
            // first frame that reached a given size.
            if (std::abs(diff) > std::abs(counting.m_maxDelta))
            {
                counting.m_maxDelta = diff;
                counting.m_maxDeltaFrame = count;
            }
        }
        if (std::abs(diff) >= counting.m_deltaThreshold) counting.m_deltaOverCount.fetch_add(1, std::memory_order_acq_rel);
        return count;
    }

    std::wstring FlowStatText(const StreamFlowStatImpl& playback, const StreamFlowStatImpl& capture)
    {
        return L"Playback statistic: " + playback.Text() + L"\nCapture statistic: " + capture.Text();
    }

    // Keeps references to both counters, so they must outlive this object. A period of 0 turns
    // Tick off.
    StreamFlowStat::StreamFlowStat(const StreamFlowStatImpl& playback, const StreamFlowStatImpl& capture,
                                   const CvLogV2::Log& parent, std::int64_t periodNs, NsClock nowNs)
        : m_playback(playback), m_capture(capture), m_log(parent, "AudioStat", CvLogV2::CtorMode::Generator),
          m_nowNs(std::move(nowNs)), m_period(periodNs), m_enabled(periodNs != 0)
    {
    }

    StreamFlowStat::~StreamFlowStat()
    {
        // Both extremes start at 0, so the logged range includes 0 even if the sampled differences
        // ran from 3 to 7.
        m_log.Add(CvLogV2::LegacyTags::Instance().Info, "Streams diff (playback-capture) min-max: = {}-{}.", m_minDiff,
                  m_maxDiff);
    }

    std::int64_t StreamFlowStat::Now() const { return m_nowNs ? m_nowNs() : SteadyNs(); }

    void StreamFlowStat::Tick()
    {
        if (!m_enabled) return;
        std::lock_guard lock(m_mutex);
        if (Now() < m_nextTime) return;
        // The first tick starts the schedule at the current time. Later ticks add whole periods to
        // the planned time, not to the actual one, so late ticks cause no drift; after a long gap,
        // successive ticks each log until the plan has caught up.
        if (m_nextTime == 0) m_nextTime = Now();
        m_nextTime += m_period;
        const std::int32_t diff = m_playback.FrameCount() - m_capture.FrameCount();
        if (diff > m_maxDiff) m_maxDiff = diff;
        if (diff < m_minDiff) m_minDiff = diff;
        m_log.Add(CvLogV2::LegacyTags::Instance().Info, "Streams diff (playback-capture) = {}.", diff);
    }
}
