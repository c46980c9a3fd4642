/*
 * Checks the tone generator from its single oscillator up to whole key strings, comparing samples,
 * counts and the assertions that guard wrong calls. A generator is built from a profile, Add
 * queues keys, and NextSample is then pulled as long as SamplesLeft is above zero. With the usual
 * profile a key takes 180 ms of tone and 40 ms of silence, which at 8000 Hz is 1440 + 320 = 1760
 * samples; most counts below follow from that.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CvDsp/BasicFreqGenerator.h"
#include "CvDsp/DtmfGenerator.h"
#include "CvDsp/RawFrame.h"
#include "DtmfSignals.h"
#include "Support/EssDeath.h"

using CvDsp::DtmfGenerator;
using CvDsp::DtmfGeneratorProfile;
using CvDsp::LineFreqGenerator;

namespace
{
    // In order: power in dB, tone and pause in milliseconds, special-grid flag.
    const DtmfGeneratorProfile c_engine{-28, 180, 40, false};

    std::vector<int> Pull(DtmfGenerator& gen, int count)
    {
        std::vector<int> out;
        for (int i = 0; i < count; ++i) out.push_back(gen.NextSample());
        return out;
    }
}

TEST(FreqGenerator, StepAndAmplitudeKeepTheirFixedPointForm)
{
    LineFreqGenerator osc(697, -28, 512);
    // 512 / (8000 / 697) = 44.608: whole part high, fraction * 65536 truncated low.
    EXPECT_EQ(osc.Step(), (44u << 16) | 39845u);
    // Amplitude is a sine's peak, and 20 dB is a factor of ten: 22808.4 * 10^(-28 / 20) = 908.0.
    EXPECT_NEAR(LineFreqGenerator::Amplitude(0), 22808.4f, 0.05f);
    EXPECT_NEAR(LineFreqGenerator::Amplitude(-28), 908.0f, 0.05f);
    EXPECT_NEAR(LineFreqGenerator::Amplitude(-10), 7212.7f, 0.05f);
    // A quarter period in is the peak, truncated toward zero.
    EXPECT_EQ(osc.Table()[0], 0);
    EXPECT_NEAR(osc.Table()[128], LineFreqGenerator::Amplitude(-28), 1.0);
    EXPECT_NEAR(osc.Table()[384], -LineFreqGenerator::Amplitude(-28), 1.0);
}

TEST(FreqGenerator, RefusesFrequencyOrPowerOutsideItsRange)
{
    // Each row is one step outside a limit. The limits themselves, 300 and 3000 Hz, -40 and 10 dB,
    // are accepted, as the two constructions after the loop show by not asserting.
    struct Row { int freq; int power; } const bad[] = {{299, 0}, {3001, 0}, {1000, -41}, {1000, 11}};
    for (const Row& r : bad)
        EXPECT_ESS_ASSERT(LineFreqGenerator(r.freq, r.power, 512), "ValidateParams(freq, power)")
            << r.freq << " Hz " << r.power << " dB";
    LineFreqGenerator(300, -40, 512);
    LineFreqGenerator(3000, 10, 512);
}

TEST(DtmfGenerator, OneKeyIsToneThenSilenceStartingAtZero)
{
    DtmfGenerator gen(c_engine);
    gen.Add("");
    EXPECT_EQ(gen.SamplesLeft(), 0);
    gen.Add("1");
    EXPECT_EQ(gen.SamplesLeft(), 1760);
    const std::vector<int> s = Pull(gen, 1760);
    EXPECT_EQ(s[0], 0);
    int nonZero = 0;
    for (int i = 0; i < 1440; ++i) nonZero += s[static_cast<std::size_t>(i)] != 0;
    // A sum of sines may pass through zero or truncate to it, so up to 39 zero samples in the tone
    // are tolerated. The pause must be exactly zero.
    EXPECT_GT(nonZero, 1400);
    for (int i = 1440; i < 1760; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(gen.SamplesLeft(), 0);
    // Reading past the end is a caller's error, not more silence; check SamplesLeft first.
    EXPECT_ESS_ASSERT(gen.NextSample(), "!m_genList.IsEmpty()");
}

TEST(DtmfGenerator, EachKeyStartsItsOscillatorsAfresh)
{
    DtmfGenerator both(c_engine);
    both.Add("12");
    EXPECT_EQ(both.SamplesLeft(), 3520);
    Pull(both, 1760);
    EXPECT_EQ(both.SamplesLeft(), 1760);
    DtmfGenerator alone(c_engine);
    alone.Add("2");
    // Equal samples show that nothing of key 1's phase carries over into key 2.
    EXPECT_EQ(Pull(both, 1760), Pull(alone, 1760));
    // A key added while another plays queues behind it.
    alone.Add("3");
    EXPECT_EQ(alone.SamplesLeft(), 1760);
}

TEST(DtmfGenerator, SumIsClampedAtFullPower)
{
    // At 10 dB one sine alone would peak at 22808.4 * 10^0.5, about 72126, so the sum is sure to
    // hit both limits.
    DtmfGenerator gen({10, 180, 40, false});
    gen.Add("D");
    int lo = 0, hi = 0;
    for (int s : Pull(gen, 1440))
    {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    EXPECT_EQ(hi, 32256);
    EXPECT_EQ(lo, -32256);
}

TEST(DtmfGenerator, SpecialFlagPicksTheSpecialGrid)
{
    struct Row { bool special; int col; int row; } const rows[] = {{false, 1336, 770}, {true, 2467, 1817}};
    for (const Row& r : rows)
    {
        DtmfGenerator gen({-28, 180, 40, r.special});
        gen.Add("5");
        // Two separate oscillators run in step with the generator. At -28 dB the sum stays within
        // 2 * 908 = 1816, far from the clamp, so plain addition must match.
        LineFreqGenerator col(r.col, -28, 512), row(r.row, -28, 512);
        for (int i = 0; i < 1440; ++i) ASSERT_EQ(gen.NextSample(), col.NextSample() + row.NextSample()) << i;
    }
}

TEST(DtmfGenerator, CallerFaultsAreFatal)
{
    // The profile is checked when the first key is added, not when it is built.
    for (const DtmfGeneratorProfile& p : {DtmfGeneratorProfile{-28, 70, 40, false}, DtmfGeneratorProfile{-28, 180, 25, false},
                                          DtmfGeneratorProfile{11, 180, 40, false}})
    {
        DtmfGenerator gen(p);
        EXPECT_EQ(gen.SamplesLeft(), 0);
        EXPECT_ESS_ASSERT(gen.Add("1"), "prof.IsValid()");
    }
    DtmfGenerator gen(c_engine);
    // The whole string is checked, so one bad character refuses it although 1 and 2 are valid
    // keys.
    EXPECT_ESS_ASSERT(gen.Add("12x"), "std::string::npos == str.find_first_not_of(\"0123456789*#ABCD\")");
    // Too low a power passes the profile's own check and is stopped by the oscillator instead,
    // unlike 11 dB above.
    EXPECT_ESS_ASSERT(DtmfGenerator({-41, 180, 40, false}).Add("1"), "ValidateParams(freq, power)");
}

TEST(RawFrame, RefusesAnEmptyView)
{
    short samples[4] = {1, 2, 3, 4};
    CvDsp::RawFrame<short> frame(samples, 4);
    for (short& s : frame) s = static_cast<short>(s * 2);
    // The frame is a view: doubling through it changes the caller's array, 4 to 8.
    EXPECT_EQ(samples[3], 8);
    EXPECT_ESS_ASSERT(CvDsp::RawFrame<short>(nullptr, 4), "IsValid()");
    EXPECT_ESS_ASSERT(CvDsp::RawFrame<short>(samples, 0), "IsValid()");
}
