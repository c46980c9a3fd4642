// noise tracker and equaliser.

#include <cmath>

#include <gtest/gtest.h>

#include "SBACP/Equalizer.h"
#include "SBACP/NoiseTracker.h"

using namespace SBACP;

namespace
{
    // A spectrum whose band levels (sum of |re| + |im| over the band's subbands) are `level`.
    SubbandSpectrum Flat(float level)
    {
        SubbandSpectrum s;
        for (int k = 0; k < 160; ++k) s.bin[k] = {level / 4, 0};
        s.bin[2] = s.bin[3] = {level / 2, 0};   // band 0 has only subbands 2 and 3
        return s;
    }

    C_NoiseTracker ReferenceTracker()
    {
        C_NoiseTracker t;
        t.Init(100, 119.37297f, 1193.7297f, 119.37297f);
        return t;
    }
}

TEST(NoiseTrackerTest, ResetValues)
{
    C_NoiseTracker t = ReferenceTracker();
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_NEAR(t.N[i], 150.99512f, 1e-3);
        EXPECT_NEAR(t.S1[i], 150.99512f, 1e-3);
        EXPECT_NEAR(t.S2[i], 150.99512f, 1e-3);
        EXPECT_NEAR(t.S3[i], 150.99512f, 1e-3);
        EXPECT_EQ(t.Q[i], 0);
        EXPECT_EQ(t.T[i], 0);
    }
    for (int k = 0; k < 160; ++k)
    {
        EXPECT_FLOAT_EQ(t.M[k], 119.37297f);
        EXPECT_NEAR(t.P[k], 14249.906f, 0.01);
    }
    EXPECT_NEAR(t.a1Up, 0.63212f, 1e-5);
    EXPECT_NEAR(t.a1Down, 0.22120f, 1e-5);
    EXPECT_NEAR(t.a2Up, 0.019801f, 1e-6);
    EXPECT_NEAR(t.a3, 0.11750f, 1e-5);
    EXPECT_NEAR(t.G, 0.024690f, 1e-6);
    // Reset after updates restores the same values; the coefficients survive.
    const SubbandSpectrum s = Flat(900);
    for (int f = 0; f < 77; ++f) t.Update(s);
    t.Reset();
    EXPECT_NEAR(t.N[7], 150.99512f, 1e-3);
    EXPECT_EQ(t.g, 0);
    EXPECT_NEAR(t.aN, 0.11750f, 1e-5);
}

// A rise is followed only after Q > 39, at the band's visit, by 11.75 % of the gap.
TEST(NoiseTrackerTest, RiseTiming)
{
    C_NoiseTracker t = ReferenceTracker();
    const SubbandSpectrum s = Flat(600);   // about 12 dB above the start level: Q keeps counting
    const int band = 5;                    // group 4..7, visited in frames f with f % 10 == 1
    int firstRise = -1;
    for (int f = 0; f < 80 && firstRise < 0; ++f)
    {
        const float before = t.N[band];
        const float s3 = t.S3[band];
        t.Update(s);
        EXPECT_EQ(t.Q[band], f + 1);
        if (t.N[band] != before)
        {
            firstRise = f;
            const float v = std::fmin(1509.95f, std::fmax(150.99512f, s3));
            EXPECT_NEAR(t.N[band], before + (v - before) * 0.1175f, 0.05f);
            EXPECT_GT(t.N[band], before);
        }
    }
    EXPECT_EQ(firstRise, 41);
}

// A drop brings N down at the band's next visit (at most ten frames later), clamped to lo.
TEST(NoiseTrackerTest, FallTimingAndClamps)
{
    C_NoiseTracker t = ReferenceTracker();
    const SubbandSpectrum loud = Flat(1200), silent = Flat(0);
    for (int f = 0; f < 400; ++f) t.Update(loud);
    const float high = t.N[5];
    EXPECT_GT(high, 1000.0f);
    EXPECT_LE(high, 1509.96f);
    int fell = -1;
    for (int f = 0; f < 20 && fell < 0; ++f)
    {
        t.Update(silent);
        if (t.N[5] < high) fell = f;
    }
    ASSERT_GE(fell, 0);
    EXPECT_LT(fell, 10);
    for (int f = 0; f < 30; ++f) t.Update(silent);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(t.N[i], 150.99512f, 1e-3) << i;   // clamped to lo
    for (int f = 0; f < 1000; ++f) t.Update(Flat(1e6f));
    for (int i = 0; i < 40; ++i) EXPECT_LE(t.N[i], 1509.96f);                  // never above hi
}

