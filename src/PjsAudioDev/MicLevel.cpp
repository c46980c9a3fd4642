/*
 * Runs the gain control and the level meter over captured frames. Process hands a frame to the AGC
 * first, whose step becomes a percent correction for the callback; while tracking is on, the
 * frame's peak then feeds an interval maximum, which is smoothed and published to the profile's
 * subscribers. Settings come from the shared profile, which is locked for short scopes: at
 * construction, at every tenth index and at each publication. An m_agcMinLevel of 0 means that the
 * AGC is off. The counters and the smoothed level are plain fields, so calls to Process must not
 * overlap.
 */
#include "PjsAudioDev/MicLevel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "PjsAudioDev/agc/agc.h"

namespace PjsAudioDev
{
    namespace
    {
        const CvLogV2::Tag& InfoTag() { return CvLogV2::LegacyTags::Instance().Info; }
        const CvLogV2::Tag& ErrorTag() { return CvLogV2::LegacyTags::Instance().Error; }

        constexpr std::int32_t c_profileEvery = 10;   // frames between reads of the profile
        // With 10 ms frames an interval lasts 150 ms and a smoothing step comes every 50 ms, so
        // three steps in a row work towards the same interval maximum.
        constexpr std::int32_t c_intervalFrames = 15;
        constexpr std::int32_t c_smoothFrames = 5;
        constexpr double c_smoothWeight = 0.45;

        int StepPercent(Agc::tagGainStep step)
        {
            switch (step)
            {
            case Agc::gsUp1: return 1;
            case Agc::gsUp2: return 5;
            case Agc::gsDown1: return -1;
            case Agc::gsDown2: return -5;
            case Agc::gsNone: break;
            }
            // Reached for gsNone and for a value outside the enumerators: no change.
            return 0;
        }

        // The AGC only runs while an echo-canceller delay is configured and no call-less state
        // is reported.
        int AgcMinLevel(const PjDrvCtrlProfileImpl& p)
        {
            // The product is the delay in samples: 16000 Hz and 100 ms give 16 * 100 = 1600. The
            // division comes first, so a rate below 1000 also counts as no delay.
            if (p.m_agcEnabled && p.m_aecEnabled && !p.NoCalls() &&
                static_cast<long long>(p.m_preferredSampleRate / 1000) * p.m_aecMaxDelayMs != 0)
                return p.m_agcMinLevel;
            return 0;
        }
    }

    class MicLevel::Impl
    {
    public:
        class TrackingTag : public CvLogV2::UserTag {};

        struct IntervalMax
        {
            static std::int32_t ValueFromFrame(const CvDsp::RawFrame<short>& frame)
            {
                ESS_ASSERT(frame.IsValid());
                std::int32_t m = 0;
                // Widened before abs, because -32768 becomes 32768, which a short cannot hold. A
                // frame without samples gives 0.
                for (short s : frame) m = std::max(m, std::abs(static_cast<std::int32_t>(s)));
                return m;
            }
        };

        Impl(CvLogV2::Log& streamLog, unsigned sampleRate, const ProfileGetter& profile, CorrectMicGainFn correct)
            : m_log(streamLog, "MicLev"),
              m_profile(profile),
              m_sampleRate(sampleRate),
              m_agc(m_log, sampleRate),
              m_fnCorrectMicGain(std::move(correct))
        {
            {
                // The holder goes with this inner block, so the profile is unlocked again before
                // the logging below.
                auto p = m_profile();
                m_agcMinLevel = AgcMinLevel(*p);
            }
            ESS_ASSERT(m_fnCorrectMicGain);
            if (m_agcMinLevel <= 0)
                m_log.Add(InfoTag(), "AGC is disabled");
            else
                m_log.Add(InfoTag(), "AGC is enabled, min level (%) = {}", m_agcMinLevel.load());
        }

        void Process(std::int32_t index, const CvDsp::RawFrame<short>& frame)
        {
            // Independent of tracking. It runs before the profile is read, so a changed minimum
            // level takes effect from the next frame.
            RunAgc(frame);

            if (index % c_profileEvery == 0)
            {
                auto p = m_profile();
                const bool tracking = p->m_micTracking;
                // Only the change from off to on resets the meter: it starts from 0 instead of the
                // level of an earlier session, and both counters start together.
                if (tracking != m_trackingOn && tracking)
                {
                    m_intervalCount = 0;
                    m_intervalMax = 0;
                    m_lastIntervalMax = 0;
                    m_smoothed = 0;
                    m_smoothCount = 0;
                }
                m_trackingOn = tracking;
                m_agcMinLevel = AgcMinLevel(*p);
            }

            if (!m_trackingOn) return;
            // Has to see every frame while tracking is on, since it counts them; four calls out of
            // five return nothing.
            const std::optional<std::int32_t> r = Track(index, frame);
            if (!r) return;
            // 32768 is full scale; a level never reads above 100 %.
            const int perc = std::min(100, static_cast<int>(*r * (1.0 / 32768.0) * 100.0));
            // The conversion to percent cuts off the fraction: 16384 gives 50, 32767 gives 99.
            m_log.Add(m_trackingTag, "value: {}%", perc);
            Publish(perc);
        }

