#pragma once

// The echo canceller of one audio stream. The stream hands over every played frame (far end)
// and every captured frame (near end); the canceller rewrites the captured frame in place.

#include <cstdint>

#include "CvDsp/RawFrame.h"
#include "Utils/IBasicInterface.h"

namespace PjsAudioDev
{
    class IAec : public Utils::IBasicInterface
    {
    public:
        // One far-end frame of exactly SamplesPerFrame() samples at GetFreq(); may be replaced
        // in place. False: the frame was left untouched.
        virtual bool ProcessSpkFrame(CvDsp::RawFrame<short>& frame) = 0;
        // One near-end frame; true: the samples now hold the echo-cancelled signal.
        virtual bool ProcessMicFrame(CvDsp::RawFrame<short>& frame) = 0;
        virtual std::uint32_t SamplesPerFrame() const = 0;
        virtual std::uint32_t GetFreq() = 0;
        // Restarts since construction; the stream compares it around every frame call.
        virtual std::int32_t ResetCount() = 0;
    };
}
