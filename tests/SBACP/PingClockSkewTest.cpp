// Ping delay and clock skew measured through the engine over a simulated acoustic path: the
// microphone hears the speaker output delayed (and, for the skew, resampled).

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;

namespace
{
    // The loudspeaker-to-microphone path: delay in samples, a rate (the microphone sample n
    // hears the speaker at time n * rate - delay, windowed-sinc interpolated) and a gain.
    class AcousticPath
    {
    public:
        AcousticPath(double delay, double rate, double gain = 1.0) : m_delay(delay), m_rate(rate), m_gain(gain) {}

        void Play(const Frame& f) { m_spk.insert(m_spk.end(), f.begin(), f.end()); }

        Frame Capture()
        {
            Frame mic = MakeFrame();
            for (int n = 0; n < 160; ++n, ++m_n) mic[n] = float(m_gain * At(double(m_n) * m_rate - m_delay));
            return mic;
        }

    private:
        static constexpr int c_Half = 32;

        double At(double t) const
        {
            const long i0 = long(std::floor(t));
            if (t == double(i0)) return Sample(i0);
            double y = 0;
            for (long i = i0 - c_Half + 1; i <= i0 + c_Half; ++i)
            {
                const double x = t - double(i);
                const double w = 0.5 + 0.5 * std::cos(M_PI * x / c_Half);
                y += Sample(i) * w * std::sin(M_PI * x) / (M_PI * x);
            }
            return y;
        }

        double Sample(long i) const { return i >= 0 && size_t(i) < m_spk.size() ? m_spk[size_t(i)] : 0.0; }

        double m_delay, m_rate, m_gain;
        std::vector<float> m_spk;
        long m_n = 0;
    };

    struct Recorded
    {
        std::vector<int> detectFrames;
        int outputFramesWithSignal = 0;
        bool outputIsMicOnDetect = true;
    };

    // Silent far end: the speaker carries only the engine's own test signal.
    Recorded Drive(C_SBACP& s, AcousticPath& path, int frames)
    {
        Recorded r;
        Frame in = MakeFrame(), spk = MakeFrame(), out = MakeFrame();
        for (int f = 0; f < frames; ++f)
        {
            std::fill(in.begin(), in.end(), 0.0f);
            s.ProcessRxFrame(in.data(), spk.data());
            path.Play(spk);
            Frame mic = path.Capture();
            const Frame heard = mic;
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, out.data());
            const bool signal = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
            r.outputFramesWithSignal += signal;
            if (s.GetPingDetect())
            {
                r.detectFrames.push_back(f);
                r.outputIsMicOnDetect = r.outputIsMicOnDetect && out == heard;
            }
        }
        return r;
    }
}

// One burst a second; every burst is found once and only the frames in which it is found reach
// the transmit output. The detector reports the frame count since the burst's start mark minus
// one, so a path of d whole frames reads d - 1 (a burst found in its start frame reads 0).
TEST(PingClockSkewTest, PingDelayOverASimulatedPath)
{
    for (int delayMs : {0, 30, 250, 730})
    {
        C_SBACP s;
        s.ExecuteCommand("test 5");
        AcousticPath path(delayMs * 16.0, 1.0);
        const Recorded r = Drive(s, path, 300);
        ASSERT_EQ(r.detectFrames.size(), 3u) << delayMs;
        EXPECT_TRUE(r.outputIsMicOnDetect) << delayMs;
        EXPECT_EQ(r.outputFramesWithSignal, 3) << delayMs;
        EXPECT_EQ(s.GetPingDelay(), std::max(delayMs / 10 - 1, 0) * 160) << delayMs;
        EXPECT_EQ(s.GetPingTimeout(), 0) << delayMs;
        for (size_t i = 1; i < r.detectFrames.size(); ++i) EXPECT_EQ(r.detectFrames[i] - r.detectFrames[i - 1], 100);
    }
}

// No acoustic path: a burst not found within the window sets the timeout and a delay of 0.
TEST(PingClockSkewTest, PingTimeoutWithoutAPath)
{
    C_SBACP s;
    s.ExecuteCommand("pingdelay 800 3000 0 200");   // window 0..20 frames
    EXPECT_EQ(s.GetTestMode(), 5);
    AcousticPath silent(1e9, 1.0);
    const Recorded r = Drive(s, silent, 60);
    EXPECT_TRUE(r.detectFrames.empty());
    EXPECT_EQ(r.outputFramesWithSignal, 0);
    EXPECT_EQ(s.GetPingTimeout(), 1);
    EXPECT_EQ(s.GetPingDelay(), 0);
}

