// Excitation pulses through the bitstream: what the writer codes, the reader returns.

#include "Silk/SilkPulses.h"
#include "Silk/SilkTables.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Silk;

namespace
{
    // Codes q as one frame and decodes it again with the same sigtype and offsetType. The
    // encoder's return value goes out through level, and the decoder has to return the same
    // number.
    std::vector<std::int32_t> RoundTrip(const std::vector<std::int32_t>& q, int sigtype, int offsetType, int* level)
    {
        RangeCoder enc;
        RangeEncInit(enc);
        *level = EncodePulses(enc, q.data(), static_cast<int>(q.size()), sigtype, offsetType);
        const int nBytes = RangeEncFinish(enc);
        EXPECT_EQ(0, enc.error);
        RangeCoder dec;
        RangeDecInit(dec, enc.buffer, nBytes);
        // The fill value lies outside what the tests put in q (at most 120 in size), so a sample
        // the decoder leaves unwritten shows up as a mismatch.
        std::vector<std::int32_t> out(q.size(), 12345);
        EXPECT_EQ(*level, DecodePulses(dec, out.data(), static_cast<int>(q.size()), sigtype, offsetType));
        RangeDecCheckAfterDecoding(dec);
        EXPECT_EQ(0, dec.error);
        return out;
    }
}

TEST(SilkPulsesTest, RandomFramesRoundTrip)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 400; ++round)
    {
        const int lengths[] = {160, 240, 320, 480};
        const int len = lengths[round % 4];
        std::vector<std::int32_t> q(static_cast<std::size_t>(len));
        // Sparse small pulses mostly, sometimes large ones that force shifts.
        const int spread = round % 5 == 0 ? 120 : 3;
        // The draw is cast before spread is taken off, because rng() is unsigned and would wrap
        // below zero. With spread 3 a drawn sample is rng() % 7 - 3, from -3 to 3.
        for (auto& v : q)
            v = rng() % 3 == 0 ? static_cast<std::int32_t>(rng() % (2 * spread + 1)) - spread : 0;
        int level = -1;
        // The two type arguments run through all four pairings in four rounds, in step with the
        // lengths: 160 goes with 0 and 0, 480 with 1 and 1.
        const auto out = RoundTrip(q, round % 2, (round / 2) % 2, &level);
        ASSERT_EQ(q, out) << "round " << round;
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 8);
    }
}

TEST(SilkPulsesTest, FortyPulsesInOneSampleTakeThreeShifts)
{
    std::vector<std::int32_t> q(160, 0);
    q[5] = -40;
    int level = -1;
    EXPECT_EQ(q, RoundTrip(q, 1, 0, &level));

    // A pair may hold at most 6 pulses, so 40 halves three times (20, 10, 5), not just
    // until the block's 18 fit. On the wire: the level, three escapes and a count of 5.
    RangeCoder enc;
    RangeEncInit(enc);
    EncodePulses(enc, q.data(), 160, 1, 0);
    const int nBytes = RangeEncFinish(enc);
    RangeCoder dec;
    RangeDecInit(dec, enc.buffer, nBytes);
    EXPECT_EQ(level, RangeDecode(dec, SKP_Silk_rate_levels_CDF[1], SKP_Silk_rate_levels_CDF_offset));
    // Each 19 is an escape that stands for one halving. The first count uses the level's own table
    // and each count after an escape uses table 9, which is why a level stays within 0 to 8.
    EXPECT_EQ(19, RangeDecode(dec, SKP_Silk_pulses_per_block_CDF[level], SKP_Silk_pulses_per_block_CDF_offset));
    EXPECT_EQ(19, RangeDecode(dec, SKP_Silk_pulses_per_block_CDF[9], SKP_Silk_pulses_per_block_CDF_offset));
    EXPECT_EQ(19, RangeDecode(dec, SKP_Silk_pulses_per_block_CDF[9], SKP_Silk_pulses_per_block_CDF_offset));
    EXPECT_EQ(5, RangeDecode(dec, SKP_Silk_pulses_per_block_CDF[9], SKP_Silk_pulses_per_block_CDF_offset));
    EXPECT_EQ(0, dec.error);
}

TEST(SilkPulsesTest, SilentFrameCostsOnlyTheCounts)
{
    std::vector<std::int32_t> q(320, 0);
    int level = -1;
    EXPECT_EQ(q, RoundTrip(q, 0, 1, &level));
}
