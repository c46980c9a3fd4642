// The generated prototype meets every figure of the text at every frame position,
// the banks reconstruct an impulse as stated, and the conditioning and output filters give the
// stated responses.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/BankPrototype.h"
#include "SBACP/FilterBank.h"

using namespace SBACP;

namespace
{
    // The figures of the text as printed, read with half a unit of their last digit.
    constexpr double c_GainLo = 0.96229 - 5e-6, c_GainHi = 0.96493 + 5e-6;
    constexpr double c_Alias160 = 0.0295 + 5e-5, c_Alias800 = 0.0004 + 5e-5, c_Alias1120 = 0.0140 + 5e-5,
                     c_Alias1440 = 0.0047 + 5e-5;
    // Everything that is not one of the five structural delays: rounding noise only.
    constexpr double c_Elsewhere = 2e-6;

    struct Banks
    {
        C_AnalysisBank analysis;
        C_SynthesisBank synthesis;
        explicit Banks(bool filters)
        {
            analysis.Init();
            synthesis.Init();
            analysis.SetConditioning(filters);
            synthesis.SetOutputFilter(filters);
        }
        void Run(const float* in, float* out)
        {
            SubbandSpectrum s;
            analysis.Process(s, in);
            synthesis.Process(out, s);
        }
    };

    std::vector<float> RunSignal(Banks& b, const std::vector<float>& x)
    {
        std::vector<float> y(x.size());
        for (size_t f = 0; f + c_FrameSize <= x.size(); f += c_FrameSize) b.Run(&x[f], &y[f]);
        return y;
    }
}

TEST(BankPrototypeTest, TellingRowsAndShape)
{
    const std::pair<int, float> rows[] = {
        {0, -0.013893f},  {1, -0.014001f},  {159, 0.201847f},  {160, 0.205391f}, {319, 0.860101f},
        {320, 0.862502f}, {362, 0.914552f}, {479, 0.538783f},  {480, 0.533242f}, {639, -0.155144f},
        {640, -0.156549f}, {676, -0.180161f}, {799, -0.045476f}, {800, -0.044229f}, {959, 0.011401f}};
    for (auto [i, v] : rows) EXPECT_FLOAT_EQ(g_BankPrototype[i], v) << i;
    const float* b = g_BankPrototype;
    const float* e = g_BankPrototype + c_BankPrototypeLength;
    EXPECT_EQ(std::max_element(b, e) - b, 362);
    EXPECT_EQ(std::min_element(b, e) - b, 676);
    EXPECT_NEAR(std::accumulate(b, e, 0.0), 223.94, 0.005);
}

// The bilinear figures straight from the table: for every age residue r, the response at delay
// 160 + 320 m is the sum of T[a] T[319 + 320 m - a] over a = r (mod 160).
TEST(BankPrototypeTest, ReconstructionFiguresFromTheTable)
{
    const double bound[5] = {c_Alias160, 0, c_Alias800, c_Alias1120, c_Alias1440};
    double gmin = 10, gmax = 0;
    for (int r = 0; r < 160; ++r)
        for (int m = 0; m < 5; ++m)
        {
            const int s = 319 + 320 * m;
            double v = 0;
            for (int a = r; a < 960; a += 160)
                if (s - a >= 0 && s - a < 960) v += double(g_BankPrototype[a]) * g_BankPrototype[s - a];
            if (m == 1)
            {
                gmin = std::min(gmin, v);
                gmax = std::max(gmax, v);
            }
            else
            {
                EXPECT_LE(std::abs(v), bound[m]) << "residue " << r << " delay " << 160 + 320 * m;
            }
        }
    EXPECT_GE(gmin, c_GainLo);
    EXPECT_LE(gmax, c_GainHi);
}

