/*
 * Runs synthetic noise through the noise canceller in 10 ms frames and judges it by the samples it
 * leaves behind. The tests cover the start and stop states, the two misuses that end the process,
 * and the sound quality on a gated tone. Frames are processed in place, so the input is kept apart
 * wherever it is compared with the output.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "PjsAudioDev/NoiseCancellation.h"
#include "Support/EssDeath.h"
#include "VoiceChainTestUtils.h"

using PjsAudioDev::NoiseCancellation;
using namespace VoiceChainTest;

namespace
{
    std::vector<short> Noise160(unsigned seed)
    {
        const Signal s = WhiteNoise(160, -20.0, seed);
        std::vector<short> v(160);
        for (int i = 0; i < 160; ++i) v[i] = ToShort(s[i]);
        return v;
    }

    // Runs frames until the preprocessor has an estimate of the noise, then one more.
    bool ChangesAFrame(NoiseCancellation& nc)
    {
        // One altered frame out of 50 makes this true, so a false result proves that the whole
        // half second passed untouched.
        bool changed = false;
        for (unsigned k = 0; k < 50; ++k)
        {
            auto v = Noise160(k);
            const auto before = v;
            CvDsp::RawFrame<short> f(v.data(), 160);
            nc.ProcessFrame(f);
            changed = changed || v != before;
        }
        return changed;
    }
}

TEST(NoiseCancellation, WorksOnlyBetweenStartAndStopAndStartsAgain)
{
    NoiseCancellation nc(160, 16000);
    EXPECT_FALSE(ChangesAFrame(nc));
    ASSERT_TRUE(nc.Start());
    EXPECT_TRUE(ChangesAFrame(nc));
    nc.Stop();
    EXPECT_FALSE(ChangesAFrame(nc));
    nc.Stop();   // a second stop does nothing
    ASSERT_TRUE(nc.Start());
    EXPECT_TRUE(ChangesAFrame(nc));
}

TEST(NoiseCancellationDeathTest, WrongFrameLengthAndSecondStartAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            NoiseCancellation nc(160, 16000);
            nc.Start();
            std::vector<short> v(320, 0);
            CvDsp::RawFrame<short> f(v.data(), 320);
            nc.ProcessFrame(f);
        },
        "bad frame size, got 320 expected 160");
    // Stop has to come between two starts, as the restart in the test above does.
    EXPECT_ESS_ASSERT(
        {
            NoiseCancellation nc(160, 16000);
            nc.Start();
            nc.Start();
        },
        "!m_state");
}

// White noise with a 1 kHz tone switched on and off every 300 ms, as loud as the noise while
// it sounds: after a second the gaps are at least 10 dB quieter and the tone keeps its level
// within 3 dB.
TEST(NoiseCancellation, RemovesNoiseAroundAGatedTone)
{
    const unsigned rate = 16000, n = 160;
    const double seconds = 5.0;
    const std::size_t total = static_cast<std::size_t>(rate * seconds);
    const Signal noise = WhiteNoise(total, -30.0, 7);
    // A sine of amplitude A has the power A * A / 2, so this amplitude gives the tone the power of
    // the noise.
    const double toneAmp = std::sqrt(2.0 * Power(noise, 0, total));
    const std::size_t gate = rate * 3 / 10;
    auto toneOn = [&](std::size_t i) { return (i / gate) % 2 == 0; };
    Signal in(total), out(total);
    for (std::size_t i = 0; i < total; ++i)
        in[i] = noise[i] + (toneOn(i) ? toneAmp * std::sin(2.0 * M_PI * 1000.0 * i / rate) : 0.0);

    NoiseCancellation nc(n, rate);
    ASSERT_TRUE(nc.Start());
    std::vector<short> frame(n);
    for (std::size_t at = 0; at + n <= total; at += n)
    {
        for (unsigned i = 0; i < n; ++i) frame[i] = ToShort(in[at + i]);
        CvDsp::RawFrame<short> f(frame.data(), n);
        nc.ProcessFrame(f);
        for (unsigned i = 0; i < n; ++i) out[at + i] = frame[i];
    }

    // Away from the switching edges (50 ms), from the first second on.
    const std::size_t edge = rate / 20;
    double gapIn = 0, gapOut = 0, re = 0, im = 0;
    std::size_t toneSamples = 0;
    // 16000 / 4800 gives 3, so measuring begins with the gap at sample 14400, plus the edge. The
    // last segment is 15; the cut-off rest from sample 76800 is left out.
    for (std::size_t seg = rate / gate; (seg + 1) * gate <= total; ++seg)
        for (std::size_t i = seg * gate + edge; i < (seg + 1) * gate - edge; ++i)
        {
            if (toneOn(i))
            {
                // Correlating with sine and cosine finds the tone whatever phase shift the
                // processing adds, while noise largely averages out. The 3200 samples used per
                // segment are 200 whole periods of the tone, which keeps the two sums independent.
                re += out[i] * std::sin(2.0 * M_PI * 1000.0 * i / rate);
                im += out[i] * std::cos(2.0 * M_PI * 1000.0 * i / rate);
                ++toneSamples;
            }
            else
            {
                gapIn += in[i] * in[i];
                gapOut += out[i] * out[i];
            }
        }
    // Over N samples a sine of amplitude A sums to A * N / 2 against its reference, hence the
    // factor 2.
    const double toneOutAmp = 2.0 * std::hypot(re, im) / static_cast<double>(toneSamples);
    EXPECT_GE(Db(gapIn / gapOut), 10.0);
    EXPECT_LE(std::abs(20.0 * std::log10(toneOutAmp / toneAmp)), 3.0);
}
