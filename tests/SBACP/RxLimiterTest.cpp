// Receive path: high-pass, lookahead limiter, speech activity with hold, RX loss and its
// histories; and the path inside the engine with the RX loss the driver computes.

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;

namespace
{
    RxLimiter MakeRx()
    {
        RxLimiter r;
        r.Construct();
        r.ResetProcessing();
        return r;
    }

    using Source = std::function<float(long n)>;

    // Runs `frames` frames of src through r (the RX loss set per frame as the driver does);
    // returns the output samples.
    std::vector<float> RunFrames(RxLimiter& r, long& n0, int frames, const Source& src, float lossDb = 0.0f, Byte override = 0)
    {
        std::vector<float> out;
        Frame in = MakeFrame(), o = MakeFrame();
        for (int f = 0; f < frames; ++f)
        {
            for (int n = 0; n < 160; ++n) in[n] = src(n0 + n);
            n0 += 160;
            r.SetRxLossDb(lossDb);
            r.Process(o.data(), in.data(), override);
            out.insert(out.end(), o.begin(), o.end());
        }
        return out;
    }

    Source Sine(double amp, double hz)
    {
        return [=](long n) { return float(amp * std::sin(2 * M_PI * hz * double(n) / 16000)); };
    }

    double Rms(const std::vector<float>& v, size_t from)
    {
        double e = 0;
        for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
        return std::sqrt(e / double(v.size() - from));
    }

    float Peak(const std::vector<float>& v, size_t from)
    {
        float p = 0;
        for (size_t i = from; i < v.size(); ++i) p = std::max(p, std::abs(v[i]));
        return p;
    }
}

// Each mode passes 1 kHz within its 0.5 dB ripple and stops half its cut-off by more than 35 dB;
// an unknown mode reads back 0 Hz and passes the signal unchanged, 64 samples late.
TEST(RxLimiterTest, HighPassModes)
{
    struct Case
    {
        int mode;
        float cutoff;
        double stopHz;
    };
    const Case table[] = {{1, 80, 40}, {2, 100, 50}, {3, 200, 100}, {4, 300, 150}};
    for (const Case& c : table)
    {
        RxLimiter r = MakeRx();
        r.SetHighPassMode(c.mode);
        EXPECT_EQ(r.GetHighPassCutoff(), c.cutoff);
        long n0 = 0;
        const auto pass = RunFrames(r, n0, 60, Sine(1000, 1000));
        EXPECT_NEAR(20 * std::log10(Rms(pass, 40 * 160) / (1000 / std::sqrt(2.0))), -0.25, 0.3) << c.mode;
        RxLimiter s = MakeRx();
        s.SetHighPassMode(c.mode);
        n0 = 0;
        const auto stop = RunFrames(s, n0, 150, Sine(1000, c.stopHz));
        EXPECT_LT(20 * std::log10(Rms(stop, 100 * 160) / (1000 / std::sqrt(2.0))), -35.0) << c.mode;
    }

    RxLimiter r = MakeRx();
    r.SetHighPassMode(7);
    EXPECT_EQ(r.highPassMode, 0);
    EXPECT_EQ(r.GetHighPassCutoff(), 0.0f);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-20000, 20000);
    std::vector<float> in(5 * 160);
    for (auto& v : in) v = d(gen);
    long n0 = 0;
    const auto out = RunFrames(r, n0, 5, [&](long n) { return in[size_t(n)]; });
    for (size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], n < 64 ? 0.0f : in[n - 64]) << n;
}

// The limiter holds the output peak at the threshold (-2 dB, 26028.5) whatever drives it above
// (the high-passed square wave peaks well above full scale); below it the gain stays 1 and only
// the high-pass ripple (about 0.5 dB at 1 kHz) and the sampling of the sine's peak remain.
// Samples stay within 16-bit range from the first frame on.
TEST(RxLimiterTest, LimiterSettling)
{
    const Source square = [](long n) { return (n / 40) % 2 ? -32768.0f : 32767.0f; };   // 200 Hz
    struct Case
    {
        const char* name;
        Source src;
        float volumeDb;
        float lo, hi;   // settled output peak
    };
    const Case table[] = {
        {"full-scale square", square, 0, 26028.5f * 0.99f, 26028.5f * 1.01f},
        {"1 kHz at -10 dB, volume +20 dB", Sine(10362, 1000), 20, 26028.5f * 0.99f, 26028.5f * 1.01f},
        {"1 kHz at -10 dB", Sine(10362, 1000), 0, 10362 * std::pow(10.0f, -0.8f / 20), 10362},
    };
    for (const Case& c : table)
    {
        RxLimiter r = MakeRx();
        r.SetVolumeDb(c.volumeDb);
        long n0 = 0;
        const auto out = RunFrames(r, n0, 100, c.src);
        EXPECT_LE(Peak(out, 0), 32768.0f) << c.name;
        const float p = Peak(out, 50 * 160);
        EXPECT_GE(p, c.lo) << c.name;
        EXPECT_LE(p, c.hi) << c.name;
    }
}

