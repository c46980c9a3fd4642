/*
 * Follows the loudness of the capture signal and turns it into occasional gain steps. Each frame's
 * power feeds two paths: a smoothed value with a held peak, and a clamped value whose recent
 * minimum becomes the background estimate. Comparing the raw power with that background drives the
 * speech and quiet counters. Peak and counters then go to a stateless decision, whose only memory
 * is the permission to raise, kept by the caller. Frames must arrive in order and without gaps,
 * since all the time limits are counted in frames.
 */
#include "PjsAudioDev/agc/agc.h"

#include "AppUtils/AppConfig.h"
#include "ESS/Assert.h"
#include "WinEmu/OsVersion.h"
#include "Utils/LexicalCastV2.h"

namespace PjsAudioDev
{
    namespace Agc
    {
        namespace
        {
            // Powers are mean squares of 16-bit samples: full scale is 2^30.
            constexpr float c_qLow = 5.368709f;               // -83 dB
            constexpr float c_qHigh = 53687.09f;              // -43 dB; also the minimum search's reset
            constexpr float c_veryQuiet = 536870.94f;         // -33 dB
            constexpr float c_quiet = 1342177.25f;            // -29 dB
            constexpr float c_tooLoud = 134217728.0f;         // -9 dB
            constexpr float c_farTooLoud = 268435456.0f;      // -6 dB
            // Speech is a frame more than 40 times the background power, about 16 dB above it.
            constexpr float c_speechFactor = 40.0f;
            // With 10 ms frames the fast coefficient has a time constant of 4 frames (40 ms) and
            // the slow one of 40 frames (400 ms).
            constexpr float c_coefFast = 0.22119921f;         // 1 - e^-0.25
            constexpr float c_coefSlow = 0.02469009f;         // 1 - e^-0.025
            constexpr std::int32_t c_holdFrames = 40;
            constexpr std::int32_t c_decisionEvery = 10;      // a decision on every 11th frame
            constexpr std::uint32_t c_speechFrames = 5;
            constexpr std::uint32_t c_quietFrames = 40;

            const CvLogV2::Tag& InfoTag() { return CvLogV2::LegacyTags::Instance().Info; }
        }

        AutomaticGainControl::AutomaticGainControl(CvLogV2::Log& ownerLog, std::uint32_t sampleRate)
            : AutomaticGainControl(ownerLog, sampleRate, nullptr)
        {
        }

        AutomaticGainControl::AutomaticGainControl(CvLogV2::Log& ownerLog, std::uint32_t sampleRate,
                                                   std::unique_ptr<IFramePower> strategy)
            : m_framePower(std::move(strategy)),
              m_attack(0.63212055f),
              m_peakDecay(c_coefFast),
              m_clampedCoef(c_coefFast),
              m_minimum(c_qHigh),
              m_candidateMin(c_qHigh),
              m_backgroundCoef(c_coefFast),
              m_background(c_qHigh),
              m_frameSize(sampleRate * 10 / 1000),
              m_log(ownerLog, "agc")
        {
            if (!m_framePower) m_framePower = ChooseFramePower(m_log);
        }

        AutomaticGainControl::~AutomaticGainControl() = default;

        std::unique_ptr<IFramePower> AutomaticGainControl::ChooseFramePower(CvLogV2::Log& log)
        {
            const bool exists = AppUtils::AppConfigInstanceInitialized();
            boost::optional<std::string> raw;
            if (exists) raw = AppUtils::AppConfigInstance().RawValue("AgcFramePowerType");
            return ChooseFramePower(log, exists, raw, Platform::GetOsVersion().m_osType);
        }

        std::unique_ptr<IFramePower> AutomaticGainControl::ChooseFramePower(
            CvLogV2::Log& log, bool configExists, const boost::optional<std::string>& rawValue, int osType)
        {
            if (!configExists)
                log.Add(InfoTag(), "Failed to read app config...");
            else if (!rawValue)
                log.Add(InfoTag(), "AgcFramePowerType not found in app config...");
            else
            {
                // The default of -1 matches neither type, and a number such as 7 does not either;
                // both go on to the choice by OS below.
                const int type = LexicalCast<int>(*rawValue, boost::optional<int>(-1));
                if (type == 0)
                {
                    log.Add(InfoTag(), "Run CLASSIC agc.");
                    return std::make_unique<Classic>();
                }
                if (type == 1)
                {
                    log.Add(InfoTag(), "Run DC_REMOVAL agc.");
                    return std::make_unique<DCRemoval>();
                }
            }
            if (osType == 0)
            {
                log.Add(InfoTag(), "Run DC_REMOVAL agc.");
                return std::make_unique<DCRemoval>();
            }
            log.Add(InfoTag(), "Run CLASSIC agc.");
            return std::make_unique<Classic>();
        }

