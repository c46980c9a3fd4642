/*
 * Connects the stream's voice-processing interfaces to the concrete modules. The two echo
 * cancellers already come as IAec from their own creation functions and are passed through, while
 * noise cancellation and microphone level are wrapped in small adapters that forward each call.
 * The caller owns every object the factory returns.
 */
#include "PjsAudioDev/VoiceChain.h"

#include "PjsAudioDev/MicLevel.h"
#include "PjsAudioDev/NoiseCancellation.h"
#include "PjsAudioDev/aec/sbacp/SBACPAec.h"
#include "PjsAudioDev/aec/webrtc/WebRtcAec.h"

namespace PjsAudioDev
{
    namespace
    {
        // Holds the module by value, so both live and die together. It keeps no started flag: what
        // ProcessFrame does before Start or after Stop is decided by the module alone.
        class NoiseCancellerAdapter : public IStreamNoiseCanceller
        {
        public:
            NoiseCancellerAdapter(unsigned samplesPerFrame, unsigned clockRate) : m_nc(samplesPerFrame, clockRate) {}
            bool Start() override { return m_nc.Start(); }
            void ProcessFrame(SampleFrame& frame) override { m_nc.ProcessFrame(frame); }
            void Stop() override { m_nc.Stop(); }

        private:
            NoiseCancellation m_nc;
        };

        // The frame index passes through unchanged, so the numbering chosen by the stream is what
        // the module sees.
        class MicLevelAdapter : public IStreamMicLevel
        {
        public:
            MicLevelAdapter(CvLogV2::Log& log, unsigned clockRate, const ProfileGetter& profile,
                            const MicGainCorrection& correct)
                : m_level(log, clockRate, profile, correct)
            {
            }
            void Process(std::int32_t frameIndex, SampleFrame& frame) override { m_level.Process(frameIndex, frame); }
            bool IsAgcOn() const override { return m_level.IsAgcOn(); }

        private:
            MicLevel m_level;
        };

        class EngineVoiceChain : public IVoiceChainFactory
        {
        public:
            // The SBACP canceller halts when the clock rate differs from its library's own rate,
            // so the caller must pick this one only for a matching stream.
            std::unique_ptr<IAec> CreateSbacpAec(CvLogV2::Log& log, unsigned samplesPerFrame,
                                                 std::int32_t maxDelaySamples, unsigned clockRate) override
            {
                return CreateSBACPAec(log, samplesPerFrame, maxDelaySamples, clockRate);
            }
            // Unlike the SBACP variant, this one takes no delay limit.
            std::unique_ptr<IAec> CreateWebRtcAec(CvLogV2::Log& log, unsigned samplesPerFrame,
                                                  unsigned clockRate) override
            {
                return CreateWebRTCAec(log, samplesPerFrame, clockRate);
            }
            std::unique_ptr<IStreamNoiseCanceller> CreateNoiseCanceller(unsigned samplesPerFrame,
                                                                       unsigned clockRate) override
            {
                return std::make_unique<NoiseCancellerAdapter>(samplesPerFrame, clockRate);
            }
            std::unique_ptr<IStreamMicLevel> CreateMicLevel(CvLogV2::Log& log, unsigned clockRate,
                                                            const ProfileGetter& profile,
                                                            const MicGainCorrection& correct) override
            {
                return std::make_unique<MicLevelAdapter>(log, clockRate, profile, correct);
            }
        };
    }

    IVoiceChainFactory& DefaultVoiceChain()
    {
        // Built on the first call, which C++ makes safe between threads. The factory has no data
        // members, so all streams can share this one instance; callers must not delete it.
        static EngineVoiceChain chain;
        return chain;
    }
}