// After the tracker settles on stationary noise the activity flag stays clear and the RX loss
// is applied (gate 1). An onset 20 dB up sets the flag and releases the loss in its first frame;
// the loss comes back hold-frames - 1 frames after the last active frame. With the override the
// loss stays applied throughout.
TEST(RxLimiterTest, SpeechActivityReleasesTheLossForTheHoldTime)
{
    struct Case
    {
        float holdMs;
        int holdFrames;
        Byte override;
    };
    const Case table[] = {{35, 4, 0}, {60, 6, 0}, {100, 10, 0}, {2000, 10, 0}, {100, 10, 1}};
    for (const Case& c : table)
    {
        RxLimiter r = MakeRx();
        r.SetHoldTimeMs(c.holdMs);
        EXPECT_EQ(r.holdFrames, c.holdFrames);
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> d(-100, 100);
        float scale = 1;
        const Source noise = [&](long) { return scale * d(gen); };
        long n0 = 0;
        RunFrames(r, n0, 300, noise, -10);
        int active = 0;
        for (int f = 0; f < 50; ++f)
        {
            RunFrames(r, n0, 1, noise, -10);
            active += r.speechActivity;
            ASSERT_EQ(r.GateAtDelay(0), 1) << c.holdMs;
        }
        EXPECT_EQ(active, 0) << c.holdMs;

        scale = 10;
        RunFrames(r, n0, 1, noise, -10, c.override);
        EXPECT_EQ(r.speechActivity, 1) << c.holdMs;
        EXPECT_EQ(r.GateAtDelay(0), c.override ? 1 : 0) << c.holdMs;
        RunFrames(r, n0, 5, noise, -10, c.override);
        scale = 1;
        int sinceActive = 0;
        for (int f = 0; f < 30; ++f)
        {
            RunFrames(r, n0, 1, noise, -10, c.override);
            sinceActive = r.speechActivity ? 0 : sinceActive + 1;
            if (r.speechActivity || c.override) continue;
            ASSERT_EQ(r.GateAtDelay(0), sinceActive >= c.holdFrames - 1 ? 1 : 0) << c.holdMs << " frame " << f;
        }
        EXPECT_EQ(r.GateAtDelay(0), 1);
    }
}

// The loss history read back at a delay, rounded to frames (halves up); right after a reset every
// delay reads 0 dB and gate 0.
TEST(RxLimiterTest, LossHistoryAtDelay)
{
    RxLimiter r = MakeRx();
    for (int d : {0, 160, 4000, 30720}) EXPECT_EQ(r.LossAtDelayDb(d), 0.0f) << d;
    for (int d : {0, 160, 4000, 30720}) EXPECT_EQ(r.GateAtDelay(d), 0) << d;

    // Frame j applies -(j % 37) dB; the entry k frames back of the lookup after frame j holds the
    // loss set for frame j + 1 - k.
    long n0 = 0;
    const int frames = 250;
    for (int j = 0; j < frames; ++j) RunFrames(r, n0, 1, [](long) { return 0.0f; }, -float(j % 37));
    const int last = frames - 1;
    struct Case
    {
        int delay;
        int k;
    };
    for (const Case& c : {Case{160, 1}, Case{239, 1}, Case{240, 2}, Case{8000, 50}, Case{30560, 191}})
        EXPECT_NEAR(r.LossAtDelayDb(c.delay), -float((last + 1 - c.k) % 37), 1e-4) << c.delay;
}

// The running minimum holds the strongest loss of the last 1 to 1.5 echo delays: with a window
// of 10 frames a single -20 dB frame stays in force for 15 further frames. A new delay restarts it.
TEST(RxLimiterTest, RunningMinimumOfTheLoss)
{
    RxLimiter r = MakeRx();
    EXPECT_EQ(r.LossAtDelayDb(1600), 0.0f);
    EXPECT_EQ(r.runWindow, 10);
    long n0 = 0;
    const Source silence = [](long) { return 0.0f; };
    RunFrames(r, n0, 1, silence, -20);
    EXPECT_NEAR(r.runMin, 0.1f, 1e-6);
    for (int f = 1; f <= 15; ++f)
    {
        RunFrames(r, n0, 1, silence, 0);
        ASSERT_NEAR(r.runMin, 0.1f, 1e-6) << f;
    }
    RunFrames(r, n0, 1, silence, 0);
    EXPECT_EQ(r.runMin, 1.0f);

    RunFrames(r, n0, 1, silence, -20);
    r.LossAtDelayDb(3200);
    EXPECT_EQ(r.runWindow, 20);
    EXPECT_EQ(r.runMin, 1.0f);
}

// In the engine: volume +20 dB and ERL + ERLE of -10 dB make the driver's RX loss -10 dB, applied
// while the far end is quiet (output +10 dB) and released while it talks (output +20 dB).
TEST(RxLimiterTest, EngineAppliesTheRxLossOnlyWhileTheFarEndIsQuiet)
{
    C_SBACP s;
    s.ExecuteCommand("enable 9 1");
    s.ExecuteCommand("volume 20");
    s.Engine().tx.fullBandERL[0] = 0.1f;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-1, 1);
    auto level = [&](float amp, int frames) {
        double ein = 0, eout = 0;
        Frame in = MakeFrame(), out = MakeFrame();
        for (int f = 0; f < frames; ++f)
        {
            for (auto& v : in) v = amp * d(gen);
            const Frame keep = in;
            s.ProcessRxFrame(in.data(), out.data());
            if (f < 10) continue;
            for (int n = 0; n < 160; ++n)
            {
                ein += double(keep[n]) * keep[n];
                eout += double(out[n]) * out[n];
            }
        }
        return 10 * std::log10(eout / ein);
    };
    level(100, 300);
    EXPECT_NEAR(AmplitudeToDb(s.Engine().rx.rxLoss), -10.0f, 1e-3);
    EXPECT_NEAR(level(100, 50), 10.0, 1.0);
    EXPECT_NEAR(level(1000, 30), 20.0, 1.0);

    s.Restart();
    for (int delay : {0, 4000, 30720})
    {
        EXPECT_EQ(s.Engine().rx.LossAtDelayDb(delay), 0.0f) << delay;
        EXPECT_EQ(s.Engine().rx.GateAtDelay(delay), 0) << delay;
    }
}
