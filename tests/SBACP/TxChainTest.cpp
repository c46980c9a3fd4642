// The transmit chain measured from outside the engine: echo reduction, convergence and
// recovery after an echo-path change, the delay estimate, full-chain suppression with comfort
// noise, double talk; and the two detectors on synthetic spectra.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "EchoScenario.h"
#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

using namespace SBACP;
using namespace EchoScenario;

namespace
{
    constexpr const char* c_LinearOnly = "enable 0x803";   // canceller, rescue, delay estimator

    size_t Samples(double seconds) { return size_t(seconds * c_Fs); }

    // Gain of the near end through `out`, against the same near end through bare banks.
    double NearEndGainDb(const std::vector<float>& out, const std::vector<float>& nearOnly, double t0, double t1)
    {
        C_SBACP bare;
        bare.ExecuteCommand("enable 0x0");
        const std::vector<float> silent(nearOnly.size(), 0.0f);
        EchoRoom none(MakeEchoPath(0, 120, 200, 1));
        const Recording ref = Drive(bare, silent, nearOnly, none);
        double a = 0, b = 0;
        for (size_t i = Samples(t0) + c_BankDelay; i < Samples(t1) + c_BankDelay && i < out.size(); ++i)
        {
            a += double(out[i]) * ref.out[i];
            b += double(ref.out[i]) * ref.out[i];
        }
        return 20.0 * std::log10(std::abs(a / b));
    }
}

// Pink far end at -20 dBFS, bulk delay plus a 120 ms tail, near-end noise at -70 dBFS; the
// echo path changes at 10 s.
class LinearEchoTest : public ::testing::TestWithParam<double> {};

TEST_P(LinearEchoTest, ConvergesCancelsAndRecoversFromPathChange)
{
    const double bulkMs = GetParam();
    C_SBACP s;
    s.ExecuteCommand(c_LinearOnly);
    const size_t n = Samples(12);
    const auto far = Pink(n, -20, 1);
    const auto nearEnd = White(n, -70, 2);
    EchoRoom room(MakeEchoPath(bulkMs, 120, 6, 3));
    bool rescued = false;
    const Recording r = Drive(s, far, nearEnd, room, [&](int f) {
        if (f == 999) room.SetPath(MakeEchoPath(bulkMs, 120, 6, 9));
        const auto& e = s.Engine();
        if (f >= 1000 && f < 1200 && (e.tx.rescueFlag[0] || e.tx.chain.ec.divergeFlag)) rescued = true;
    });
    EXPECT_GE(ErleDb(r, 1.5, 2.0), 10.0) << "within 2 s of onset";
    EXPECT_GE(ErleDb(r, 5.0, 10.0), 25.0);
    EXPECT_TRUE(rescued) << "echo-path change not noticed";
    EXPECT_GE(ErleDb(r, 11.5, 12.0), 15.0) << "no recovery within 2 s of the change";
}

INSTANTIATE_TEST_SUITE_P(BulkDelays, LinearEchoTest, ::testing::Values(20.0, 80.0));

class DelayEstimateTest : public ::testing::TestWithParam<double> {};

