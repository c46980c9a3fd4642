// Every supported size against a direct DFT, the real and cosine transforms, and
// the edge vectors of the text.

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/Fft.h"
#include "Support/EssDeath.h"
#include "SBACP/SbacpErrors.h"

using namespace SBACP;

namespace
{
    using Cd = std::complex<double>;

    // Direct O(N^2) sum in double precision, used as the reference for the fast transforms. The
    // sign is that of the exponent: -1 gives the forward transform, +1 the inverse. Neither
    // direction is scaled, so callers divide by the length where the transform under test does.
    std::vector<Cd> DirectDft(const std::vector<Complex>& x, int sign)
    {
        const int N = static_cast<int>(x.size());
        std::vector<Cd> out(N);
        for (int q = 0; q < N; ++q)
        {
            Cd acc = 0;
            for (int n = 0; n < N; ++n)
            {
                // The product q * n is reduced modulo N in integers, so the angle stays below one
                // turn and keeps its precision. For N = 1280 and q = n = 1279 the product 1635841
                // reduces to 1. The 64-bit product also rules out overflow.
                const double th = sign * 2.0 * M_PI * (static_cast<long long>(q) * n % N) / N;
                acc += Cd(x[n].re, x[n].im) * Cd(std::cos(th), std::sin(th));
            }
            out[q] = acc;
        }
        return out;
    }

    // The fixed seed makes a failing size repeatable.
    std::vector<Complex> Random(int n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<Complex> v(n);
        for (auto& c : v) c = {d(gen), d(gen)};
        return v;
    }

    // Single-precision tolerance: a few ulps of the largest output per stage of the transform.
    double Tolerance(const std::vector<Cd>& ref)
    {
        double peak = 0;
        for (auto& c : ref) peak = std::max(peak, std::abs(c));
        // The floor of 1.0 keeps a small or all-zero reference from demanding exact equality: the
        // bound never falls below 1e-5.
        return 1e-5 * std::max(peak, 1.0);
    }

    // Largest complex distance between result and reference. The length comes from ref, so got
    // must point to at least that many elements.
    double MaxError(const Complex* got, const std::vector<Cd>& ref)
    {
        double e = 0;
        for (size_t i = 0; i < ref.size(); ++i) e = std::max(e, std::abs(Cd(got[i].re, got[i].im) - ref[i]));
        return e;
    }
}

class FftSizeTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FftSizeTest, ForwardAndInverseMatchDirectDft)
{
    const auto [M, k] = GetParam();
    const int N = M * k;
    C_FFT fft;
    // C_FFT takes the base size M first and the full length second; C_RealFFT and
    // C_CosineTransform take them the other way round.
    fft.Init(M, N);
    ASSERT_EQ(fft.Length(), N);

    const auto x = Random(N, 1000u + N);
    for (int sign : {-1, +1})
    {
        // Each direction starts from a fresh copy, because the transform may overwrite its input
        // and x is still needed for the reference and the comparison below.
        auto in = x;
        std::vector<Complex> out(N);
        if (sign < 0) fft.Forward(out.data(), in.data());
        else fft.Inverse(out.data(), in.data());
        const auto ref = DirectDft(x, sign);
        EXPECT_LE(MaxError(out.data(), ref), Tolerance(ref)) << "M=" << M << " k=" << k << " sign=" << sign;
        // k = 1 leaves the input alone; k > 1 uses it as work space.
        bool same = true;
        for (int i = 0; i < N; ++i) same = same && in[i].re == x[i].re && in[i].im == x[i].im;
        // This fails both ways: if k = 1 touches the input, and if a larger k leaves it unchanged.
        EXPECT_EQ(same, k == 1);
    }

    // Inverse of the forward is N * x.
    auto in = x;
    std::vector<Complex> spec(N), back(N);
    fft.Forward(spec.data(), in.data());
    // For k > 1 this call also overwrites spec, which is not read again.
    fft.Inverse(back.data(), spec.data());
    for (int i = 0; i < N; ++i)
    {
        // The result is N times the input, so the tolerance grows with N as well; it amounts to
        // 1e-4 on the original sample.
        EXPECT_NEAR(back[i].re, N * x[i].re, 1e-4 * N);
        EXPECT_NEAR(back[i].im, N * x[i].im, 1e-4 * N);
    }

    // Impulses: at 0 all ones; at 1 e^(-j 2 pi q / N).
    std::vector<Complex> imp(N, Complex{0, 0}), out(N);
    imp[0] = {1, 0};
    fft.Forward(out.data(), imp.data());
    for (int q = 0; q < N; ++q)
    {
        EXPECT_NEAR(out[q].re, 1.0, 1e-6);
        EXPECT_NEAR(out[q].im, 0.0, 1e-6);
    }
    // The whole buffer is cleared, not just element 0, because the previous Forward may have left
    // work data throughout it.
    std::fill(imp.begin(), imp.end(), Complex{0, 0});
    imp[1] = {1, 0};
    fft.Forward(out.data(), imp.data());
    for (int q = 0; q < N; ++q)
    {
        EXPECT_NEAR(out[q].re, std::cos(2 * M_PI * q / N), 2e-6);
        EXPECT_NEAR(out[q].im, -std::sin(2 * M_PI * q / N), 2e-6);
    }
}

