/*
 * Cancels echo by feeding speaker frames to an AEC3 controller as the reference and then running
 * microphone frames through that controller, which rewrites them in place. The factory function at
 * the end hands out the one implementation, whose constructor fixes the rate and frame length for
 * its lifetime. Both directions share the controller under one mutex, and each converts its 16-bit
 * samples through its own buffer, overwritten on every call.
 */
#include "PjsAudioDev/aec/webrtc/WebRtcAec.h"

#include <mutex>

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <api/audio/echo_control.h>
#include <modules/audio_processing/audio_buffer.h>
#include <modules/audio_processing/include/audio_processing.h>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"

namespace PjsAudioDev
{
    namespace
    {
        class WebRTCAec2 : public IAec
        {
        public:
            WebRTCAec2(CvLogV2::Log& parentLog, unsigned samplesPerFrame, unsigned clockRate)
                : m_log(parentLog, "WEBRTC-AEC-2"),
                  m_samplesPerFrame(samplesPerFrame),
                  m_clockRate(clockRate),
                  m_streamConfig(static_cast<int>(clockRate), 1, false)
            {
                ESS_ASSERT(clockRate == 16000 || clockRate == 32000 || clockRate == 48000);
                // One 10 ms frame per buffer; above 16000 Hz the buffer splits into bands.
                m_micBuffer = std::make_unique<webrtc::AudioBuffer>(clockRate, 1, clockRate, 1, clockRate, 1);
                m_spkBuffer = std::make_unique<webrtc::AudioBuffer>(clockRate, 1, clockRate, 1, clockRate, 1);
                // A buffer holds a hundredth of a second, so 16000 Hz requires samplesPerFrame to
                // be 160 and 48000 Hz requires 480.
                ESS_ASSERT(m_samplesPerFrame == m_micBuffer->num_frames());
                m_factory = std::make_unique<webrtc::EchoCanceller3Factory>(webrtc::EchoCanceller3Config());
                m_echoControl = m_factory->Create(static_cast<int>(clockRate), 1, 1);
            }

            ~WebRTCAec2() override
            {
                // The controller goes before the buffers it has seen.
                m_echoControl.reset();
                m_micBuffer.reset();
                m_spkBuffer.reset();
                m_factory.reset();
            }

            bool ProcessSpkFrame(CvDsp::RawFrame<short>& frame) override
            {
                std::lock_guard lock(m_mutex);
                // The stream config, not the frame, sets how many samples are read, so the frame
                // must hold a full 10 ms of mono audio. Nothing is copied back: the speaker
                // samples stay as they were.
                m_spkBuffer->CopyFrom(frame.m_pFrame, m_streamConfig);
                if (m_spkBuffer->num_bands() > 1) m_spkBuffer->SplitIntoFrequencyBands();
                m_echoControl->AnalyzeRender(m_spkBuffer.get());
                return true;
            }

            bool ProcessMicFrame(CvDsp::RawFrame<short>& frame) override
            {
                std::lock_guard lock(m_mutex);
                m_micBuffer->CopyFrom(frame.m_pFrame, m_streamConfig);
                // AEC3 takes bands of 16000 Hz sample rate: one at 16000 Hz, so no split, two at
                // 32000 Hz and three at 48000 Hz.
                if (m_micBuffer->num_bands() > 1) m_micBuffer->SplitIntoFrequencyBands();
                m_echoControl->ProcessCapture(m_micBuffer.get(), false);
                // The controller changed the split bands, so they must be merged before the copy
                // below; otherwise its result would not reach the caller's samples.
                if (m_micBuffer->num_bands() > 1) m_micBuffer->MergeFrequencyBands();
                m_micBuffer->CopyTo(m_streamConfig, frame.m_pFrame);
                return true;
            }

            std::uint32_t SamplesPerFrame() const override { return m_samplesPerFrame; }
            std::uint32_t GetFreq() override { return m_clockRate; }
            // The controller is created once and never replaced, so there is no restart to count.
            std::int32_t ResetCount() override { return 0; }

        private:
            CvLogV2::Log m_log;
            std::uint32_t m_samplesPerFrame;
            std::uint32_t m_clockRate;
            webrtc::StreamConfig m_streamConfig;
            std::unique_ptr<webrtc::EchoCanceller3Factory> m_factory;
            std::unique_ptr<webrtc::AudioBuffer> m_spkBuffer;
            std::unique_ptr<webrtc::AudioBuffer> m_micBuffer;
            std::unique_ptr<webrtc::EchoControl> m_echoControl;
            Platform::Mutex m_mutex;
        };
    }

    std::unique_ptr<IAec> CreateWebRTCAec(CvLogV2::Log& parentLog, std::uint32_t samplesPerFrame,
                                          std::uint32_t clockRate)
    {
        return std::make_unique<WebRTCAec2>(parentLog, samplesPerFrame, clockRate);
    }
}