// Impulses at all 160 frame positions through analysis and synthesis (filters left out).
TEST(FilterBankTest, ImpulseReconstructionAtEveryFramePosition)
{
    double gainMin = 10, gainMax = 0, worst[4] = {0, 0, 0, 0};
    double gainAt0 = 0;
    const int aliasDelay[4] = {160, 800, 1120, 1440};
    const double aliasBound[4] = {c_Alias160, c_Alias800, c_Alias1120, c_Alias1440};
    for (int p = 0; p < 160; ++p)
    {
        Banks banks(false);
        std::vector<float> x(16 * c_FrameSize, 0.0f);
        x[p] = 1.0f;
        const auto y = RunSignal(banks, x);
        const double gain = y[p + 480];
        gainMin = std::min(gainMin, gain);
        gainMax = std::max(gainMax, gain);
        if (p == 0) gainAt0 = gain;
        EXPECT_GE(gain, c_GainLo) << p;
        EXPECT_LE(gain, c_GainHi) << p;
        for (int i = 0; i < 4; ++i)
        {
            const double a = std::abs(y[p + aliasDelay[i]]);
            worst[i] = std::max(worst[i], a);
            EXPECT_LE(a, aliasBound[i]) << "position " << p << " delay " << aliasDelay[i];
        }
        for (size_t n = 0; n < y.size(); ++n)
        {
            const long d = long(n) - p;
            if (d == 160 || d == 480 || d == 800 || d == 1120 || d == 1440) continue;
            ASSERT_LE(std::abs(y[n]), c_Elsewhere) << "position " << p << " delay " << d;
        }
    }
    EXPECT_NEAR(gainAt0, 0.96229, 5e-6);
    RecordProperty("gain_min", std::to_string(gainMin));
    RecordProperty("gain_max", std::to_string(gainMax));
    RecordProperty("alias160", std::to_string(worst[0]));
    RecordProperty("alias800", std::to_string(worst[1]));
    RecordProperty("alias1120", std::to_string(worst[2]));
    RecordProperty("alias1440", std::to_string(worst[3]));
}

namespace
{
    // Steady-state gain in dB of a sine through both banks with their filters.
    double SineGainDb(double freq)
    {
        Banks banks(true);
        const int frames = 300;
        const double amp = 10000;
        std::vector<float> x(frames * c_FrameSize);
        for (size_t n = 0; n < x.size(); ++n) x[n] = float(amp * std::sin(2 * M_PI * freq * n / c_SampleRate));
        const auto y = RunSignal(banks, x);
        // RMS over the last second against the input's RMS.
        double e = 0;
        const size_t from = y.size() - c_SampleRate;
        for (size_t n = from; n < y.size(); ++n) e += double(y[n]) * y[n];
        const double rms = std::sqrt(e / c_SampleRate);
        return 20 * std::log10(rms / (amp / std::sqrt(2.0)));
    }
}

TEST(FilterBankTest, ConditioningAndOutputFilterResponse)
{
    const double g1k = SineGainDb(1000);
    const double g50 = SineGainDb(50);
    RecordProperty("gain_1kHz_dB", std::to_string(g1k));
    RecordProperty("gain_50Hz_dB", std::to_string(g50));
    EXPECT_NEAR(g1k, -1.2, 0.2);
    EXPECT_NEAR(g50, -46.0, 1.5);
    // The rest of the stated curve (cascade -0.9..-1.0 dB plus the bank's -0.32 dB).
    EXPECT_NEAR(SineGainDb(100), -2.7 - 0.32, 0.4);
    EXPECT_NEAR(SineGainDb(300), -0.3 - 0.32, 0.3);
    EXPECT_NEAR(SineGainDb(4000), -1.0 - 0.32, 0.3);
}

TEST(FilterBankTest, OneKilohertzComesOut480SamplesLater)
{
    // Without the filters the bank alone delays by 480 samples: the output matches the input
    // shifted by 480 within the bank's ripple.
    Banks banks(false);
    std::vector<float> x(100 * c_FrameSize);
    for (size_t n = 0; n < x.size(); ++n) x[n] = float(10000 * std::sin(2 * M_PI * 1000.0 * n / c_SampleRate));
    const auto y = RunSignal(banks, x);
    double err = 0, ref = 0;
    for (size_t n = 2000; n < y.size(); ++n)
    {
        const double e = y[n] - 0.9636 * x[n - 480];
        err += e * e;
        ref += double(x[n - 480]) * x[n - 480];
    }
    EXPECT_LT(10 * std::log10(err / ref), -25.0);
}

TEST(FilterBankTest, AnalysisMatchesTheFoldedDft)
{
    C_AnalysisBank a;
    a.Init();
    a.SetConditioning(false);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> x(8 * c_FrameSize);
    for (auto& v : x) v = d(gen);
    SubbandSpectrum s;
    for (int f = 0; f < 8; ++f) a.Process(s, &x[f * c_FrameSize]);
    const float* h = &x[x.size() - 960];
    const float* T = g_BankPrototype;
    std::vector<double> F(320);
    for (int j = 0; j < 320; ++j)
        F[j] = double(T[959 - j]) * h[j] + double(T[639 - j]) * h[j + 320] + double(T[319 - j]) * h[j + 640];
    double sum = 0, alt = 0;
    for (int j = 0; j < 320; ++j)
    {
        sum += F[j];
        alt += (j % 2 ? -F[j] : F[j]);
    }
    EXPECT_NEAR(s.bin[0].re, sum, 0.05);
    EXPECT_NEAR(s.bin[0].im, alt, 0.05);
    for (int k = 1; k < 160; ++k)
    {
        std::complex<double> X = 0;
        for (int n = 0; n < 320; ++n) X += F[n] * std::polar(1.0, -2 * M_PI * k * n / 320);
        EXPECT_NEAR(s.bin[k].re, X.real(), 0.05) << k;
        EXPECT_NEAR(s.bin[k].im, X.imag(), 0.05) << k;
    }
}