// 24 pairs with lengths from 20 to 1280. Some lengths are reached by several splits, such as 160 =
// 20 x 8 = 40 x 4 = 80 x 2, and each split is tested.
INSTANTIATE_TEST_SUITE_P(AllSizes, FftSizeTest,
                         ::testing::Combine(::testing::Values(20, 40, 60, 80),
                                            ::testing::Values(1, 2, 4, 8, 12, 16)));

TEST(FftTest, UnsupportedSizesRaise)
{
    C_FFT fft;
    EXPECT_THROW(fft.Init(30, 30), FftUnsupportedSize);
    EXPECT_THROW(fft.Init(80, 240), FftUnsupportedSize);   // k = 3
    EXPECT_THROW(fft.Init(80, 100), FftUnsupportedSize);   // not a multiple
    EXPECT_THROW(fft.Init(20, 0), FftUnsupportedSize);
    C_RealFFT real;
    // The length comes first here, so this is M = 50 with k = 2. That k is accepted with other
    // base sizes, so the rejection rests on M.
    EXPECT_THROW(real.Init(100, 50), FftUnsupportedSize);
    C_CosineTransform cosine;
    EXPECT_THROW(cosine.Init(160, 32), FftUnsupportedSize);
    // A plan whose set-up failed is not usable: a transform on it is an assertion, not silence.
    std::vector<Complex> a(80), b(80);
    EXPECT_ESS_FATAL(fft.Forward(b.data(), a.data()), "SBACP FFT used without a supported size");
}

// Going from length 1280 down to 40 on the same object shows that nothing of the larger plan leaks
// into the smaller one.
TEST(FftTest, ReInitRebuildsThePlan)
{
    C_FFT fft;
    fft.Init(80, 1280);
    fft.Init(20, 40);
    const auto x = Random(40, 7);
    auto in = x;
    std::vector<Complex> out(40);
    fft.Forward(out.data(), in.data());
    const auto ref = DirectDft(x, -1);
    EXPECT_LE(MaxError(out.data(), ref), Tolerance(ref));
}

class RealFftTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

