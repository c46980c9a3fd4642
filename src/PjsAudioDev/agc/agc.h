#pragma once

// Automatic gain control: watches 10 ms capture frames and, every 11th frame, may propose a
// step of the system microphone level. It never changes samples.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/agc/FramePower.h"

namespace PjsAudioDev
{
    namespace Agc
    {
        enum tagGainStep : std::int32_t
        {
            gsDown2 = -2,   // far too loud
            gsDown1 = -1,   // too loud
            gsNone = 0,
            gsUp1 = 1,      // quiet
            gsUp2 = 2,      // very quiet
        };

        class AutomaticGainControl
        {
        public:
            AutomaticGainControl(CvLogV2::Log& ownerLog, std::uint32_t sampleRate);
            // With a given strategy (tests and benchmarks); logs nothing about the choice.
            AutomaticGainControl(CvLogV2::Log& ownerLog, std::uint32_t sampleRate,
                                 std::unique_ptr<IFramePower> strategy);
            ~AutomaticGainControl();

            AutomaticGainControl(const AutomaticGainControl&) = delete;
            AutomaticGainControl& operator=(const AutomaticGainControl&) = delete;

            // count must be the samples of 10 ms at the construction rate.
            tagGainStep Process(const short* pSamples, std::uint32_t count);

            // The strategy the configuration asks for ("AgcFramePowerType"), logging the choice.
            static std::unique_ptr<IFramePower> ChooseFramePower(CvLogV2::Log& log);
            // The same from given facts: whether a configuration exists, the key's raw text and
            // the platform's OS kind (0 takes the default of the family this build follows).
            static std::unique_ptr<IFramePower> ChooseFramePower(CvLogV2::Log& log, bool configExists,
                                                                 const boost::optional<std::string>& rawValue,
                                                                 int osType);

            // Read-only views of the state, for tests.
            float PeakPower() const { return m_peak; }
            float BackgroundLevel() const { return m_background; }
            std::uint32_t SpeechCount() const { return m_speechCount; }
            std::uint32_t QuietCount() const { return m_quietCount; }
            std::int32_t HoldCount() const { return m_holdCount; }
            bool UpAllowed() const { return m_upAllowed; }

            // The decision on a frame of power e, given the held peak and the counters; clears
            // or sets upAllowed as the step requires.
            static tagGainStep Decide(float e, float peak, std::int32_t holdCount, std::uint32_t speechCount,
                                      std::uint32_t quietCount, bool& upAllowed);

        private:

            std::unique_ptr<IFramePower> m_framePower;
            float m_smoothed = 0.0f;
            float m_attack;
            float m_peakDecay;
            float m_peak = 0.0f;
            std::int32_t m_holdCount = 0;
            float m_clamped = 0.0f;
            float m_clampedCoef;
            float m_minimum;
            float m_candidateMin;
            std::int32_t m_minAge = 0;
            float m_backgroundCoef;
            float m_background;
            std::uint32_t m_speechCount = 0;
            std::uint32_t m_quietCount = 0;
            std::int32_t m_decisionCount = 0;
            bool m_upAllowed = true;
            std::uint32_t m_frameSize;
            CvLogV2::Log m_log;
        };
    }
}