TEST(FilterBankTest, SilenceDcAndZeroSpectra)
{
    C_AnalysisBank a;
    a.Init();
    SubbandSpectrum s;
    const std::vector<float> zero(c_FrameSize, 0.0f), dc(c_FrameSize, 1000.0f);
    a.Process(s, zero.data());
    for (auto& c : s.bin) EXPECT_TRUE(c.re == 0 && c.im == 0);

    // DC decays to a zero spectrum (zero of the conditioning filter at DC): without the filter
    // element 0 would hold 1000 x 223.94; what is left is single-precision rounding (-110 dB).
    for (int f = 0; f < 200; ++f) a.Process(s, dc.data());
    float peak = 0;
    for (auto& c : s.bin) peak = std::max({peak, std::abs(c.re), std::abs(c.im)});
    EXPECT_LT(peak, 1.0f);
    a.Reset();
    a.Process(s, zero.data());
    for (auto& c : s.bin) EXPECT_TRUE(c.re == 0 && c.im == 0);

    // Zero spectra into the synthesis: non-zero bank output in that frame and the four
    // following ones at most, exactly zero from the sixth on.
    C_SynthesisBank syn;
    syn.Init();
    syn.SetOutputFilter(false);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> out(c_FrameSize);
    for (int f = 0; f < 6; ++f)
    {
        for (auto& c : s.bin) c = {d(gen), d(gen)};
        syn.Process(out.data(), s);
    }
    for (int f = 0; f < 8; ++f)
    {
        for (auto& c : s.bin) c = {0, 0};
        syn.Process(out.data(), s);
        const bool allZero = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
        if (f >= 5) EXPECT_TRUE(allZero) << f;
        else EXPECT_FALSE(allZero) << f;
    }
}

TEST(FilterBankTest, MicGainScalesTheSpectrum)
{
    C_AnalysisBank a, b;
    a.Init();
    b.Init();
    b.SetGain(std::pow(10.0f, 6.0f / 20.0f));
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> x(c_FrameSize);
    SubbandSpectrum sa, sb;
    for (int f = 0; f < 10; ++f)
    {
        for (auto& v : x) v = d(gen);
        a.Process(sa, x.data());
        b.Process(sb, x.data());
    }
    for (int k = 1; k < 160; ++k)
    {
        EXPECT_NEAR(sb.bin[k].re, 1.9953 * sa.bin[k].re, 1e-3 * (1 + std::abs(sa.bin[k].re)));
        EXPECT_NEAR(sb.bin[k].im, 1.9953 * sa.bin[k].im, 1e-3 * (1 + std::abs(sa.bin[k].im)));
    }
}

TEST(FilterBankTest, SynthesisOverwritesItsInput)
{
    C_SynthesisBank syn;
    syn.Init();
    SubbandSpectrum s;
    for (int k = 0; k < 160; ++k) s.bin[k] = {float(k + 1), float(-k)};
    const SubbandSpectrum copy = s;
    std::vector<float> out(c_FrameSize);
    syn.Process(out.data(), s);
    EXPECT_NE(0, std::memcmp(&s, &copy, sizeof s));
}

TEST(FilterBankTest, BanksShareNoState)
{
    // Two bank pairs interleaved give the same result as one pair alone.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> x(50 * c_FrameSize), noise(50 * c_FrameSize);
    for (auto& v : x) v = d(gen);
    for (auto& v : noise) v = d(gen);
    Banks alone(true);
    const auto ref = RunSignal(alone, x);
    auto one = std::make_unique<Banks>(true);
    auto two = std::make_unique<Banks>(true);
    std::vector<float> y(x.size()), z(x.size());
    for (size_t f = 0; f < x.size(); f += c_FrameSize)
    {
        one->Run(&x[f], &y[f]);
        two->Run(&noise[f], &z[f]);
    }
    EXPECT_EQ(ref, y);
}
