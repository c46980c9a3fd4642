// Gains: the log2 / 2^x approximations and the dequantiser's index steps.

#include "Silk/SilkGain.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Silk;

TEST(SilkGainTest, Log2AndExp2AreExactAtPowersOfTwoAndCloseBetween)
{
    struct Row
    {
        std::int32_t log_Q7;
        std::int32_t lin;
    };
    // Logs are in Q7, 128 steps per doubling, so 7 * 128 stands for 2^7 = 128. Each row is checked
    // in both directions.
    const Row exact[] = {{0, 1}, {128, 2}, {7 * 128, 128}, {16 * 128, 65536}, {30 * 128, 1 << 30}};
    for (const Row& r : exact)
    {
        EXPECT_EQ(r.lin, Log2Lin(r.log_Q7)) << r.log_Q7;
        EXPECT_EQ(r.log_Q7, Lin2Log(r.lin)) << r.lin;
    }
    EXPECT_EQ(0, Log2Lin(-1));
    // 31 * 128 = 3968 would be 2^31, one more than fits, so the result saturates from there on;
    // 3967 is the last input below the limit.
    EXPECT_EQ(INT32_MAX, Log2Lin(31 * 128));
    EXPECT_EQ(INT32_MAX, Log2Lin(100000));
    EXPECT_LT(Log2Lin(3967), INT32_MAX);

    // Between the powers the approximations stay within 1.5 % (log2 within 0.02), apart from
    // whole-number truncation at the smallest values.
    std::int32_t prev = 0;
    // A step of 7 shares no factor with 128, so the walk reaches every fractional position.
    // Comparing with `prev` catches a dip where one power of two passes to the next.
    for (std::int32_t x = 0; x < 3968; x += 7)
    {
        const std::int32_t y = Log2Lin(x);
        EXPECT_NEAR(std::pow(2.0, x / 128.0), y, std::max(1.5, 0.015 * y)) << x;
        EXPECT_GE(y, prev);
        prev = y;
    }
    // Runs 1, 4, 13, 40 and so on up to 581130733; the next value, 1743392200, ends the loop and
    // still fits in 32 bits.
    for (std::int32_t v = 1; v > 0 && v < (1 << 30); v = v * 3 + 1)
        EXPECT_NEAR(std::log2(static_cast<double>(v)) * 128.0, Lin2Log(v), 2.5) << v;
}

TEST(SilkGainTest, DequantisationStepsFromTheLastIndex)
{
    struct Row
    {
        const char* what;
        int conditional;
        int prevIn;
        int indices[4];
        int prevOut;
    };
    // A step index of 4 means no change. In the second row 20 + 0 + 0 + 40 - 4 gives 56.
    const Row rows[] = {
        {"first frame: absolute first index, then steps", 0, 50, {10, 4, 5, 3}, 10},
        {"later frame: every index a step", 1, 20, {4, 4, 44, 0}, 56},
        {"largest drop is 4 per subframe", 1, 30, {0, 0, 0, 0}, 14},
        {"largest rise is 40 per subframe", 1, 0, {44, 4, 4, 4}, 40},
    };
    for (const Row& r : rows)
    {
        int prev = r.prevIn;
        std::int32_t gains[4];
        GainsDequant(gains, r.indices, prev, r.conditional);
        EXPECT_EQ(r.prevOut, prev) << r.what;
        // The index maps to a Q7 log: 56 gives 1512 + 4 + 2176 = 3692. Only the last subframe is
        // compared, as `prev` holds its index.
        EXPECT_EQ(Log2Lin(27 * prev + ((5201 * prev) >> 16) + 2176), gains[3]) << r.what;
    }

    // Index 0 is 6 dB above unity (2.0 in Q16) and 63 steps span 80 dB.
    int prev = 0;
    std::int32_t g0[4];
    const int zero[4] = {0, 4, 4, 4};
    GainsDequant(g0, zero, prev, 0);
    // The offset 2176 is 17 * 128, so index 0 gives 2^17.
    EXPECT_EQ(2 << 16, g0[0]);
    prev = 0;
    std::int32_t g63[4];
    const int top[4] = {63, 4, 4, 4};
    GainsDequant(g63, top, prev, 0);
    EXPECT_NEAR(80.0, 20 * std::log10(double(g63[0]) / g0[0]), 0.5);
}
