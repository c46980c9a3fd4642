/*
 * Checks the automatic gain control from the inside out: the two frame power measures, the choice
 * between them by config value and OS type, the decision on given levels and counters, and last
 * the running control. Process gathers state over its calls, so the frame-driven tests each build
 * a fresh control and depend on the exact number and order of frames. They pass in Classic, which
 * keeps the expected powers easy to work out by hand.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PjsAudioDev/agc/agc.h"
#include "Support/EssDeath.h"
#include "VoiceChainTestUtils.h"

using namespace PjsAudioDev::Agc;

namespace
{
    // The sign flips every 8 samples, so over whole periods of 16 the mean is zero and the mean
    // square is the amplitude squared, e.g. 400 gives 160000.
    std::vector<short> Square(unsigned n, short amplitude)
    {
        std::vector<short> v(n);
        for (unsigned i = 0; i < n; ++i) v[i] = (i / 8) % 2 ? amplitude : static_cast<short>(-amplitude);
        return v;
    }

    class AgcTest : public ::testing::Test
    {
    protected:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "AgcTest", CvLogV2::CtorMode::Generator};
    };
}

// In the DC removal case the sum is 810000 / 0.36 = 2250000, which over 160 samples gives the
// expected 14062.5.
TEST(AgcFramePower, ClassicIsTheMeanSquareAndDcRemovalIgnoresAnOffset)
{
    const std::vector<short> dc(160, 1000);
    EXPECT_FLOAT_EQ(Classic().Power(dc.data(), 160), 1000000.0f);
    // y = 900, 720, 576, ... (ratio 0.8): the sum of squares is 900^2 / (1 - 0.64).
    EXPECT_NEAR(DCRemoval().Power(dc.data(), 160), 14062.5f, 1.0f);
    // Its state runs on: the same offset again gives next to nothing.
    DCRemoval dcr;
    // At a ratio of 0.8 the output has faded to about 900 * 0.8^159 by the end of this frame, so
    // the next one starts practically at zero.
    dcr.Power(dc.data(), 160);
    EXPECT_LT(dcr.Power(dc.data(), 160), 1e-6f);
}

TEST_F(AgcTest, StrategyFollowsTheSettingAndDefaultsToDcRemovalHere)
{
    struct Row
    {
        bool configExists;
        boost::optional<std::string> raw;
        int osType;
        bool dcRemoval;
        std::vector<const char*> lines;
    };
    // Among these rows only "0" picks Classic by itself. The same "2" gives DC removal for OS type
    // 0 and Classic for OS type 1, so there the OS type decides.
    const Row rows[] = {
        {true, std::string("0"), 0, false, {"Run CLASSIC agc."}},
        {true, std::string("1"), 0, true, {"Run DC_REMOVAL agc."}},
        {true, std::string("2"), 0, true, {"Run DC_REMOVAL agc."}},
        {true, std::string("abc"), 0, true, {"Run DC_REMOVAL agc."}},
        {true, boost::none, 0, true, {"AgcFramePowerType not found in app config...", "Run DC_REMOVAL agc."}},
        {false, boost::none, 0, true, {"Failed to read app config...", "Run DC_REMOVAL agc."}},
        {true, std::string("2"), 1, false, {"Run CLASSIC agc."}},
    };
    for (const Row& r : rows)
    {
        VoiceChainTest::LogCapture capture;
        const auto p = AutomaticGainControl::ChooseFramePower(m_log, r.configExists, r.raw, r.osType);
        EXPECT_EQ(dynamic_cast<DCRemoval*>(p.get()) != nullptr, r.dcRemoval) << r.raw.value_or("<none>");
        const std::string text = capture.Text();
        std::size_t at = 0;
        for (const char* line : r.lines)
        {
            // Each search starts at the previous hit, so the lines must come in the listed order;
            // after a miss at is npos and later searches miss too.
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << " in " << text;
        }
        EXPECT_EQ(VoiceChainTest::LogCapture::Count(text, "Run "), 1u) << text;
    }
    // This build's own OS kind takes the same default.
    VoiceChainTest::LogCapture capture;
    AutomaticGainControl agc(m_log, 16000);
    EXPECT_NE(capture.Text().find("Run DC_REMOVAL agc."), std::string::npos);
}

TEST(AgcDecision, BoundaryValues)
{
    constexpr float farTooLoud = 268435456.0f;
    constexpr float tooLoud = 134217728.0f;
    constexpr float veryQuiet = 536870.94f;
    constexpr float quiet = 1342177.25f;
    struct Row
    {
        const char* name;
        float e, peak;
        std::int32_t hold;
        std::uint32_t speech, quiet;
        bool upIn;
        tagGainStep step;
        bool upOut;
    };
    // Deciding takes at least 5 speech frames, a frame no louder than the held peak and a hold of
    // at most 40. Then the peak is compared strictly: above 2^28 two steps down, above 2^27 one
    // down, below the quiet limits up, if that is allowed.
    const Row rows[] = {
        {"too little speech: no step, up allowed after a long quiet", 1e5f, 1e5f, 0, 4, 40, false, gsNone, true},
        {"too little speech, short quiet: up not allowed", 1e5f, 1e5f, 0, 4, 39, true, gsNone, false},
        {"frame above the held peak never steps", 2e5f, 1e5f, 0, 9, 0, true, gsNone, false},
        {"peak no longer held never steps", 1e5f, 2e5f, 41, 9, 0, true, gsNone, false},
        {"hold of 40 still decides", 1e5f, 2e5f, 40, 9, 0, true, gsUp2, false},
        {"far too loud is above 2^28", 1e5f, std::nextafter(farTooLoud, 1e10f), 0, 5, 0, true, gsDown2, false},
        {"exactly 2^28 is only too loud", 1e5f, farTooLoud, 0, 5, 0, true, gsDown1, false},
        {"exactly 2^27 is no step", 1e5f, tooLoud, 0, 5, 0, true, gsNone, true},
        {"down is never blocked", 1e5f, farTooLoud, 0, 5, 0, false, gsDown1, false},
        {"exactly the very-quiet limit is only quiet", 1e5f, veryQuiet, 0, 5, 0, true, gsUp1, false},
        {"below the very-quiet limit", 1e5f, std::nextafter(veryQuiet, 0.0f), 0, 5, 0, true, gsUp2, false},
        {"exactly the quiet limit is no step", 1e5f, quiet, 0, 5, 0, true, gsNone, true},
        {"quiet but up not allowed", 1e5f, 1e5f, 0, 5, 0, false, gsNone, false},
    };
    for (const Row& r : rows)
    {
        bool up = r.upIn;
        EXPECT_EQ(AutomaticGainControl::Decide(r.e, r.peak, r.hold, r.speech, r.quiet, up), r.step) << r.name;
        EXPECT_EQ(up, r.upOut) << r.name;
    }
}

// Loud speech that drops back: the first ten frames never decide, the 11th does, then every
// 11th.
TEST_F(AgcTest, DecidesFirstOnTheEleventhFrame)
{
    AutomaticGainControl agc(m_log, 16000, std::make_unique<Classic>());
    const auto loud = Square(160, 32000);
    const auto softer = Square(160, 16000);
    std::vector<tagGainStep> steps;
    for (int i = 0; i < 22; ++i)
    {
        const auto& f = i < 8 ? loud : softer;
        steps.push_back(agc.Process(f.data(), 160));
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(steps[i], gsNone) << "call " << i + 1;
    // 32000 squared is 1.02e9 and 16000 squared 2.56e8. Only the loud frames exceed 2^28, so
    // gsDown2 in the softer part shows that the held peak decides, not the current frame.
    EXPECT_EQ(steps[10], gsDown2);
    for (int i = 11; i < 21; ++i) EXPECT_EQ(steps[i], gsNone) << "call " << i + 1;
}

TEST_F(AgcTest, SilenceNeverStepsAndAllowsRaisingAfterFortyQuietFrames)
{
    AutomaticGainControl agc(m_log, 16000, std::make_unique<Classic>());
    const std::vector<short> zero(160, 0);
    // Decisions fall on calls 11, 22, 33 and 44. At 33 fewer than 40 quiet frames have passed; 44
    // is the first decision that can allow raising.
    for (int i = 1; i <= 44; ++i)
    {
        EXPECT_EQ(agc.Process(zero.data(), 160), gsNone);
        if (i == 33)
        {
            EXPECT_FALSE(agc.UpAllowed());
        }
    }
    EXPECT_TRUE(agc.UpAllowed());
    EXPECT_EQ(agc.SpeechCount(), 0u);
}

// A quiet talker after a pause: the control asks for more level, never for less.
TEST_F(AgcTest, QuietTalkerAfterAPauseIsRaised)
{
    AutomaticGainControl agc(m_log, 16000, std::make_unique<Classic>());
    const std::vector<short> zero(160, 0);
    for (int i = 0; i < 100; ++i) agc.Process(zero.data(), 160);
    // Phrases of 300 ms whose level wavers from frame to frame (about -38 dBFS at most),
    // 500 ms pauses.
    const auto strong = Square(160, 400);
    const auto weak = Square(160, 250);
    std::vector<tagGainStep> steps;
    for (int i = 0; i < 800; ++i)
    {
        // At 10 ms a frame, each cycle of 80 has 30 frames of speech and 50 of silence. 250
        // squared is 62500 and 400 squared 160000, both below the very-quiet limit, so the raise
        // is gsUp2.
        const auto& f = (i % 80) >= 30 ? zero : (i % 2 ? strong : weak);
        steps.push_back(agc.Process(f.data(), 160));
    }
    EXPECT_NE(std::find(steps.begin(), steps.end(), gsUp2), steps.end());
    // This relies on the down steps sorting below gsNone in the enum.
    for (tagGainStep s : steps) EXPECT_GE(s, gsNone);
}

TEST_F(AgcTest, WrongFrameLengthIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            AutomaticGainControl agc(m_log, 16000, std::make_unique<Classic>());
            const std::vector<short> f(320, 0);
            agc.Process(f.data(), 320);
        },
        "nSamples == m_frameSize");
}
