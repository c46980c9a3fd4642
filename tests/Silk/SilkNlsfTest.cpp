// NLSF decoding and conversion: the stabiliser's spacings hold for any input, and the
// stable conversion always yields a filter that passes the stability test.

#include "Silk/SilkNlsf.h"
#include "Silk/SilkTables.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Silk;

namespace
{
    struct Codebook
    {
        const char* name;
        const NlsfCodebook* cb;
        int order;
    };

    const Codebook kCodebooks[] = {
        {"Voiced10", &SKP_Silk_NLSF_CB0_10, 10},
        {"Unvoiced10", &SKP_Silk_NLSF_CB1_10, 10},
        {"Voiced16", &SKP_Silk_NLSF_CB0_16, 16},
        {"Unvoiced16", &SKP_Silk_NLSF_CB1_16, 16},
    };

    // `d` holds order + 1 distances: the first from 0, the last up to 32768 (1.0 in Q15), and the
    // others between neighbours.
    void ExpectSpacings(const std::int32_t* nlsf, const std::int32_t* d, int order, const char* what)
    {
        ASSERT_GE(nlsf[0], d[0]) << what;
        for (int i = 1; i < order; ++i)
            ASSERT_GE(nlsf[i] - nlsf[i - 1], d[i]) << what << " at " << i;
        ASSERT_GE(32768 - nlsf[order - 1], d[order]) << what;
    }
}

TEST(SilkNlsfTest, StabiliserKeepsEveryMinimumSpacingForAnyInput)
{
    std::mt19937 rng(5);
    for (const Codebook& c : kCodebooks)
    {
        const std::int32_t* d = c.cb->NDeltaMin_Q15;
        for (int round = 0; round < 3000; ++round)
        {
            // Sized for the larger order; the order 10 codebooks use only the first ten entries.
            std::int32_t nlsf[16];
            // Each kind of input gets 750 of the 3000 rounds per codebook.
            switch (round % 4)
            {
            case 0: // anywhere, also far outside 0 ... 1
                for (int i = 0; i < c.order; ++i)
                    nlsf[i] = static_cast<std::int32_t>(rng() % 200001) - 100000;
                break;
            case 1: // all on one point
                std::fill(nlsf, nlsf + c.order, static_cast<std::int32_t>(rng() % 32768));
                break;
            case 2: // descending
                for (int i = 0; i < c.order; ++i)
                    nlsf[i] = 32767 - i * static_cast<std::int32_t>(rng() % 2000);
                break;
            default: // nearly valid, with small disturbances
                // For order 10 the even grid is about 2979 apart. A shift of up to 500 either way
                // narrows a gap to no less than about 1978, so the order of the values survives.
                for (int i = 0; i < c.order; ++i)
                    nlsf[i] = (i + 1) * 32768 / (c.order + 1) + static_cast<std::int32_t>(rng() % 1001) - 500;
                break;
            }
            NlsfStabilize(nlsf, d, c.order);
            ExpectSpacings(nlsf, d, c.order, c.name);
        }
    }
}

TEST(SilkNlsfTest, EveryCodebookPathDecodesToAStableFilter)
{
    std::mt19937 rng(11);
    for (const Codebook& c : kCodebooks)
    {
        for (int round = 0; round < 500; ++round)
        {
            int ix[10];
            // Each index is drawn within its own stage's vector count, so the path is one that a
            // stream could legally contain.
            for (int s = 0; s < c.cb->nStages; ++s)
                ix[s] = static_cast<int>(rng() % static_cast<unsigned>(c.cb->CBStages[s].nVectors));
            // Makes sure the path through the first vector of every stage is tried, whatever the
            // random draws give.
            if (round == 0)
                std::fill(ix, ix + c.cb->nStages, 0);
            std::int32_t nlsf[16];
            NlsfMsvqDecode(nlsf, *c.cb, ix, c.order);
            ExpectSpacings(nlsf, c.cb->NDeltaMin_Q15, c.order, c.name);

            std::int16_t a[16];
            Nlsf2AStable(a, nlsf, c.order);
            std::int32_t invGain_Q30 = 0;
            // Returns 0 for a stable filter. The check runs on the rounded 16-bit coefficients, so
            // it also covers instability brought in by the conversion's own rounding. The inverse
            // gain is in Q30, so it has to lie above 0 and at most at 1.0.
            ASSERT_EQ(0, LpcInversePredGain(invGain_Q30, a, c.order)) << c.name;
            EXPECT_GT(invGain_Q30, 0);
            EXPECT_LE(invGain_Q30, 1 << 30);
        }
    }
}

