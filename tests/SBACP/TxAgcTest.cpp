// Transmit AGC: settling, caps, the pause counters and the drift toward the noise gain.

#include <cmath>

#include <gtest/gtest.h>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"

using namespace SBACP;

namespace
{
    TxAGC MakeAgc()
    {
        TxAGC a;
        a.Construct();
        return a;
    }

    const float c_Decay = std::pow(10.0f, -0.001f);   // -0.02 dB per frame
}

// Speech at the reference settles at gain 1 from a louder start; speech 20 dB below drives the
// gain to its cap of 4 at once (no 0.02 dB/frame slew upward); a loud frame is cut by the limiter
// in that frame and its peak is held for five frames.
TEST(TxAgcTest, SpeechSettlingAndCaps)
{
    TxAGC a = MakeAgc();
    const float ref = a.refPower;
    for (int f = 0; f < 300; ++f) a.Update(4 * ref, 1, 1, 0);
    EXPECT_NEAR(a.outputGain, 7.0f / 6.0f / (1.0f / 6.0f + 2.0f), 1e-3);   // +6 dB: about 0.54
    for (int f = 0; f < 300; ++f) a.Update(ref, 1, 1, 0);
    EXPECT_NEAR(a.outputGain, 1.0f, 1e-3);

    TxAGC b = MakeAgc();
    int frames = 0;
    while (b.outputGain < 4.0f && frames < 100)
    {
        b.Update(0.01f * ref, 1, 1, 0);
        ++frames;
    }
    EXPECT_EQ(b.outputGain, 4.0f);
    EXPECT_LT(frames, 60);   // a slewed rise of 12 dB would take 600 frames

    TxAGC c = MakeAgc();
    for (int f = 0; f < 50; ++f) c.Update(ref, 1, 1, 0);
    c.Update(100 * ref, 1, 1, 0);
    const float cut = 7.0f / 6.0f / (1.0f / 6.0f + 10.0f);
    EXPECT_NEAR(c.limiterGain, cut, 1e-4);
    EXPECT_NEAR(c.outputGain, cut, 1e-4);
    for (int f = 1; f <= 5; ++f)
    {
        c.Update(ref, 1, 1, 0);
        ASSERT_NEAR(c.limiterGain, cut, 1e-4) << f;
    }
    c.Update(ref, 1, 1, 0);
    EXPECT_GT(c.limiterGain, cut * 1.1f);
}

// In a pause the gain stays where speech left it for the counter's length, then drifts: down by
// 0.02 dB per frame toward a lower noise gain, up toward a higher one. Far-end talk stops the
// short counter, so only the long one runs down.
TEST(TxAgcTest, PauseCountersAndDrift)
{
    struct Case
    {
        const char* name;
        float speechRel;   // speech power / reference power
        float noise;       // noise power in speech and pause (2^29 scale)
        Byte farEnd;
        int onset;         // pause frame in which the gain first moves
        float finalGain;   // after the drift
    };
    const float ref = MakeAgc().refPower;
    const Case table[] = {
        {"noise gain 0.1 below speech gain 1", 1, ref, 0, 50, 0.1f},
        {"same, far-end talk", 1, ref, 1, 100, 0.1f},
        {"noise gain 1 below speech gain 4", 0.01f, 1, 0, 200, 1.0f},
        {"same, far-end talk", 0.01f, 1, 1, 400, 1.0f},
        {"noise gain 1 above speech gain", 4, 1, 0, 3000, 1.0f},
        {"same, far-end talk", 4, 1, 1, 6000, 1.0f},
    };
    for (const Case& c : table)
    {
        TxAGC a = MakeAgc();
        for (int f = 0; f < 600; ++f) a.Update(c.speechRel * ref, c.noise, 1, 0);
        const float g0 = a.speechGain;
        // Pause frames carry only the noise (the limiter then stays out of the way).
        const float pauseP = c.noise < ref ? c.noise : ref;
        int onset = 0;
        for (int k = 1; k <= 7000 && onset == 0; ++k)
        {
            a.Update(pauseP, c.noise, 0, c.farEnd);
            if (a.speechGain != g0) onset = k;
        }
        EXPECT_EQ(onset, c.onset) << c.name;
        if (c.finalGain < g0)
        {
            EXPECT_NEAR(a.speechGain, g0 * c_Decay, 1e-5) << c.name;
        }
        else
        {
            EXPECT_GT(a.speechGain, g0) << c.name;
        }
        for (int k = 0; k < 3000; ++k) a.Update(pauseP, c.noise, 0, c.farEnd);
        EXPECT_NEAR(a.outputGain, c.finalGain, c.finalGain * 0.01f) << c.name;
        EXPECT_NEAR(a.speechPower, ref, ref * 1e-3) << c.name;   // the speech tracker returned to the reference
    }
}

// With the flag clear the postfilter holds the AGC in its reset state: all four gains 1 and the
// trackers at the reference power; a restart does the same.
TEST(TxAgcTest, ResetStateAfterRestart)
{
    C_SBACP s;
    TxAGC& a = s.Engine().tx.agc;
    for (int f = 0; f < 100; ++f) a.Update(0.001f * a.refPower, 4 * a.refPower, 1, 0);
    EXPECT_NE(a.outputGain, 1.0f);
    s.Restart();
    EXPECT_EQ(a.speechGain, 1.0f);
    EXPECT_EQ(a.limiterGain, 1.0f);
    EXPECT_EQ(a.noiseGain, 1.0f);
    EXPECT_EQ(a.outputGain, 1.0f);
    EXPECT_EQ(a.peakPower, a.refPower);
    EXPECT_EQ(a.speechPower, a.refPower);
    EXPECT_EQ(a.pauseCount, 0);
    EXPECT_EQ(a.longPauseCount, 0);
    EXPECT_NEAR(s.GetTxAGC_SpeechLevel_dB(), -20.0f, 1e-4);   // back at the reference
}