TEST(NoiseTrackerTest, FreezeStopsTheRiseButNotTheFall)
{
    C_NoiseTracker t = ReferenceTracker();
    const SubbandSpectrum s = Flat(600);
    for (int f = 0; f < 200; ++f)
    {
        t.SetFreeze(1);
        t.Update(s);
        for (int i = 0; i < 40; ++i)
        {
            EXPECT_NEAR(t.N[i], 150.99512f, 1e-3);
            ASSERT_EQ(t.T[i], 0);
        }
    }
    C_NoiseTracker m;
    m.Init(200, 119.37297f, 377523.63f, 0.0f);
    for (int f = 0; f < 300; ++f) m.Update(Flat(5000));
    const float high = m.N[9];
    for (int f = 0; f < 20; ++f)
    {
        m.SetFreeze(1);
        m.Update(Flat(10));
    }
    EXPECT_LT(m.N[9], high);
}

TEST(NoiseTrackerTest, SubbandsZeroAndOneNeverEnterALevel)
{
    C_NoiseTracker a = ReferenceTracker(), b = ReferenceTracker();
    SubbandSpectrum s = Flat(500), loudDc = s;
    loudDc.bin[0] = {1e7f, -1e7f};
    loudDc.bin[1] = {1e7f, 1e7f};
    for (int f = 0; f < 100; ++f)
    {
        a.Update(s);
        b.Update(loudDc);
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a.N[i], b.N[i]);
    for (int k = 0; k < 160; ++k) EXPECT_EQ(a.M[k], b.M[k]);
}

TEST(NoiseTrackerTest, OnsetClearsTheGroupCounters)
{
    C_NoiseTracker t = ReferenceTracker();
    for (int f = 0; f < 30; ++f) t.Update(Flat(200));
    // Band 5 jumps 20 dB: its Q stays 0, and at its next visit the whole group 4..7 is cleared.
    SubbandSpectrum s = Flat(200);
    for (int k = 20; k < 24; ++k) s.bin[k] = {500, 0};
    bool cleared = false;
    for (int f = 0; f < 10; ++f)
    {
        const int g = t.g;
        t.Update(s);
        EXPECT_EQ(t.Q[5], 0);
        if (g == 4)
        {
            cleared = true;
            for (int i = 4; i < 8; ++i) EXPECT_EQ(t.Q[i], 0) << i;
        }
    }
    EXPECT_TRUE(cleared);
}

TEST(EqualizerTest, CurvePoints)
{
    Equalizer eq;
    eq.Init();
    for (int k = 2; k <= 32; ++k) EXPECT_FLOAT_EQ(eq.Gain(k), 1.0f) << k;
    EXPECT_NEAR(eq.Gain(40), std::pow(10.0f, 1.1f / 20), 1e-6);
    EXPECT_NEAR(eq.Gain(50), std::pow(10.0f, 2.4f / 20), 1e-6);
    EXPECT_NEAR(eq.Gain(63), std::pow(10.0f, 4.0f / 20), 1e-6);
    EXPECT_NEAR(eq.Gain(80), std::pow(10.0f, 4.4f / 20), 1e-6);
    EXPECT_NEAR(eq.Gain(100), std::pow(10.0f, 5.0f / 20), 1e-6);
    for (int k = 125; k < 160; ++k) EXPECT_NEAR(eq.Gain(k), std::pow(10.0f, 6.0f / 20), 1e-6) << k;
    for (int k = 32; k < 40; ++k) EXPECT_LT(eq.Gain(k), eq.Gain(k + 1)) << k;
    // Raised-cosine between two points: half way between bands 32 and 40.
    const float a = 1.0f, e = std::pow(10.0f, 1.1f / 20);
    EXPECT_NEAR(eq.Gain(36), a + (e - a) * 0.5f, 1e-6);
    const float freqs[19] = {100, 150, 200, 250, 300, 400, 500, 650, 800, 1000, 1250, 1600, 2000, 2500, 3150,
                             4000, 5000, 6250, 8000};
    for (int i = 0; i < 19; ++i) EXPECT_FLOAT_EQ(Equalizer::PointFrequency(i), freqs[i]);
}

TEST(EqualizerTest, ClampAndTheLastPoint)
{
    Equalizer eq;
    eq.Init();
    float g[19];
    std::copy(eq.GainsDb(), eq.GainsDb() + 19, g);
    g[3] = 20;
    g[4] = -30;
    eq.SetGains(g);
    EXPECT_FLOAT_EQ(eq.GainsDb()[3], 12.0f);
    EXPECT_FLOAT_EQ(eq.GainsDb()[4], -12.0f);
    EXPECT_NEAR(eq.Gain(5), std::pow(10.0f, 12.0f / 20), 1e-5);
    // The 8000 Hz point only shapes bands 125..159.
    Equalizer base;
    base.Init();
    std::copy(base.GainsDb(), base.GainsDb() + 19, g);
    g[18] = -12;
    eq.SetGains(g);
    for (int k = 2; k <= 125; ++k) EXPECT_FLOAT_EQ(eq.Gain(k), base.Gain(k)) << k;
    for (int k = 126; k < 160; ++k) EXPECT_LT(eq.Gain(k), base.Gain(k)) << k;
}