TEST_P(DelayEstimateTest, FindsBulkDelayWithinOneFrame)
{
    const double bulkMs = GetParam();
    C_SBACP s;
    s.ExecuteCommand(c_LinearOnly);
    const size_t n = Samples(4);
    EchoRoom room(MakeEchoPath(bulkMs, 120, 6, 3));
    Drive(s, Pink(n, -20, 4), White(n, -70, 5), room);
    EXPECT_NEAR(s.GetAudioDelay(), bulkMs * 16, 160) << bulkMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(BulkDelays, DelayEstimateTest, ::testing::Values(0.0, 50.0, 150.0, 300.0));

TEST(DelayEstimateTest, FreezeHoldsTheDelayAndRestartReleasesIt)
{
    C_SBACP s;
    s.ExecuteCommand(c_LinearOnly);
    s.ExecuteCommand("freeze 1");
    const size_t n = Samples(3);
    EchoRoom room(MakeEchoPath(150, 120, 6, 3));
    const auto far = Pink(n, -20, 4), nearEnd = White(n, -70, 5);
    Drive(s, far, nearEnd, room);
    EXPECT_EQ(s.GetAudioDelay(), 0);

    // A restart clears both freeze flags the command set: the estimator runs again.
    s.Restart();
    EXPECT_EQ(s.GetFreeze(), 0);
    EXPECT_EQ(s.Engine().adaptDelay.freeze, 0);
    Drive(s, far, nearEnd, room);
    EXPECT_NEAR(s.GetAudioDelay(), 150 * 16, 160);
}

// The estimator switched off right after it changed the delay: its changed flag must not go
// on clearing the canceller's taps in every later frame.
TEST(DelayEstimateTest, SwitchedOffAfterAChangeLeavesTheFilterAdapting)
{
    C_SBACP s;
    s.ExecuteCommand(c_LinearOnly);
    const size_t n = Samples(8);
    EchoRoom room(MakeEchoPath(50, 120, 6, 3));
    bool switched = false;
    const Recording r = Drive(s, Pink(n, -20, 6), White(n, -70, 7), room, [&](int) {
        if (!switched && s.GetDelayChange())
        {
            s.ExecuteCommand("enable 11 0");
            switched = true;
        }
    });
    ASSERT_TRUE(switched);
    EXPECT_EQ(s.GetDelayChange(), 0);
    EXPECT_EQ(s.Engine().tx.chain.ec.divergeFlag, 0);
    EXPECT_GE(ErleDb(r, 6.0, 8.0), 20.0);
}

// Defaults: far-end speech-like signal only; the residual echo is pushed far below the echo,
// and what goes out is comfort noise near the near-end noise level.
TEST(FullChainTest, FarEndSingleTalkIsSuppressedWithComfortNoise)
{
    C_SBACP s;
    const size_t n = Samples(10);
    EchoRoom room(MakeEchoPath(40, 120, 6, 3));
    int farTalk = 0;
    const Recording r = Drive(s, SpeechLike(n, -20, 1), White(n, -70, 2), room, [&](int f) {
        if (f >= 600) farTalk += s.Engine().tx.talkState == 2;
    });
    const double mic = LevelDbfs(r.mic, 6, 10), out = LevelDbfs(r.out, 6, 10, c_BankDelay);
    EXPECT_LE(out, mic - 40.0);
    EXPECT_GE(out, -70.0 - 25.0) << "no comfort noise";
    EXPECT_GE(farTalk, 350);
}

// A near-end burst in far-end speech: double talk is detected, the near end passes, and the
// canceller does not diverge.
TEST(FullChainTest, DoubleTalkKeepsNearEndAndFilter)
{
    const size_t n = Samples(12);
    const auto far = SpeechLike(n, -20, 1);
    auto nearOnly = std::vector<float>(n, 0.0f);
    const auto talker = SpeechLike(n, -26, 7);
    for (size_t i = Samples(7); i < Samples(8.5); ++i) nearOnly[i] = talker[i];
    auto nearEnd = White(n, -70, 2);
    for (size_t i = 0; i < n; ++i) nearEnd[i] += nearOnly[i];

    C_SBACP s;
    s.ExecuteCommand("enable 3 0");   // noise reduction off
    s.ExecuteCommand("enable 4 0");   // equaliser off: measure the suppression alone
    EchoRoom room(MakeEchoPath(40, 120, 6, 3));
    int doubleTalk = 0;
    const Recording full = Drive(s, far, nearEnd, room, [&](int f) {
        if (f >= 700 && f < 850) doubleTalk += s.Engine().tx.talkState == 3;
    });
    EXPECT_GE(doubleTalk, 75);
    EXPECT_GE(NearEndGainDb(full.out, nearOnly, 7.1, 8.5), -6.0);

    C_SBACP lin;
    lin.ExecuteCommand(c_LinearOnly);
    EchoRoom room2(MakeEchoPath(40, 120, 6, 3));
    const Recording r = Drive(lin, far, nearEnd, room2);
    EXPECT_NEAR(ErleDb(r, 9.5, 11.5), ErleDb(r, 5.0, 7.0), 3.0);
}

// ---- detectors on synthetic spectra

TEST(DualToneDetectorTest, TwoTonesSetTheFlagNoiseDoesNot)
{
    DualToneDetector d;
    d.Construct();
    SubbandSpectrum ref{};
    Byte flag = 0;
    for (int f = 0; f < 10; ++f)
    {
        for (int k = 0; k < c_NumSubbands; ++k) ref.bin[k] = Complex{100.0f * float(1 + (k * 7 + f) % 5), 0};
        ref.bin[14] = Complex{1e6f, 0};   // 700 Hz
        ref.bin[24] = Complex{1e6f, 0};   // 1200 Hz
        flag = d.Process(ref);
    }
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(d.peak1Band, 14);
    EXPECT_EQ(d.peak2Band, 24);

    for (int f = 0; f < 20; ++f)
    {
        for (int k = 0; k < c_NumSubbands; ++k) ref.bin[k] = Complex{1000.0f * float(1 + (k * 3 + f) % 4), 0};
        flag = d.Process(ref);
    }
    EXPECT_EQ(flag, 0);
}

TEST(SpeechDetectorTest, HeldPitchIsSpeechJumpingPitchIsNot)
{
    SpeechDetector d;
    d.Construct();
    float clean[c_NumSubbands] = {};
    // Harmonics every 4 bands (200 Hz): a pitch lag of 80 samples.
    for (int k = 4; k < 80; k += 4) clean[k] = 1e6f;
    Byte speech = 0;
    for (int f = 0; f < 5; ++f) speech = d.Process(clean, 1);
    EXPECT_EQ(speech, 1);
    EXPECT_NEAR(d.pitchPeriod, 80.0f, 1.0f);
    // Without the low-band flag the hangover runs out.
    for (int f = 0; f < 10; ++f) speech = d.Process(clean, 0);
    EXPECT_EQ(speech, 0);
    // A pitch that jumps by more than 2 samples every frame is never speech.
    float other[c_NumSubbands] = {};
    for (int k = 5; k < 80; k += 5) other[k] = 1e6f;
    d.Reset();
    for (int f = 0; f < 10; ++f)
    {
        speech = d.Process(f % 2 ? other : clean, 1);
        EXPECT_EQ(speech, 0) << f;
    }
}
