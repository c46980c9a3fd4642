/*
 * Runs the SBACP echo canceller on 16-bit frames. Played and captured frames take the same path
 * under one mutex: the frame is validated, the order check decides whether it may pass, its
 * samples are converted to floats, the library processes them, and the result is written back over
 * the frame. Both directions share one library instance and one pair of buffers, which is why they
 * must not run at the same time.
 */
#include "PjsAudioDev/aec/sbacp/SBACPAec.h"

#include <cmath>
#include <mutex>

#include "ESS/Assert.h"
#include "PjsAudioDev/aec/AecInfoImpl.h"

namespace PjsAudioDev
{
    namespace
    {
        const CvLogV2::Tag& InfoTag() { return CvLogV2::LegacyTags::Instance().Info; }
    }

    // The requested frame size is ignored: the library's own size fixes the buffers, and callers
    // learn it from SamplesPerFrame(). The buffer initialisers call m_sbacp, so the class must
    // declare it ahead of them.
    SBACPAec::SBACPAec(CvLogV2::Log& parentLog, std::uint32_t /*samplesPerFrame*/, std::int32_t maxDelaySamples,
                       std::uint32_t sampleRate)
        : m_maxDelaySamples(maxDelaySamples),
          m_log(parentLog, "SBACPAEC"),
          m_buff(static_cast<std::size_t>(m_sbacp.GetFrameSize()), 0.0f),
          m_buffOut(static_cast<std::size_t>(m_sbacp.GetFrameSize()), 0.0f)
    {
        // The library runs at its own rate and nothing here resamples, so a stream at another rate
        // cannot be served.
        if (!(GetFreq() == sampleRate))
            ESS_HALT("GetFreq() == sampleRate: SBACPAec does not support sampling frequency differ from 16k");

        m_log.Add(InfoTag(), "AEC is enabled, max delay (samples) = {}", m_maxDelaySamples);
        DumpState("before init");
        DumpState("after init");
        m_sbacp.SetProbeMode(1);
        m_sbacp.SetProbeConsolePeriod(1000);
        DumpState("after init");
    }

    SBACPAec::~SBACPAec()
    {
        m_log.Add(InfoTag(), "Reset count {}", m_resetCount.load());
        DumpState("in destructor");
    }

    short SBACPAec::FloatToSample(float v)
    {
        // Limits come first because casting an out-of-range float is undefined: 40000 becomes
        // 32767. Values within range lose their fraction towards zero, so 12.9 gives 12 and -12.9
        // gives -12.
        if (v > 32767.0f) return 32767;
        if (v < -32768.0f) return -32768;
        // A NaN from the library would be undefined behaviour in the cast; it is silence.
        if (std::isnan(v)) return 0;
        return static_cast<short>(v);
    }

    bool SBACPAec::ProcessSpkFrame(CvDsp::RawFrame<short>& frame)
    {
        std::lock_guard lock(m_mutex);
        ValidateFrame(frame);
        // Refused before any buffer is touched, so the frame keeps its samples, as IAec promises
        // for false.
        if (!CheckFrameOrder(DirSpk)) return false;
        Process([this] { m_sbacp.ProcessRxFrame(m_buff.data(), m_buffOut.data()); }, frame);
        // Ticked on the playback side alone, once per processed frame and still under the mutex.
        m_sbacp.ProbeTick();
        return true;
    }

    bool SBACPAec::ProcessMicFrame(CvDsp::RawFrame<short>& frame)
    {
        std::lock_guard lock(m_mutex);
        ValidateFrame(frame);
        if (!CheckFrameOrder(DirMic)) return false;
        Process(
            [this] {
                // The library takes an array of microphone pointers; this stream has a single one.
                float* const mics[1] = {m_buff.data()};
                m_sbacp.ProcessTxFrame(mics, m_buffOut.data());
            },
            frame);
        return true;
    }