// 2N real samples are packed into N complex elements, and the N + 1 distinct bins of their
// spectrum into N elements.
TEST_P(RealFftTest, ForwardAndInverseMatchDirectDft)
{
    const auto [M, k] = GetParam();
    const int N = M * k;
    if (N % 2) GTEST_SKIP();
    C_RealFFT fft;
    fft.Init(N, M);
    std::mt19937 gen(N);
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    std::vector<float> x(2 * N);
    for (auto& v : x) v = d(gen);
    std::vector<Complex> z(N), spec(N);
    // Even-numbered samples go into re, odd-numbered ones into im.
    for (int n = 0; n < N; ++n) z[n] = {x[2 * n], x[2 * n + 1]};
    fft.ForwardReal(spec.data(), z.data());

    std::vector<Complex> xc(2 * N);
    for (int n = 0; n < 2 * N; ++n) xc[n] = {x[n], 0};
    const auto ref = DirectDft(xc, -1);
    const double tol = Tolerance(ref);
    EXPECT_NEAR(spec[0].re, ref[0].real(), tol);
    // Bins 0 and N of a real signal have no imaginary part, so both fit into element 0: bin 0 in
    // re, bin N in im.
    EXPECT_NEAR(spec[0].im, ref[N].real(), tol);
    for (int q = 1; q < N; ++q)
    {
        EXPECT_NEAR(spec[q].re, ref[q].real(), tol) << q;
        EXPECT_NEAR(spec[q].im, ref[q].imag(), tol) << q;
    }

    std::vector<Complex> back(N);
    // Unlike C_FFT, this inverse includes the factor 1 / 2N, so the samples come back at their
    // original level.
    fft.Inverse(back.data(), spec.data());
    for (int n = 0; n < N; ++n)
    {
        EXPECT_NEAR(back[n].re, x[2 * n], 2e-3);
        EXPECT_NEAR(back[n].im, x[2 * n + 1], 2e-3);
    }

    // The inverse of an arbitrary packed spectrum against the direct inverse DFT of its
    // hermitian completion, scaled by 1 / 2N.
    auto packed = Random(N, 77u + N);
    std::vector<Complex> full(2 * N);
    full[0] = {packed[0].re, 0};
    full[N] = {packed[0].im, 0};
    for (int q = 1; q < N; ++q)
    {
        full[q] = packed[q];
        // Bin 2N - q is the conjugate of bin q, which makes the inverse real. With N = 20,
        // packed[3] fills full[3] and, conjugated, full[37].
        full[2 * N - q] = {packed[q].re, -packed[q].im};
    }
    const auto iref = DirectDft(full, +1);
    fft.Inverse(back.data(), packed.data());
    for (int n = 0; n < N; ++n)
    {
        EXPECT_NEAR(back[n].re, iref[2 * n].real() / (2 * N), 1e-5) << n;
        EXPECT_NEAR(back[n].im, iref[2 * n + 1].real() / (2 * N), 1e-5) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllSizes, RealFftTest,
                         ::testing::Combine(::testing::Values(20, 40, 60, 80),
                                            ::testing::Values(1, 2, 4, 8, 12, 16)));

TEST(RealFftTest, EdgeVectors)
{
    C_RealFFT fft;
    fft.Init(160, 80);
    std::vector<Complex> z(160), spec(160), back(160);
    // A constant 1 over 320 samples: element 0 = {320, 0}, all others 0; the inverse gives 1 back.
    std::fill(z.begin(), z.end(), Complex{1, 1});
    fft.ForwardReal(spec.data(), z.data());
    EXPECT_NEAR(spec[0].re, 320, 1e-4);
    EXPECT_NEAR(spec[0].im, 0, 1e-4);
    for (int q = 1; q < 160; ++q)
    {
        EXPECT_NEAR(spec[q].re, 0, 1e-4);
        EXPECT_NEAR(spec[q].im, 0, 1e-4);
    }
    fft.Inverse(back.data(), spec.data());
    for (auto& c : back)
    {
        EXPECT_NEAR(c.re, 1, 1e-6);
        EXPECT_NEAR(c.im, 1, 1e-6);
    }
    // +1, -1, ...: element 0 = {0, 320}.
    std::fill(z.begin(), z.end(), Complex{1, -1});
    // The alternating signal matches bin N exactly, so all 320 samples add up there, and that bin
    // is stored in im of element 0.
    fft.ForwardReal(spec.data(), z.data());
    EXPECT_NEAR(spec[0].re, 0, 1e-4);
    EXPECT_NEAR(spec[0].im, 320, 1e-4);
}

class CosineTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Checks 2N cosine outputs from N real inputs, stored in pairs: even p in re, odd p in im.
TEST_P(CosineTest, MatchesDirectSum)
{
    const auto [M, k] = GetParam();
    const int N = M * k;
    C_CosineTransform ct;
    ct.Init(N, M);
    std::mt19937 gen(N);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(N);
    for (auto& x : v) x = d(gen);
    const std::vector<float> copy = v;
    std::vector<Complex> out(N);
    ct.Transform(out.data(), v.data());
    EXPECT_EQ(v, copy);   // read only
    double peak = 0;
    std::vector<double> ref(2 * N);
    for (int p = 0; p < 2 * N; ++p)
    {
        double acc = v[0];
        // The cosine repeats when i * p grows by 2N, hence the reduction modulo 2N. v[0] counts
        // once and the others twice, as in a DFT of length 2N over the even extension of v with a
        // zero at N.
        for (int i = 1; i < N; ++i) acc += 2.0 * v[i] * std::cos(M_PI * (static_cast<long long>(i) * p % (2 * N)) / N);
        ref[p] = acc;
        peak = std::max(peak, std::abs(acc));
    }
    for (int n = 0; n < N; ++n)
    {
        EXPECT_NEAR(out[n].re, ref[2 * n], 1e-5 * peak) << n;
        EXPECT_NEAR(out[n].im, ref[2 * n + 1], 1e-5 * peak) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(EvenSizes, CosineTest,
                         ::testing::Values(std::make_tuple(80, 2), std::make_tuple(80, 1), std::make_tuple(20, 2),
                                           std::make_tuple(40, 4), std::make_tuple(60, 2), std::make_tuple(80, 16),
                                           std::make_tuple(20, 12), std::make_tuple(60, 8)));

TEST(CosineTest, EdgeVectors)
{
    C_CosineTransform ct;
    ct.Init(160, 80);
    std::vector<float> v(160, 0.0f);
    std::vector<Complex> out(160);
    v[0] = 1;
    ct.Transform(out.data(), v.data());
    for (auto& c : out)
    {
        EXPECT_NEAR(c.re, 1, 1e-6);
        EXPECT_NEAR(c.im, 1, 1e-6);
    }
    // Left at 1, this element would add 1 to every output.
    v[0] = 0;
    v[80] = 1;
    ct.Transform(out.data(), v.data());
    // A single 1 at index 80 of 160 gives 2 cos(pi p / 2), which repeats every four outputs.
    const float expect[4] = {2, 0, -2, 0};
    for (int p = 0; p < 320; ++p)
        EXPECT_NEAR((p % 2 ? out[p / 2].im : out[p / 2].re), expect[p % 4], 1e-5) << p;
}
