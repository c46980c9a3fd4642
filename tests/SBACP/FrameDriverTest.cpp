// The engine interface, the frame order, the delay lines, restart.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;

namespace
{
    struct Signals
    {
        std::vector<Frame> rx, mic;
    };

    Signals RandomSignals(int frames, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-8000, 8000);
        Signals s;
        for (int f = 0; f < frames; ++f)
        {
            Frame a = MakeFrame(), b = MakeFrame();
            for (auto& v : a) v = d(gen);
            for (auto& v : b) v = d(gen);
            s.rx.push_back(a);
            s.mic.push_back(b);
        }
        return s;
    }

    // Alternating receive and transmit frames; returns {receive outputs, transmit outputs}.
    std::pair<std::vector<float>, std::vector<float>> RunFrames(C_SBACP& s, const Signals& in)
    {
        std::vector<float> rxOut, txOut;
        for (size_t f = 0; f < in.rx.size(); ++f)
        {
            Frame rx = in.rx[f], out = MakeFrame(), mic = in.mic[f], tout = MakeFrame();
            s.ProcessRxFrame(rx.data(), out.data());
            s.ProbeTick();
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, tout.data());
            rxOut.insert(rxOut.end(), out.begin(), out.end());
            txOut.insert(txOut.end(), tout.begin(), tout.end());
        }
        return {rxOut, txOut};
    }
}

TEST(FrameDriverTest, IdentityAndDefaults)
{
    C_SBACP s;
    EXPECT_STREQ(s.GetVer(), "01.24Z");
    EXPECT_STREQ(s.GetDate(), "12/13/13");
    EXPECT_STREQ(s.GetProdID(), "SBACP_16kHz_10ms");
    EXPECT_STREQ(s.GetPlatform(), "Win32-Float");
    EXPECT_EQ(s.GetSampleRate(), 16000);
    EXPECT_EQ(s.GetFrameSize(), 160);
    EXPECT_EQ(s.GetMicDelayLineDepthMax(), 31);
    const int defaults[15] = {1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(s.GetEnable(i), defaults[i]) << i;
    EXPECT_EQ(s.GetEnable(15), 0);
    EXPECT_EQ(s.GetEnable(-1), 0);
    EXPECT_EQ(s.GetBandLimitMode(), 0);
    EXPECT_EQ(s.Engine().tx.numBands, 160);
    EXPECT_EQ(s.GetNumberOfMics(), 1);
    EXPECT_FLOAT_EQ(s.GetMicGain_dB(), 0.0f);
    EXPECT_FLOAT_EQ(s.GetVolume_dB(), 0.0f);
    EXPECT_NEAR(s.GetTxAGC_Ref_dB(), -20.0f, 1e-4);
    EXPECT_NEAR(s.GetTxNoiseMax_dB(), -40.0f, 1e-4);
    EXPECT_EQ(s.GetAudioDelayMin(), 0);
    EXPECT_EQ(s.GetAudioDelay(), 0);
    EXPECT_EQ(s.GetAudioDelayMax(), 32 * 160);
    EXPECT_EQ(s.GetPingFreq1(), 800);
    EXPECT_EQ(s.GetPingFreq2(), 3000);
    EXPECT_EQ(s.GetPingDelayMax(), 160 * 160);
    EXPECT_EQ(s.GetTestMode(), 0);
    EXPECT_EQ(s.GetProbeMode(), 0);
    EXPECT_NEAR(s.GetFullBandERL_dB(), 20.0f, 1e-4);
    EXPECT_NEAR(s.GetFullBandERLE_dB(), 0.0f, 1e-4);
    EXPECT_EQ(s.GetForgetDecRatio(), 20);
    EXPECT_EQ(s.Engine().commands.Count(), 29);
}

TEST(FrameDriverTest, AmplitudeAndPowerToDb)
{
    EXPECT_FLOAT_EQ(AmplitudeToDb(0.0f), -120.0f);
    EXPECT_FLOAT_EQ(AmplitudeToDb(1e9f), 120.0f);
    EXPECT_NEAR(AmplitudeToDb(0.5f), -6.0206f, 1e-4);
    EXPECT_FLOAT_EQ(PowerToDb(0.0f), -120.0f);
    EXPECT_FLOAT_EQ(PowerToDb(1e20f), 120.0f);
    EXPECT_NEAR(PowerToDb(100.0f), 20.0f, 1e-5);
}

// Transmit before any receive frame: silence, and the microphone queue grows by one per call
// until the ring (32 frames) is full; from then on each call drops the oldest queued frame,
// counts an overrun and warns once for the whole run.
TEST(FrameDriverTest, TransmitBeforeReceiveQueuesTheMicrophone)
{
    C_SBACP s;
    Captured printed;
    printed.Attach(s);
    Frame mic = MakeFrame(), out = MakeFrame(5);
    float* mics[1] = {mic.data()};
    for (int i = 1; i <= 40; ++i)
    {
        std::fill(mic.begin(), mic.end(), float(i));   // frame i carries the value i
        s.ProcessTxFrame(mics, out.data());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
        EXPECT_EQ(s.GetMicDelayLineDepth(), std::min(i, 32));
        EXPECT_EQ(s.GetSpkDelayLineDepth(), 0);
    }
    EXPECT_EQ(s.Engine().micOverruns, 8);
    EXPECT_EQ(printed.Take(), "WARNING: Mic delay line overrun: oldest frame dropped (overruns 1)\n");
    // Frames 1..8 were dropped: the read index sits on frame 9, where the write index wrapped to.
    EXPECT_EQ(s.Engine().micWrite, 1280);
    EXPECT_EQ(s.Engine().micRead, 1280);

    // The next frame still finds the ring full and pushes frame 9 out; the first aligned transmit
    // frame (unprocessed in test mode 1) is then the oldest one kept, frame 10.
    s.ExecuteCommand("test 1");
    printed.Take();
    Frame rx = MakeFrame(), rout = MakeFrame();
    s.ProcessRxFrame(rx.data(), rout.data());
    std::fill(mic.begin(), mic.end(), 41.0f);
    s.ProcessTxFrame(mics, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 10.0f; }));
    EXPECT_EQ(s.GetMicDelayLineDepth(), 31);
    EXPECT_EQ(s.Engine().micOverruns, 9);
    EXPECT_EQ(printed.Take(), "");   // still the same run of overruns: no second warning
}

