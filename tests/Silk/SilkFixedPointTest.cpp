// Fixed-point primitives: the product helpers keep the published truncation exactly (the
// decoder's bit-exactness rests on it), the division and square-root approximations stay
// close to the true values.

#include "Silk/SilkFixedPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Silk;

namespace
{
    // The published definitions, term by term.
    std::int32_t SplitSmulwb(std::int32_t a, std::int32_t b)
    {
        // Only the low half of `b` counts, read as signed: 0x0001FFFF becomes -1.
        const std::int32_t b16 = static_cast<std::int16_t>(b);
        // Both partial products fit in 32 bits, and the shift rounds down. For a = 65537 and b =
        // -1 the parts are -1 and -1, giving -2, the floor of -65537 / 65536.
        return (a >> 16) * b16 + static_cast<std::int32_t>(((a & 0xFFFF) * b16) >> 16);
    }

    std::vector<std::int32_t> Operands()
    {
        std::vector<std::int32_t> v = {0, 1, -1, 2, -2, 32767, -32768, 65535, 65536, -65536, INT32_MAX, INT32_MIN,
            INT32_MAX - 1, INT32_MIN + 1, 0x7FFF0000, static_cast<std::int32_t>(0x8000FFFF)};
        // The fixed seed repeats the same operands on each run, so a failure can be reproduced.
        std::mt19937 rng(8);
        for (int i = 0; i < 2000; ++i)
            v.push_back(static_cast<std::int32_t>(rng()));
        return v;
    }
}

TEST(SilkFixedPointTest, ProductsKeepThePublishedTruncation)
{
    const auto ops = Operands();
    for (std::size_t i = 0; i < ops.size(); ++i)
    {
        const std::int32_t a = ops[i];
        // With 2016 operands no index is paired with itself: that would need 6 * i + 3 to be a
        // multiple of 2016, but it is odd.
        const std::int32_t b = ops[(i * 7 + 3) % ops.size()];
        ASSERT_EQ(SplitSmulwb(a, b), SMULWB(a, b)) << a << " " << b;
        const std::int32_t bt = b >> 16;
        ASSERT_EQ((a >> 16) * bt + static_cast<std::int32_t>(((a & 0xFFFF) * bt) >> 16), SMULWT(a, b)) << a << " " << b;
        // Rounding the high half makes up for the low half being read as signed. For b = 0x18000
        // the low half is -32768 and the rounded high half 2, and 2 * 65536 - 32768 is b again.
        // Sums wrap on overflow.
        ASSERT_EQ(AddWrap(SplitSmulwb(a, b), MulWrap(a, RSHIFT_ROUND(b, 16))), SMULWW(a, b)) << a << " " << b;
        ASSERT_EQ(static_cast<std::int32_t>((static_cast<std::int64_t>(a) * b) >> 32), SMMUL(a, b));
    }
}

TEST(SilkFixedPointTest, RoundingShiftsAndSaturation)
{
    struct Row
    {
        std::int32_t a;
        int shift;
        std::int32_t rounded;
    };
    // Halves round upwards: -5 / 2 = -2.5 gives -2. The INT32_MAX row catches an implementation
    // that adds the rounding term before shifting, which would overflow.
    const Row rows[] = {{5, 1, 3}, {-5, 1, -2}, {6, 2, 2}, {-6, 2, -1}, {(1 << 20) + (1 << 9), 10, 1025},
        {INT32_MAX, 16, 32768}};
    for (const Row& r : rows)
        EXPECT_EQ(r.rounded, RSHIFT_ROUND(r.a, r.shift)) << r.a << " >> " << r.shift;
    EXPECT_EQ(32767, SAT16(40000));
    EXPECT_EQ(-32768, SAT16(-40000));
    EXPECT_EQ(INT32_MAX, ADD_SAT32(INT32_MAX, 1));
    EXPECT_EQ(INT32_MIN, ADD_SAT32(INT32_MIN, -1));
    // The input is first limited to INT32_MAX >> 4 = 0x07FFFFFF, so the result ends in four zero
    // bits and is not INT32_MAX.
    EXPECT_EQ(0x7FFFFFF0, LSHIFT_SAT32(1 << 28, 4)); // limited before the shift
    EXPECT_EQ(INT32_MIN, LSHIFT_SAT32(-(1 << 28) - 1, 4));
    EXPECT_EQ(32, CLZ32(0));
    EXPECT_EQ(0, CLZ32(-1));
}

TEST(SilkFixedPointTest, DivisionAndSquareRootApproximations)
{
    std::mt19937 rng(4);
    for (int i = 0; i < 5000; ++i)
    {
        const std::int32_t b = 1 + static_cast<std::int32_t>(rng() % 0x7FFFFFFF);
        const double inv = std::ldexp(1.0, 32) / b; // the decoder's inverse gain, Q16 of 1 / (b / 2^16)
        // Skips divisors of 1 and 2, whose quotients 2^32 and 2^31 do not fit in a signed 32-bit
        // result.
        if (inv < 2e9)
        {
            ASSERT_NEAR(inv, INVERSE32_varQ(b, 32), std::max(2.0, inv * 1e-4)) << b;
        }
        // Both operands stay within 1 ... 32767, so the largest quotient, 32767 * 65536, still
        // fits in 32 bits.
        const std::int32_t a = 1 + static_cast<std::int32_t>(rng() % 32767);
        const std::int32_t d = 1 + static_cast<std::int32_t>(rng() % 32767);
        ASSERT_NEAR(std::ldexp(static_cast<double>(a) / d, 16), DIV32_varQ(a, d, 16),
            std::max(2.0, std::ldexp(static_cast<double>(a) / d, 16) * 1e-4)) << a << "/" << d;
        const std::int32_t x = static_cast<std::int32_t>(rng() % 0x7FFFFFFF);
        ASSERT_NEAR(std::sqrt(static_cast<double>(x)), SQRT_APPROX(x), std::sqrt(static_cast<double>(x)) * 0.02 + 1)
            << x;
    }
    EXPECT_EQ(0, SQRT_APPROX(0));
    EXPECT_EQ(0, SQRT_APPROX(-5));
}
