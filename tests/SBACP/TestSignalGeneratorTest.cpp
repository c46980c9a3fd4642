// Cadence and levels of the test-signal generator.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/TestSignalGenerator.h"

using namespace SBACP;

namespace
{
    using Frame = std::vector<float>;
    Frame Next(TestSignalGenerator& g)
    {
        Frame f(160, 123.0f);
        g.NextFrame(f.data());
        return f;
    }
    bool Zero(const Frame& f) { return std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }); }
    float Peak(const Frame& f)
    {
        float p = 0;
        for (float v : f) p = std::max(p, std::abs(v));
        return p;
    }
}

TEST(TestSignalGeneratorTest, OffGivesSilence)
{
    TestSignalGenerator g(16000, 160);
    EXPECT_EQ(g.GetKind(), TestSignalGenerator::Off);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Zero(Next(g)));
}

TEST(TestSignalGeneratorTest, Cadence)
{
    struct Case
    {
        float on, off;
        int onFrames, offFrames;
    };
    const Case table[] = {{20, 980, 2, 98}, {100, 0, 10, 0}, {0, 0, 1, 0}, {14, 15, 1, 2}, {15, 4, 2, 0}, {35, 25, 4, 3}};
    for (const Case& c : table)
    {
        TestSignalGenerator g(16000, 160);
        g.SetTone(0, 1000, c.on, c.off);
        EXPECT_EQ(g.GetOnFrames(), c.onFrames);
        EXPECT_EQ(g.GetOffFrames(), c.offFrames);
        const int period = c.onFrames + c.offFrames;
        for (int f = 0; f < 3 * std::max(period, 5); ++f)
        {
            const bool expectOn = c.offFrames == 0 || (f % period) < c.onFrames;
            EXPECT_EQ(!Zero(Next(g)), expectOn) << "on " << c.on << " off " << c.off << " frame " << f;
        }
    }
    // 20 ms on, 980 ms off: 2 signal frames and 98 silent frames per second.
    TestSignalGenerator g(16000, 160);
    g.SetWhite(0, 20, 980);
    int on = 0;
    for (int f = 0; f < 300; ++f) on += !Zero(Next(g));
    EXPECT_EQ(on, 6);
}

TEST(TestSignalGeneratorTest, WhiteNoiseLevelAndRepeat)
{
    TestSignalGenerator g(16000, 160);
    g.SetWhite(0, 100, 0);
    const Frame first = Next(g);
    float peak = 0;
    double e = 0;
    for (int f = 0; f < 100; ++f)
    {
        const Frame fr = Next(g);
        peak = std::max(peak, Peak(fr));
        for (float v : fr) e += double(v) * v;
    }
    EXPECT_LE(peak, 1.226f * 32768.0f);
    const double rmsDb = 10 * std::log10(e / 16000 / (32768.0 * 32768.0 / 2));   // vs 0 dB sine
    EXPECT_NEAR(rmsDb, 0.0, 1.0);
    // The same sequence after each switch to white.
    g.SetPink(0, 100, 0);
    Next(g);
    g.SetWhite(0, 100, 0);
    EXPECT_EQ(Next(g), first);
    // The generator state restarts at 0, so the first sample is amplitude x 15467.
    EXPECT_FLOAT_EQ(first[0], 1.226f * 15467.0f);
}

TEST(TestSignalGeneratorTest, PinkNoiseLevel)
{
    TestSignalGenerator g(16000, 160);
    g.SetPink(-10, 100, 0);
    double e = 0;
    for (int f = 0; f < 200; ++f)
        for (float v : Next(g)) e += double(v) * v;
    const double rmsDb = 10 * std::log10(e / (200 * 160) / (32768.0 * 32768.0 / 2));
    EXPECT_NEAR(rmsDb, -10.0, 3.0);
}