        bool IsAgcOn() const { return m_agcMinLevel > 0; }

    private:
        void RunAgc(const CvDsp::RawFrame<short>& frame)
        {
            // Read once, so that the test and the callback use the same value.
            const int minLevel = m_agcMinLevel;
            if (minLevel <= 0 || !m_fnCorrectMicGain) return;
            const Agc::tagGainStep step = m_agc.Process(frame.m_pFrame, frame.m_count);
            if (step == Agc::gsNone) return;
            try
            {
                m_fnCorrectMicGain(StepPercent(step), minLevel);
            }
            catch (const std::exception& e)
            {
                m_log.Add(ErrorTag(), "Can`t set mic level {}. AGC switched off.", e.what());
                // A level control that fails once is not asked again on this stream.
                m_fnCorrectMicGain.clear();
            }
        }

        std::string TimeText(std::int32_t index, unsigned frameSamples) const
        {
            // The time at the end of the frame: index 149 with 160 samples at 16000 Hz gives 150 *
            // 160 * 1000 / 16000 = 1500 ms, shown as "01.500". In 32 bits the product would
            // overflow after some 13400 such frames. The max keeps a rate of 0 from dividing by
            // zero.
            const long long ms =
                static_cast<long long>(index + 1) * frameSamples * 1000 / std::max(1u, m_sampleRate);
            return fmt::format("{:02}.{:03}", ms / 1000, ms % 1000);
        }

        std::optional<std::int32_t> Track(std::int32_t index, const CvDsp::RawFrame<short>& frame)
        {
            const std::int32_t v = IntervalMax::ValueFromFrame(frame);
            m_intervalMax = std::max(m_intervalMax, v);

            // Comes before the smoothing, so that the step on an interval's last frame already
            // uses its maximum.
            if (++m_intervalCount == c_intervalFrames)
            {
                m_lastIntervalMax = m_intervalMax;
                m_intervalCount = 0;
                m_intervalMax = 0;
                m_log.Add(m_trackingTag, "AccMax {}: {}", TimeText(index, frame.m_count), m_lastIntervalMax);
            }

            if (++m_smoothCount != c_smoothFrames) return std::nullopt;
            m_smoothCount = 0;
            // Moves 45 % of the way to the last finished interval's maximum. After a start with a
            // steady peak of 10000 the steps give 0, 0, 4500, 6975, 8336: the first two come
            // before any interval is complete.
            m_smoothed = static_cast<std::int32_t>(m_smoothed + (m_lastIntervalMax - m_smoothed) * c_smoothWeight);
            m_log.Add(m_trackingTag, "Smooth {}: {}", TimeText(index, frame.m_count), m_smoothed);
            return m_smoothed;
        }

        // Subscribers are called after the profile's lock is released: they may take locks
        // of their own or post to the engine, and must not hold up the engine's profile use.
        // The list is taken by reference, not copied: nothing is allocated here.
        void Publish(int perc)
        {
            // Held only for the calls: a list replaced meanwhile is then mostly freed by the
            // thread that replaced it.
            MicLevelSubscribers::List list;
            {
                auto p = m_profile();
                // Tested again because m_trackingOn may be several frames old by now; the
                // subscriber object may also be absent.
                if (!p->m_micTracking || !p->m_micLevelNotification) return;
                list = p->m_micLevelNotification->Current();
            }
            for (const auto& e : *list) e.m_fn(perc);
        }

        // Must stay declared before m_agc, which is constructed with it: members are initialised
        // in declaration order.
        CvLogV2::Log m_log;
        TrackingTag m_trackingTag;
        ProfileGetter m_profile;
        unsigned m_sampleRate;
        bool m_trackingOn = false;
        std::int32_t m_intervalCount = 0;
        std::int32_t m_intervalMax = 0;
        std::int32_t m_lastIntervalMax = 0;
        std::int32_t m_smoothed = 0;
        std::int32_t m_smoothCount = 0;
        Agc::AutomaticGainControl m_agc;
        // Empty once a correction has thrown, which makes RunAgc return early.
        CorrectMicGainFn m_fnCorrectMicGain;
        // Read by IsAgcOn, which the stream may ask from its playback callback too.
        std::atomic<int> m_agcMinLevel{0};
    };

    MicLevel::MicLevel(CvLogV2::Log& streamLog, std::uint32_t sampleRate, const ProfileGetter& profile,
                       CorrectMicGainFn correctMicGain)
        : m_impl(std::make_unique<Impl>(streamLog, sampleRate, profile, std::move(correctMicGain)))
    {
    }

    // Defined here, where Impl is complete, as unique_ptr needs to delete it.
    MicLevel::~MicLevel() = default;

    void MicLevel::Process(std::int32_t index, const CvDsp::RawFrame<short>& frame)
    {
        ESS_ASSERT(m_impl);
        m_impl->Process(index, frame);
    }

    bool MicLevel::IsAgcOn() const
    {
        ESS_ASSERT(m_impl);
        return m_impl->IsAgcOn();
    }
}
