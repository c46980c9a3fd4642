#pragma once

// What an audio stream needs of the voice-processing modules, and the factory that makes
// them. The stream never names the modules' classes: the default factory wires the engine's
// own modules, a test hands in its own.

#include <cstdint>
#include <memory>

#include <boost/function.hpp>

#include "CvDsp/RawFrame.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "PjsAudioDev/aec/IAec.h"

namespace PjsAudioDev
{
    using SampleFrame = CvDsp::RawFrame<short>;

    class IStreamNoiseCanceller
    {
    public:
        virtual ~IStreamNoiseCanceller() = default;
        virtual bool Start() = 0;                         // false: cannot start
        virtual void ProcessFrame(SampleFrame& frame) = 0;  // nothing when not started
        virtual void Stop() = 0;
    };

    class IStreamMicLevel
    {
    public:
        virtual ~IStreamMicLevel() = default;
        virtual void Process(std::int32_t frameIndex, SampleFrame& frame) = 0;
        virtual bool IsAgcOn() const = 0;
    };

    using ProfileGetter = boost::function<PjDrvCtrlProfileMutexed::Ptr()>;
    using MicGainCorrection = boost::function<void(int, int)>;

    class IVoiceChainFactory
    {
    public:
        virtual ~IVoiceChainFactory() = default;
        virtual std::unique_ptr<IAec> CreateSbacpAec(CvLogV2::Log& log, unsigned samplesPerFrame,
                                                           std::int32_t maxDelaySamples, unsigned clockRate) = 0;
        virtual std::unique_ptr<IAec> CreateWebRtcAec(CvLogV2::Log& log, unsigned samplesPerFrame,
                                                            unsigned clockRate) = 0;
        virtual std::unique_ptr<IStreamNoiseCanceller> CreateNoiseCanceller(unsigned samplesPerFrame,
                                                                            unsigned clockRate) = 0;
        virtual std::unique_ptr<IStreamMicLevel> CreateMicLevel(CvLogV2::Log& log, unsigned clockRate,
                                                                const ProfileGetter& profile,
                                                                const MicGainCorrection& correct) = 0;
    };

    // The engine's own modules.
    IVoiceChainFactory& DefaultVoiceChain();
}