TEST(TestSignalGeneratorTest, ToneLevelsAndFrequencies)
{
    TestSignalGenerator g(16000, 160);
    g.SetTone(-6.0206f, 1000, 100, 0);
    const Frame f = Next(g);
    EXPECT_NEAR(Peak(f), 16384.0f, 2.0f);
    EXPECT_NEAR(f[0], 16384.0f * std::sin(2 * M_PI * 1000 / 16000), 0.5);
    // +6 dB plays at 0 dB.
    g.SetTone(6, 1000, 100, 0);
    EXPECT_NEAR(Peak(Next(g)), 32768.0f, 2.0f);
    // Above 8000 Hz: 8000 Hz, samples A sin(k pi) close to 0.
    g.SetTone(0, 12000, 100, 0);
    EXPECT_LT(Peak(Next(g)), 40.0f);
    // A negative frequency: w = 0, silence (from a fresh tone, whose phase starts at 0).
    TestSignalGenerator h(16000, 160);
    h.SetTone(0, -100, 100, 0);
    EXPECT_TRUE(Zero(Next(h)));
}

TEST(TestSignalGeneratorTest, SwitchingKindsRestartsThePhase)
{
    TestSignalGenerator g(16000, 160);
    g.SetTone(0, 440, 100, 0);
    const Frame first = Next(g);
    Next(g);
    g.SetTone(0, 440, 100, 0);   // same kind: phase continues
    EXPECT_NE(Next(g), first);
    g.SetDualTone(0, 0, 500, 600, 100, 0);
    Next(g);
    g.SetTone(0, 440, 100, 0);
    EXPECT_EQ(Next(g), first);
}

TEST(TestSignalGeneratorTest, DualTone)
{
    TestSignalGenerator g(16000, 160);
    g.SetDualTone(-6.0206f, -12.0412f, 500, 2000, 100, 0);
    const Frame f = Next(g);
    for (int n = 0; n < 160; ++n)
    {
        const double expect = 8192 * std::sin(2 * M_PI * 2000 * (n + 1) / 16000) + 16384 * std::sin(2 * M_PI * 500 * (n + 1) / 16000);
        EXPECT_NEAR(f[n], expect, 2.0) << n;
    }
}

TEST(TestSignalGeneratorTest, Pulse)
{
    TestSignalGenerator g(16000, 160);
    g.SetPulse(0, 4);   // 0.4 frames -> 0 -> 1: a pulse every frame, alternating sign
    for (int f = 0; f < 6; ++f)
    {
        const Frame fr = Next(g);
        EXPECT_FLOAT_EQ(fr[0], f % 2 ? -32768.0f : 32768.0f) << f;
        EXPECT_TRUE(std::all_of(fr.begin() + 1, fr.end(), [](float v) { return v == 0.0f; }));
    }
    g.SetPulse(-6.0206f, 30);   // 3 frames
    std::vector<float> firsts;
    for (int f = 0; f < 12; ++f) firsts.push_back(Next(g)[0]);
    const std::vector<float> expect = {0, 0, 16384, 0, 0, -16384, 0, 0, 16384, 0, 0, -16384};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(firsts[i], expect[i], 0.5) << i;
}

TEST(TestSignalGeneratorTest, Sweep)
{
    // From 0 Hz: starts at 1 Hz (tiny first increment).
    TestSignalGenerator g(16000, 160);
    g.SetSweep(0, 0, 8000, 10, false, 100, 0);
    const Frame f = Next(g);
    EXPECT_NEAR(f[0], 32768 * std::sin(2 * M_PI * 1 / 16000), 0.5);
    // 1000 Hz down to 500 Hz: a steady 1000 Hz tone.
    TestSignalGenerator t(16000, 160), ref(16000, 160);
    t.SetSweep(0, 1000, 500, 1, false, 100, 0);
    ref.SetTone(0, 1000, 100, 0);
    for (int i = 0; i < 5; ++i)
    {
        const Frame a = Next(t), b = Next(ref);
        for (int n = 0; n < 160; ++n) EXPECT_NEAR(a[n], b[n], 1.0);
    }
    // A linear sweep of 1 s from 100 Hz to 8000 Hz reaches the top and starts again.
    TestSignalGenerator s(16000, 160);
    s.SetSweep(0, 100, 8000, 1, true, 100, 0);
    for (int i = 0; i < 250; ++i)
    {
        const Frame fr = Next(s);
        EXPECT_LE(Peak(fr), 32768.5f);
    }
}