// The alignment table: with alternating frames and fixed delay D the reference the transmit side
// takes is the receive output shifted by D samples (test mode 4 outputs mic + reference).
TEST(FrameDriverTest, DelayLineAlignmentTable)
{
    struct Case
    {
        int requested;
        int effective;
    };
    const Case table[] = {{0, 0},     {1, 1},         {159, 159},     {160, 160},     {161, 161},
                          {480, 480}, {4000, 4000},   {25599, 25599}, {25600, 25600}, {40000, 25600},
                          {-5, 0}};
    for (const Case& c : table)
    {
        C_SBACP s;
        s.ExecuteCommand("test 4");
        s.Engine().SetDelayRange(c.requested);
        EXPECT_EQ(s.GetAudioDelayMin(), c.effective);
        const int frames = c.effective / 160 + 12;
        const auto in = RandomSignals(frames, 100 + c.requested);
        Signals zeroMic = in;
        for (auto& m : zeroMic.mic) std::fill(m.begin(), m.end(), 0.0f);
        const auto [rxOut, txOut] = RunFrames(s, zeroMic);
        for (size_t n = 0; n < txOut.size(); ++n)
        {
            const float expect = n >= size_t(c.effective) ? rxOut[n - c.effective] : 0.0f;
            ASSERT_EQ(txOut[n], expect) << "delay " << c.requested << " sample " << n;
        }
        EXPECT_EQ(s.GetSpkDelayLineDepth(), 0);
        EXPECT_EQ(s.GetMicDelayLineDepth(), 0);
    }
}

TEST(FrameDriverTest, ReceiveAheadOfTransmitKeepsQueueing)
{
    C_SBACP s;
    Frame in = MakeFrame(100), out = MakeFrame();
    for (int i = 0; i < 5; ++i) s.ProcessRxFrame(in.data(), out.data());
    EXPECT_EQ(s.GetSpkDelayLineDepth(), 5);
    Frame mic = MakeFrame(), tout = MakeFrame();
    float* mics[1] = {mic.data()};
    s.ProcessTxFrame(mics, tout.data());
    EXPECT_EQ(s.GetSpkDelayLineDepth(), 4);
    EXPECT_EQ(s.GetMicDelayLineDepth(), 0);
}