        tagGainStep AutomaticGainControl::Process(const short* pSamples, std::uint32_t nSamples)
        {
            ESS_ASSERT(nSamples == m_frameSize);
            const float e = m_framePower->Power(pSamples, nSamples);

            // Closes about 63% of the gap per frame: from 0, a steady power of 1000 gives 632,
            // then 865.
            m_smoothed = (e - m_smoothed) * m_attack + m_smoothed;

            // The peak is held for the next 41 frames, then decays towards the smoothed power.
            if (m_smoothed > m_peak)
            {
                m_holdCount = 0;
                m_peak = m_smoothed;
            }
            else if (m_holdCount++ > c_holdFrames)
                m_peak = (m_smoothed - m_peak) * m_peakDecay + m_peak;

            // The ceiling keeps loud speech from lifting the background estimate far, and the
            // floor keeps digital silence from pulling it to zero, where any sound would pass as
            // speech.
            float c = e;
            if (c < c_qLow) c = c_qLow;
            if (c > c_qHigh) c = c_qHigh;
            m_clamped = (c - m_clamped) * m_clampedCoef + m_clamped;

            // The background is the minimum of the clamped power over a sliding window.
            if (m_minimum > m_clamped)
            {
                m_minAge = 0;
                m_candidateMin = c_qHigh;
                m_minimum = m_clamped;
            }
            else
            {
                ++m_minAge;
                // Candidates are gathered only once the minimum is over 200 frames old, so the
                // value that replaces it comes from recent frames.
                if (m_minAge > 200 && m_candidateMin > m_clamped) m_candidateMin = m_clamped;
                if (m_minAge > 600)
                {
                    m_minimum = m_candidateMin;
                    // Restarting at 200 rather than 0 resumes the candidate search on the next
                    // frame, so the next replacement comes 401 frames later unless a lower minimum
                    // turns up first. This is how the background can rise again when the room gets
                    // noisier.
                    m_minAge = 200;
                    m_candidateMin = c_qHigh;
                }
            }

            // The coefficient was chosen by the previous frame; the test below sets it for the
            // next one.
            m_background = (m_minimum - m_background) * m_backgroundCoef + m_background;

            if (e > m_background * c_speechFactor)
            {
                ++m_speechCount;
                // The counters overlap on purpose of the limits: the sixth speech frame clears the
                // quiet count, while it takes 41 quiet frames to clear the speech count, so short
                // gaps between words do not end speech.
                if (m_speechCount > c_speechFrames) m_quietCount = 0;
                // During speech the background follows slowly.
                m_backgroundCoef = c_coefSlow;
            }
            else
            {
                m_backgroundCoef = c_coefFast;
                ++m_quietCount;
                if (m_quietCount > c_quietFrames) m_speechCount = 0;
            }

            // All the state above is updated on every frame; only the decision is thinned out.
            if (m_decisionCount++ < c_decisionEvery) return gsNone;
            m_decisionCount = 0;
            return Decide(e, m_peak, m_holdCount, m_speechCount, m_quietCount, m_upAllowed);
        }

        // Works on its arguments alone. A step needs at least 5 speech frames, a frame no louder
        // than the peak, and a peak that rose within the last 40 frames, so the peak judged here
        // has not begun to decay.
        tagGainStep AutomaticGainControl::Decide(float e, float peak, std::int32_t holdCount,
                                                 std::uint32_t speechCount, std::uint32_t quietCount,
                                                 bool& upAllowed)
        {
            // Raising again needs a pause after the last step.
            if (speechCount < c_speechFrames || e > peak || holdCount > c_holdFrames)
            {
                // This also withdraws the permission: with a quiet count of 39 it becomes false,
                // with 40 true.
                upAllowed = (quietCount >= c_quietFrames);
                return gsNone;
            }
            // The stricter limit is tested first, since a peak of 300000000 exceeds both: it gives
            // two steps down, 200000000 gives one. Lowering needs no permission but revokes the
            // one to raise.
            if (peak > c_farTooLoud)
            {
                upAllowed = false;
                return gsDown2;
            }
            if (peak > c_tooLoud)
            {
                upAllowed = false;
                return gsDown1;
            }
            // Again the stricter limit comes first: 400000 gives two steps up, 1000000 gives one,
            // and 50000000 lies in the band where the level is left alone.
            if (peak < c_veryQuiet && upAllowed)
            {
                upAllowed = false;
                return gsUp2;
            }
            if (peak < c_quiet && upAllowed)
            {
                upAllowed = false;
                return gsUp1;
            }
            return gsNone;
        }
    }
}
