#pragma once

// The SBACP echo canceller behind IAec: 16000 Hz, frames of 160 samples, both directions
// under one lock, and a restart of the library when playback runs three frames ahead of
// capture (the two directions have drifted apart).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CvLogV2/CvLogNodeV2.h"
#include "Platform/Mutex.h"
#include "PjsAudioDev/aec/IAec.h"
#include "SBACP/Sbacp.h"

namespace PjsAudioDev
{
    class SBACPAec : public IAec
    {
    public:
        SBACPAec(CvLogV2::Log& parentLog, std::uint32_t samplesPerFrame, std::int32_t maxDelaySamples,
                 std::uint32_t sampleRate);
        ~SBACPAec() override;

        bool ProcessSpkFrame(CvDsp::RawFrame<short>& frame) override;
        bool ProcessMicFrame(CvDsp::RawFrame<short>& frame) override;
        std::uint32_t SamplesPerFrame() const override;
        std::uint32_t GetFreq() override;
        std::int32_t ResetCount() override;

        // The library works on unscaled floats; its output is saturated to 16 bits and
        // truncated toward zero.
        static float SampleToFloat(short s) { return static_cast<float>(s); }
        static short FloatToSample(float v);

    private:
        enum Direction : std::int32_t { DirMic = 1, DirSpk = 2 };
        enum OrderState : std::int32_t { OrderNone = 0, OrderBoth = 3 };

        void ValidateFrame(const CvDsp::RawFrame<short>& f) const;
        void WriteToBuff(const short* pSamples, std::uint32_t samples);
        void CopyBuffToFrame(short* pSamples, std::uint32_t samples);
        bool CheckFrameOrder(Direction dir);
        template <class Call>
        void Process(Call call, CvDsp::RawFrame<short>& frame);
        void DumpState(const char* label);

        Platform::MutexRecursive m_mutex;
        SBACP::C_SBACP m_sbacp;
        std::int32_t m_maxDelaySamples;
        const std::int32_t m_frameOrderLimit = 3;
        std::int32_t m_frameOrderBalance = 0;
        std::int32_t m_frameOrderState = OrderNone;
        CvLogV2::Log m_log;
        std::vector<float> m_buff;
        std::vector<float> m_buffOut;
        // Read without the lock by the stream, from either callback thread.
        std::atomic<std::int32_t> m_resetCount{0};
    };

    // samplesPerFrame is accepted for the stream's sake; the frame length is the library's.
    std::unique_ptr<IAec> CreateSBACPAec(CvLogV2::Log& parentLog, std::uint32_t samplesPerFrame,
                                         std::int32_t maxDelaySamples, std::uint32_t sampleRate);
}