TEST(FrameDriverTest, RxMuteLeavesOnlyTheDither)
{
    C_SBACP s;
    s.ExecuteCommand("enable 8 0");   // receive processing off: the output is what the driver made of the input
    s.ExecuteCommand("enable 13 1");
    Frame in = MakeFrame(20000), out = MakeFrame();
    float peak = 0;
    bool nonZero = false;
    for (int f = 0; f < 50; ++f)
    {
        std::fill(in.begin(), in.end(), 20000.0f);
        s.ProcessRxFrame(in.data(), out.data());
        for (float v : out)
        {
            peak = std::max(peak, std::abs(v));
            nonZero = nonZero || v != 0.0f;
        }
    }
    EXPECT_TRUE(nonZero);
    EXPECT_LE(peak, 1.2704f);   // 32768 x 166515 / 2^32
}

TEST(FrameDriverTest, DitherFollowsTheLcg)
{
    C_SBACP s;
    s.ExecuteCommand("enable 8 0");   // receive processing off: no high-pass, no lookahead delay
    Frame in = MakeFrame(), out = MakeFrame();
    s.ProcessRxFrame(in.data(), out.data());
    std::int16_t state = 12345;
    for (int n = 0; n < 160; ++n)
    {
        state = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(state) * 31321u + 15467u));
        EXPECT_FLOAT_EQ(out[n], float(double(state) * 166515.0 / 4294967296.0)) << n;
    }
}

// Restart returns every signal state to its start value except the dither, which runs on. So
// the same input after a restart gives exactly what a new engine gives when it starts from the
// same dither state, and the receive output differs from the first run only by filtered dither.
TEST(FrameDriverTest, RestartThenSameInputGivesSameOutput)
{
    const auto in = RandomSignals(60, 7);
    C_SBACP s;
    s.ExecuteCommand("delay 480");
    const auto first = RunFrames(s, in);
    const std::int16_t ditherAtRestart = s.Engine().dither;
    s.Restart();
    EXPECT_EQ(s.Engine().dither, ditherAtRestart);
    EXPECT_EQ(s.GetSpkDelayLineDepth(), 0);
    EXPECT_EQ(s.GetMicDelayLineDepth(), 0);
    EXPECT_EQ(s.GetTestMode(), 0);
    const auto second = RunFrames(s, in);

    C_SBACP same;
    same.ExecuteCommand("delay 480");
    same.Engine().dither = ditherAtRestart;
    const auto again = RunFrames(same, in);
    EXPECT_EQ(again.first, second.first);
    EXPECT_EQ(again.second, second.second);

    // Two dither samples differ by at most 2 x 1.2704; the 80 Hz high-pass, whose impulse response
    // sums to 3.483 in magnitude, can grow that to 8.85. The limiter does not act at this level.
    for (size_t n = 0; n < first.first.size(); ++n) ASSERT_NEAR(first.first[n], second.first[n], 8.85) << n;

    // And a fresh engine gives the first run exactly.
    C_SBACP fresh;
    fresh.ExecuteCommand("delay 480");
    const auto fromFresh = RunFrames(fresh, in);
    EXPECT_EQ(fromFresh.first, first.first);
    EXPECT_EQ(fromFresh.second, first.second);
}

TEST(FrameDriverTest, TransmitPathIsTheBankPair)
{
    // With every block off the transmit output is the microphone through analysis and
    // synthesis: a 1 kHz tone comes out about 1.2 dB lower.
    C_SBACP s;
    s.ExecuteCommand("enable 0x0");
    Signals in;
    for (int f = 0; f < 200; ++f)
    {
        Frame m = MakeFrame();
        for (int n = 0; n < 160; ++n) m[n] = float(10000 * std::sin(2 * M_PI * 1000.0 * (f * 160 + n) / 16000));
        in.mic.push_back(m);
        in.rx.push_back(MakeFrame());
    }
    const auto out = RunFrames(s, in).second;
    double e = 0;
    for (size_t n = out.size() - 16000; n < out.size(); ++n) e += double(out[n]) * out[n];
    const double db = 20 * std::log10(std::sqrt(e / 16000) / (10000 / std::sqrt(2.0)));
    EXPECT_NEAR(db, -1.2, 0.2);
}