// The phase of the 4 kHz test tone in its subband gives the rate difference of the two clocks:
// within 10 % for +-100 ppm, and near 0 for matched clocks.
TEST(PingClockSkewTest, ClockSkewOverASimulatedPath)
{
    for (double ppm : {100.0, -100.0, 0.0})
    {
        C_SBACP s;
        s.ExecuteCommand("test 6");
        AcousticPath path(480, 1.0 + ppm * 1e-6);
        int updates = 0;
        Frame in = MakeFrame(), spk = MakeFrame(), out = MakeFrame();
        for (int f = 0; f < 420; ++f)
        {
            std::fill(in.begin(), in.end(), 0.0f);
            s.ProcessRxFrame(in.data(), spk.data());
            path.Play(spk);
            Frame mic = path.Capture();
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, out.data());
            updates += s.GetClockSkewUpdate();
        }
        EXPECT_EQ(updates, 1) << ppm;
        if (ppm != 0)
        {
            EXPECT_NEAR(s.GetClockSkewDelta(), ppm * 1e-6, std::abs(ppm) * 1e-7) << ppm;
        }
        else
        {
            EXPECT_NEAR(s.GetClockSkewDelta(), 0.0, 1e-5);
        }
    }
}

// A tone buried in noise (40 dB down, below the noise in its neighbours) never accumulates.
// Bins at the top of the spectrum (a neighbour beyond it, or the bin in the packed Nyquist slot)
// are measured without reading past it.
TEST(PingClockSkewTest, ClockSkewWithoutAClearTone)
{
    struct Case
    {
        const char* command;
        int bin;
        float noise;
    };
    for (const Case& c : {Case{"clockskew 4000", 80, 20000}, Case{"clockskew 7950", 159, 0}, Case{"clockskew 8000", 160, 0}})
    {
        C_SBACP s;
        s.ExecuteCommand(c.command);
        EXPECT_EQ(s.Engine().clockSkew.bin, c.bin);
        s.ExecuteCommand("test 6");
        std::mt19937 gen(9);
        std::uniform_real_distribution<float> d(-c.noise, c.noise);
        AcousticPath path(480, 1.0, c.noise > 0 ? 0.01 : 1.0);
        int updates = 0;
        Frame in = MakeFrame(), spk = MakeFrame(), out = MakeFrame();
        for (int f = 0; f < 420; ++f)
        {
            std::fill(in.begin(), in.end(), 0.0f);
            s.ProcessRxFrame(in.data(), spk.data());
            path.Play(spk);
            Frame mic = path.Capture();
            for (auto& v : mic) v += d(gen);
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, out.data());
            updates += s.GetClockSkewUpdate();
        }
        if (c.noise > 0)
        {
            EXPECT_EQ(updates, 0) << c.command;
        }
        EXPECT_TRUE(std::isfinite(s.GetClockSkewDelta())) << c.command;
    }
}

// The phase tracker alone, on spectra holding a clean tone at bin 80 whose phase gains `extra`
// radians per frame beyond its whole turns: delta = extra / (pi * bin). Shortening the averaging
// time while a period runs past the new length reports at the next frame.
TEST(PingClockSkewTest, ClockSkewPhaseToDelta)
{
    ClockSkew c;
    c.Construct();
    c.ResetProcessing();
    c.SetTimeS(10);   // 1000 frames
    const double extra = 0.01;
    SubbandSpectrum s{};
    int updates = 0;
    for (int f = 0; f < 600; ++f)
    {
        s.bin[80] = {float(1e5 * std::cos(extra * f)), float(1e5 * std::sin(extra * f))};
        c.Process(s);
        updates += c.update;
    }
    EXPECT_EQ(updates, 0);
    EXPECT_GT(c.count, 100);
    c.SetTimeS(1);    // 100 frames: already passed
    s.bin[80] = {float(1e5 * std::cos(extra * 600)), float(1e5 * std::sin(extra * 600))};
    c.Process(s);
    EXPECT_EQ(c.update, 1);
    EXPECT_NEAR(c.delta, extra / (M_PI * 80), 1e-7);
    EXPECT_EQ(c.count, 0);
}
