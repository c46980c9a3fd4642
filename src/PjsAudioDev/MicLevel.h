#pragma once

// Per-stream microphone level: drives the gain control (its steps go to the engine as
// percent corrections) and, while the controller asks for it, publishes the smoothed peak
// level of the captured signal in percent.

#include <cstdint>
#include <memory>

#include <boost/function.hpp>

#include "CvDsp/RawFrame.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"

namespace PjsAudioDev
{
    class MicLevel
    {
    public:
        // Locks the shared driver profile for as long as the returned holder lives.
        using ProfileGetter = boost::function<PjDrvCtrlProfileMutexed::Ptr()>;
        // (step in percent, minimum level in percent)
        using CorrectMicGainFn = boost::function<void(int, int)>;

        MicLevel(CvLogV2::Log& streamLog, std::uint32_t sampleRate, const ProfileGetter& profile,
                 CorrectMicGainFn correctMicGain);
        ~MicLevel();

        MicLevel(const MicLevel&) = delete;
        MicLevel& operator=(const MicLevel&) = delete;

        // Once per captured 10 ms frame; index is the number of frames captured so far.
        void Process(std::int32_t index, const CvDsp::RawFrame<short>& frame);
        // The gain control works (its minimum level is above 0).
        bool IsAgcOn() const;

        class Impl;

    private:
        std::unique_ptr<Impl> m_impl;
    };
}