TEST(FrameDriverTest, RestartKeepsTheSettings)
{
    C_SBACP s;
    s.ExecuteCommand("enable 7 1");
    s.ExecuteCommand("volume 6");
    s.ExecuteCommand("micgain -3");
    s.ExecuteCommand("bandlimit pots");
    s.ExecuteCommand("delay 800");
    s.ExecuteCommand("test 9");
    s.Restart();
    EXPECT_EQ(s.GetEnable(7), 1);
    EXPECT_NEAR(s.GetVolume_dB(), 6.0f, 1e-4);
    EXPECT_NEAR(s.GetMicGain_dB(), -3.0f, 1e-4);
    EXPECT_EQ(s.GetBandLimitMode(), 1);
    EXPECT_EQ(s.GetAudioDelayMin(), 800);
    EXPECT_EQ(s.Engine().refWrite, 800);
    EXPECT_EQ(s.GetTestMode(), 0);
}

TEST(FrameDriverTest, BandLimitModes)
{
    C_SBACP s;
    const std::pair<const char*, std::pair<int, int>> table[] = {
        {"pots", {1, 70}}, {"7k", {2, 140}}, {"14k", {3, 160}}, {"4k", {4, 80}}, {"full", {0, 160}}, {"Full", {0, 160}}};
    for (auto& [word, expect] : table)
    {
        s.ExecuteCommand(std::string("bandlimit ") + word);
        EXPECT_EQ(s.GetBandLimitMode(), expect.first) << word;
        EXPECT_EQ(s.Engine().tx.numBands, expect.second) << word;
    }
}

TEST(FrameDriverTest, ProbeConsolePeriod)
{
    C_SBACP s;
    s.SetProbeConsolePeriod(1000);
    EXPECT_EQ(s.Engine().consolePeriod, 100);
    s.SetProbeConsolePeriod(5);
    EXPECT_EQ(s.Engine().consolePeriod, 0);
}

namespace
{
    bool Silent(const Frame& f)
    {
        return std::all_of(f.begin(), f.end(), [](float v) { return std::abs(v) < 2.0f; });   // dither only
    }
}

// Test mode 5 from 0 plays the ping at the speaker output (2 frames on, 98 off); back to 0 stops
// it; 5 -> 7 keeps it playing.
TEST(FrameDriverTest, PingTestModeDrivesTheGenerator)
{
    C_SBACP s;
    s.Engine().SetTestMode(5);
    EXPECT_EQ(s.Engine().injection, SbacpEngine::InjectSpk);
    Frame in = MakeFrame(), out = MakeFrame();
    int loud = 0;
    for (int f = 0; f < 200; ++f)
    {
        std::fill(in.begin(), in.end(), 0.0f);
        s.ProcessRxFrame(in.data(), out.data());
        if (!Silent(out)) ++loud;
    }
    EXPECT_EQ(loud, 4);
    s.Engine().SetTestMode(7);
    int loud7 = 0;
    for (int f = 0; f < 100; ++f)
    {
        std::fill(in.begin(), in.end(), 0.0f);
        s.ProcessRxFrame(in.data(), out.data());
        if (!Silent(out)) ++loud7;
    }
    EXPECT_EQ(loud7, 2);
    s.Engine().SetTestMode(0);
    s.Engine().SetTestMode(5);
    s.Engine().SetTestMode(0);
    EXPECT_EQ(s.Engine().injection, 0);
    for (int f = 0; f < 200; ++f)
    {
        std::fill(in.begin(), in.end(), 0.0f);
        s.ProcessRxFrame(in.data(), out.data());
        ASSERT_TRUE(Silent(out));
    }
}