    std::uint32_t SBACPAec::SamplesPerFrame() const { return static_cast<std::uint32_t>(m_sbacp.GetFrameSize()); }

    std::uint32_t SBACPAec::GetFreq() { return static_cast<std::uint32_t>(m_sbacp.GetSampleRate()); }

    // Read without the mutex, so the value may already include a restart caused by the other
    // direction.
    std::int32_t SBACPAec::ResetCount() { return m_resetCount.load(std::memory_order_relaxed); }

    void SBACPAec::ValidateFrame(const CvDsp::RawFrame<short>& f) const
    {
        ESS_ASSERT(f.m_pFrame != 0);
        // The conversions copy exactly this many samples, so a shorter frame would be read and
        // written past its end.
        ESS_ASSERT(f.m_count == SamplesPerFrame());
    }

    void SBACPAec::WriteToBuff(const short* pSamples, std::uint32_t samples)
    {
        ESS_ASSERT(samples == m_buff.size());
        for (std::uint32_t i = 0; i < samples; ++i) m_buff[i] = SampleToFloat(pSamples[i]);
    }

    void SBACPAec::CopyBuffToFrame(short* pSamples, std::uint32_t samples)
    {
        ESS_ASSERT(samples == m_buffOut.size());
        for (std::uint32_t i = 0; i < samples; ++i) pSamples[i] = FloatToSample(m_buffOut[i]);
    }

    // Must be called with the mutex held. The call has to read m_buff and fill all of m_buffOut,
    // because the whole output buffer is copied back into the frame.
    template <class Call>
    void SBACPAec::Process(Call call, CvDsp::RawFrame<short>& frame)
    {
        const std::uint32_t n = SamplesPerFrame();
        WriteToBuff(frame.m_pFrame, n);
        call();
        CopyBuffToFrame(frame.m_pFrame, n);
    }

    bool SBACPAec::CheckFrameOrder(Direction dir)
    {
        // Until both directions have been seen, frames pass uncounted, so a stream whose capture
        // starts late builds up no imbalance. The frame that completes the pair is not counted
        // either.
        if (m_frameOrderState != OrderBoth)
        {
            if (m_frameOrderState == OrderNone)
                m_frameOrderState = dir;
            else if (m_frameOrderState != dir)
                m_frameOrderState = OrderBoth;
            return true;
        }

        // Playback adds 1 and capture takes 1 away. From 0 and with a limit of 3, two playback
        // frames in a row give 1 and 2 and pass, while a third gives 3 and is no longer below the
        // limit. The balance has no lower bound, so at -5 playback first has to make up those five
        // frames.
        m_frameOrderBalance += (dir == DirMic) ? -1 : 1;
        // Only playback running ahead is a lost order; capture ahead is harmless.
        if (m_frameOrderBalance < m_frameOrderLimit) return true;

        m_log.Add(InfoTag(), "Max frame's deltas reached.");
        std::lock_guard lock(m_mutex);
        if (m_resetCount == 0) m_log.Add(InfoTag(), "Resetting AEC");
        m_frameOrderBalance = 0;
        ++m_resetCount;
        m_frameOrderState = OrderNone;
        m_sbacp.Restart();
        return false;
    }

    // Takes no lock itself. The calls here come from the constructor and destructor, when no other
    // thread may be using the object.
    void SBACPAec::DumpState(const char* label)
    {
        const std::string text = std::string("AEC state (") + label + ") \n" + AecInfoImpl::StateText(m_sbacp);
        m_log.Add(InfoTag(), text.c_str());
    }

    std::unique_ptr<IAec> CreateSBACPAec(CvLogV2::Log& parentLog, std::uint32_t samplesPerFrame,
                                         std::int32_t maxDelaySamples, std::uint32_t sampleRate)
    {
        return std::make_unique<SBACPAec>(parentLog, samplesPerFrame, maxDelaySamples, sampleRate);
    }
}