TEST(SilkNlsfTest, EvenlySpacedNlsfsGiveANearlyFlatFilter)
{
    // Evenly spaced frequencies are the spectrum of white noise: no prediction gain.
    for (const int order : {10, 16})
    {
        std::int32_t nlsf[16];
        for (int i = 0; i < order; ++i)
            nlsf[i] = (i + 1) * 32768 / (order + 1);
        std::int16_t a[16];
        Nlsf2AStable(a, nlsf, order);
        // The coefficients are in Q12, so 40 is just under 0.01.
        for (int i = 0; i < order; ++i)
            EXPECT_LE(std::abs(a[i]), 40) << "order " << order << " coefficient " << i;
        std::int32_t invGain_Q30 = 0;
        ASSERT_EQ(0, LpcInversePredGain(invGain_Q30, a, order));
        // 2^24 is 1/64 of 2^30, so the inverse gain has to stay above about 0.984.
        EXPECT_GT(invGain_Q30, (1 << 30) - (1 << 24));
    }
}

TEST(SilkNlsfTest, InversePredictionGainFlagsUnstableFilters)
{
    struct Row
    {
        const char* what;
        std::vector<std::int16_t> a_Q12;
        int unstable;
        double invGain; // 1 - k^2 products, when stable
    };
    // Coefficients are in Q12: 2048 is 0.5, and 1 - 0.5^2 gives 0.75. At 4096 the reflection
    // coefficient is 1 and the product falls to 0, which counts as unstable.
    const Row rows[] = {
        {"zero filter", {0, 0}, 0, 1.0},
        {"one pole at 0.5", {2048, 0}, 0, 0.75},
        {"pole on the unit circle", {4096, 0}, 1, 0.0},
        {"pole outside", {0, 4500}, 1, 0.0},
        {"second order, k2 = -0.5", {0, -2048}, 0, 0.75},
    };
    for (const Row& r : rows)
    {
        std::int32_t invGain_Q30 = 0;
        EXPECT_EQ(r.unstable, LpcInversePredGain(invGain_Q30, r.a_Q12.data(), static_cast<int>(r.a_Q12.size())))
            << r.what;
        // The gain is compared only for stable filters; for the others the return value is the
        // whole result.
        if (!r.unstable)
        {
            EXPECT_NEAR(r.invGain, invGain_Q30 / double(1 << 30), 1e-3) << r.what;
        }
    }
}

TEST(SilkNlsfTest, InterpolationWalksFromThePreviousVectorToTheNewOne)
{
    const std::int32_t prev[2] = {1000, 20000};
    const std::int32_t next[2] = {3001, 10000};
    // The factor counts quarters and the fraction is dropped: 1000 + 2001 * 3 / 4 = 2500.75 gives
    // 2500. Factor 4 returns the new vector exactly, here 3001.
    const std::int32_t expected[5][2] = {{1000, 20000}, {1500, 17500}, {2000, 15000}, {2500, 12500}, {3001, 10000}};
    for (int f = 0; f <= 4; ++f)
    {
        std::int32_t out[2];
        NlsfInterpolate(out, prev, next, f, 2);
        EXPECT_EQ(expected[f][0], out[0]) << "factor " << f;
        EXPECT_EQ(expected[f][1], out[1]) << "factor " << f;
    }
}

TEST(SilkNlsfTest, BandwidthExpansionScalesByPowersOfTheChirp)
{
    // The chirp is in Q16, so 32768 is 0.5. Even the first coefficient is scaled once, and
    // coefficient i is multiplied by 0.5^(i + 1).
    std::int16_t a[4] = {4096, 4096, 4096, 4096};
    BwExpander(a, 4, 32768); // 0.5
    EXPECT_EQ(2048, a[0]);
    EXPECT_EQ(1024, a[1]);
    EXPECT_EQ(512, a[2]);
    EXPECT_EQ(256, a[3]);

    // The 32-bit version follows the same rule; 1 << 20 would not fit in the 16-bit one.
    std::int32_t b[3] = {1 << 20, 1 << 20, 1 << 20};
    BwExpander32(b, 3, 32768);
    EXPECT_EQ(1 << 19, b[0]);
    EXPECT_EQ(1 << 18, b[1]);
    EXPECT_EQ(1 << 17, b[2]);
}