TEST(FrameDriverTest, TxMuteAndTxInjection)
{
    C_SBACP s;
    Frame rx = MakeFrame(), rout = MakeFrame(), mic = MakeFrame(3000), out = MakeFrame();
    float* mics[1] = {mic.data()};
    s.ExecuteCommand("enable 12 1");
    for (int f = 0; f < 10; ++f)
    {
        s.ProcessRxFrame(rx.data(), rout.data());
        s.ProcessTxFrame(mics, out.data());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    }
    s.ExecuteCommand("enable 12 0");
    s.ExecuteCommand("tone tx 0 1000");
    s.ProcessRxFrame(rx.data(), rout.data());
    s.ProcessTxFrame(mics, out.data());
    EXPECT_NEAR(out[3], 32768 * std::sin(4 * 2 * M_PI * 1000 / 16000), 1.0);
}

TEST(FrameDriverTest, MicInjectionReplacesTheSteeredFrame)
{
    C_SBACP s;
    s.ExecuteCommand("test 1");   // output = the steered microphone frame, unprocessed
    s.ExecuteCommand("pulse mic 0 10");
    Frame rx = MakeFrame(), rout = MakeFrame(), mic = MakeFrame(7), out = MakeFrame();
    float* mics[1] = {mic.data()};
    s.ProcessRxFrame(rx.data(), rout.data());
    s.ProcessTxFrame(mics, out.data());
    EXPECT_FLOAT_EQ(out[0], 32768.0f);
    EXPECT_FLOAT_EQ(mic[0], 32768.0f);
}

TEST(FrameDriverTest, ZeroMicrophonesKeepTheLinesAligned)
{
    C_SBACP s;
    s.ExecuteCommand("nmic 0");
    Frame rx = MakeFrame(), rout = MakeFrame(), out = MakeFrame(1);
    for (int f = 0; f < 5; ++f)
    {
        s.ProcessRxFrame(rx.data(), rout.data());
        s.ProcessTxFrame(nullptr, out.data());
    }
    EXPECT_EQ(s.GetSpkDelayLineDepth(), 0);
    EXPECT_EQ(s.GetMicDelayLineDepth(), 0);
}

TEST(FrameDriverTest, PeakMeterHoldsFiveFrames)
{
    C_SBACP s;
    Frame in = MakeFrame(), out = MakeFrame();
    s.ExecuteCommand("test 2");   // receive processing bypassed
    in[10] = 16384;
    s.ProcessRxFrame(in.data(), out.data());
    const float held = s.GetSpkLevel_dB();
    EXPECT_NEAR(held, -6.02f, 0.01f);
    for (int f = 0; f < 5; ++f)
    {
        std::fill(in.begin(), in.end(), 0.0f);
        s.ProcessRxFrame(in.data(), out.data());
        EXPECT_FLOAT_EQ(s.GetSpkLevel_dB(), held) << f;
    }
    std::fill(in.begin(), in.end(), 0.0f);
    s.ProcessRxFrame(in.data(), out.data());
    EXPECT_LT(s.GetSpkLevel_dB(), held - 1.0f);
}

// Two engines in one process do not disturb each other.
TEST(FrameDriverTest, TwoEnginesAreIndependent)
{
    const auto a = RandomSignals(80, 1), b = RandomSignals(80, 2);
    C_SBACP alone;
    alone.ExecuteCommand("delay 320");
    const auto ref = RunFrames(alone, a);

    auto one = std::make_unique<C_SBACP>();
    auto two = std::make_unique<C_SBACP>();
    one->ExecuteCommand("delay 320");
    two->ExecuteCommand("delay 4000");
    two->ExecuteCommand("test 4");
    std::vector<float> rxOut, txOut;
    for (size_t f = 0; f < a.rx.size(); ++f)
    {
        Frame r1 = a.rx[f], o1 = MakeFrame(), m1 = a.mic[f], t1 = MakeFrame();
        Frame r2 = b.rx[f], o2 = MakeFrame(), m2 = b.mic[f], t2 = MakeFrame();
        one->ProcessRxFrame(r1.data(), o1.data());
        two->ProcessRxFrame(r2.data(), o2.data());
        float* mics1[1] = {m1.data()};
        float* mics2[1] = {m2.data()};
        two->ProcessTxFrame(mics2, t2.data());
        one->ProcessTxFrame(mics1, t1.data());
        rxOut.insert(rxOut.end(), o1.begin(), o1.end());
        txOut.insert(txOut.end(), t1.begin(), t1.end());
    }
    EXPECT_EQ(rxOut, ref.first);
    EXPECT_EQ(txOut, ref.second);
}
