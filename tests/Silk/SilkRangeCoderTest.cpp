// Range coder: round trips over every table of the stream, carries, the terminator's
// fill bits and the decoder's limits.

#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkTables.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Silk;

namespace
{
    // One decoding table: symbol s owns the range from cdf[s] up to, but not including, cdf[s +
    // 1]. startIx is the index at which the decoder begins its search, so it affects the path to a
    // symbol and not which symbol is found.
    struct Cdf
    {
        std::string name;
        const std::uint16_t* cdf;
        int startIx;
        int symbols;
    };

    // Walks to the closing 65535 and counts the intervals before it: the boundaries 0, 100, 65535
    // give 2. A table without that end value would be read past its end.
    int CountSymbols(const std::uint16_t* cdf)
    {
        int n = 0;
        while (cdf[n + 1] != 65535)
            ++n;
        return n + 1;
    }

    void Add(std::vector<Cdf>& all, std::string name, const std::uint16_t* cdf, int startIx)
    {
        all.push_back({std::move(name), cdf, startIx, CountSymbols(cdf)});
    }

    // Every decoding table of the bitstream with its start index.
    std::vector<Cdf> AllTables()
    {
        std::vector<Cdf> all;
        Add(all, "SamplingRates", SKP_Silk_SamplingRates_CDF, SKP_Silk_SamplingRates_offset);
        Add(all, "TypeOffset", SKP_Silk_type_offset_CDF, SKP_Silk_type_offset_CDF_offset);
        for (int i = 0; i < 4; ++i)
            Add(all, "TypeOffsetJoint" + std::to_string(i), SKP_Silk_type_offset_joint_CDF[i],
                SKP_Silk_type_offset_CDF_offset);
        for (int i = 0; i < 2; ++i)
            Add(all, "Gain" + std::to_string(i), SKP_Silk_gain_CDF[i], SKP_Silk_gain_CDF_offset);
        Add(all, "DeltaGain", SKP_Silk_delta_gain_CDF, SKP_Silk_delta_gain_CDF_offset);
        // Each codebook stage has its own table and start index. Codebooks with equal stage counts
        // produce equal names, which is harmless because a name only labels a failure.
        for (const NlsfCodebook* cb : {&SKP_Silk_NLSF_CB0_10, &SKP_Silk_NLSF_CB1_10, &SKP_Silk_NLSF_CB0_16,
                 &SKP_Silk_NLSF_CB1_16})
            for (int s = 0; s < cb->nStages; ++s)
                Add(all, "NlsfStage" + std::to_string(s) + "of" + std::to_string(cb->nStages), cb->StartPtr[s],
                    cb->MiddleIx[s]);
        Add(all, "NlsfInterp", SKP_Silk_NLSF_interpolation_factor_CDF, SKP_Silk_NLSF_interpolation_factor_offset);
        Add(all, "PitchLagNB", SKP_Silk_pitch_lag_NB_CDF, SKP_Silk_pitch_lag_NB_CDF_offset);
        Add(all, "PitchLagMB", SKP_Silk_pitch_lag_MB_CDF, SKP_Silk_pitch_lag_MB_CDF_offset);
        Add(all, "PitchLagWB", SKP_Silk_pitch_lag_WB_CDF, SKP_Silk_pitch_lag_WB_CDF_offset);
        Add(all, "PitchLagSWB", SKP_Silk_pitch_lag_SWB_CDF, SKP_Silk_pitch_lag_SWB_CDF_offset);
        Add(all, "PitchContourNB", SKP_Silk_pitch_contour_NB_CDF, SKP_Silk_pitch_contour_NB_CDF_offset);
        Add(all, "PitchContour", SKP_Silk_pitch_contour_CDF, SKP_Silk_pitch_contour_CDF_offset);
        Add(all, "LtpPerIndex", SKP_Silk_LTP_per_index_CDF, SKP_Silk_LTP_per_index_CDF_offset);
        for (int i = 0; i < 3; ++i)
            Add(all, "LtpGain" + std::to_string(i), SKP_Silk_LTP_gain_CDF_ptrs[i], SKP_Silk_LTP_gain_CDF_offsets[i]);
        Add(all, "LtpScale", SKP_Silk_LTPscale_CDF, SKP_Silk_LTPscale_offset);
        Add(all, "Seed", SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset);
        for (int i = 0; i < 2; ++i)
            Add(all, "RateLevels" + std::to_string(i), SKP_Silk_rate_levels_CDF[i], SKP_Silk_rate_levels_CDF_offset);
        for (int i = 0; i < N_RATE_LEVELS; ++i)
            Add(all, "PulsesPerBlock" + std::to_string(i), SKP_Silk_pulses_per_block_CDF[i],
                SKP_Silk_pulses_per_block_CDF_offset);
        const std::uint16_t* shell[] = {SKP_Silk_shell_code_table0, SKP_Silk_shell_code_table1,
            SKP_Silk_shell_code_table2, SKP_Silk_shell_code_table3};
        // Each shell table packs one sub-table per pulse count p, found at offsets[p]. The search
        // starts in the middle, at p >> 1: index 2 for p = 5.
        for (int t = 0; t < 4; ++t)
            for (int p = 1; p <= SKP_Silk_max_pulses_table[t]; ++p)
                Add(all, "Shell" + std::to_string(t) + "p" + std::to_string(p),
                    shell[t] + SKP_Silk_shell_code_table_offsets[p], p >> 1);
        Add(all, "Lsb", SKP_Silk_lsb_CDF, 1);
        Add(all, "VadFlag", SKP_Silk_vadflag_CDF, SKP_Silk_vadflag_offset);
        Add(all, "FrameTermination", SKP_Silk_FrameTermination_CDF, SKP_Silk_FrameTermination_offset);
        return all;
    }

    // symbols[i] was coded with tables[i]. The pointers refer to elements of the vector given to
    // EncodeRandom, so that vector must outlive this object and must not be resized meanwhile.
    struct Coded
    {
        std::vector<int> symbols;
        std::vector<const Cdf*> tables;
        std::vector<std::uint8_t> bytes;
    };

    // Symbols drawn with the tables' own probabilities (each with a non-zero width), coded
    // into one stream of at most 1024 bytes.
    Coded EncodeRandom(const std::vector<Cdf>& tables, std::mt19937& rng, int count)
    {
        Coded c;
        RangeCoder enc;
        RangeEncInit(enc);
        for (int i = 0; i < count; ++i)
        {
            const Cdf& t = tables[rng() % tables.size()];
            // u runs from 0 to 65534, below the closing 65535, so the search ends inside the
            // table. A symbol of zero width is skipped: with boundaries 0, 100, 100, 65535, u =
            // 100 fails for symbols 0 and 1 and picks symbol 2.
            const std::uint32_t u = rng() % 65535;
            int s = 0;
            while (!(t.cdf[s] <= u && u < t.cdf[s + 1]))
                ++s;
            RangeEncode(enc, s, t.cdf);
            c.symbols.push_back(s);
            c.tables.push_back(&t);
        }
        const int nBytes = RangeEncFinish(enc);
        EXPECT_EQ(0, enc.error);
        c.bytes.assign(enc.buffer, enc.buffer + nBytes);
        return c;
    }
}

TEST(SilkRangeCoderTest, RandomStreamsOverEveryTableRoundTrip)
{
    const auto tables = AllTables();
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round)
    {
        // Streams of one table each, then mixed streams.
        std::vector<Cdf> pick = round < static_cast<int>(tables.size()) ? std::vector<Cdf>{tables[round]} : tables;
        // pick stays alive for the whole round because the coded stream points into it. With 300
        // symbols of roughly 16 bits at worst, a stream stays near 600 bytes, well inside the
        // 1024-byte buffer.
        const Coded c = EncodeRandom(pick, rng, 1 + static_cast<int>(rng() % 300));
        RangeCoder dec;
        RangeDecInit(dec, c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()));
        for (std::size_t i = 0; i < c.symbols.size(); ++i)
            ASSERT_EQ(c.symbols[i], RangeDecode(dec, c.tables[i]->cdf, c.tables[i]->startIx))
                << c.tables[i]->name << " symbol " << i << " of round " << round;
        int nBytes = 0;
        // The length the decoder works out from its own state must equal what the encoder wrote;
        // the check below depends on the same agreement.
        RangeCoderGetLength(dec, nBytes);
        EXPECT_EQ(static_cast<int>(c.bytes.size()), nBytes);
        RangeDecCheckAfterDecoding(dec);
        EXPECT_EQ(0, dec.error) << "round " << round;
    }
}

TEST(SilkRangeCoderTest, CarryRunsBackThroughBytesOf255)
{
    // Written so far: 12 FF FF, with the base just below its top: the next symbol's low end
    // wraps the base, and the carry turns FF FF into 00 00 and raises the byte before.
    RangeCoder enc;
    RangeEncInit(enc);
    enc.buffer[0] = 0x12;
    enc.buffer[1] = 0xFF;
    enc.buffer[2] = 0xFF;
    enc.bufferIx = 3;
    enc.base_Q32 = 0xFFFFFF00u;
    // The sum 0xFFFFFF00 + 65535 * 49152 passes 2^32 and wraps to 0xBFFF3F00. That overflow is the
    // carry: it runs back from the last byte written, turning each FF into 00, and stops at 12,
    // the first byte that can take it.
    RangeEncode(enc, 3, SKP_Silk_Seed_CDF); // low end 49152 of a full range
    ASSERT_EQ(0, enc.error);
    EXPECT_EQ(0x13, enc.buffer[0]);
    EXPECT_EQ(0x00, enc.buffer[1]);
    EXPECT_EQ(0x00, enc.buffer[2]);
    // Unsigned arithmetic wraps here just as it does in the coder. The symbol leaves a range wide
    // enough that no byte is shifted out, so the base is still the plain sum.
    EXPECT_EQ(0xFFFFFF00u + 65535u * 49152u, enc.base_Q32);
}

TEST(SilkRangeCoderTest, WrapUpFillsTheLastByteWithOnesAndTheCheckNeedsThem)
{
    const std::uint16_t* cdf = SKP_Silk_FrameTermination_CDF;
    std::mt19937 rng(3);
    int partialBytes = 0;
    int wholeBytes = 0;
    for (int round = 0; round < 300; ++round)
    {
        RangeCoder enc;
        RangeEncInit(enc);
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i)
            RangeEncode(enc, static_cast<int>(rng() % 4), cdf);
        int nBytes = 0;
        // Asked before the wrap-up, because the wrap-up changes the coder and its output is
        // compared with this answer.
        const int bits = RangeCoderGetLength(enc, nBytes);
        RangeEncWrapUp(enc);
        ASSERT_EQ(nBytes, enc.bufferIx) << "wrap-up writes exactly the announced length";
        const std::uint8_t last = enc.buffer[nBytes - 1];
        // The low bits that the code leaves free in the last byte must be ones. For 13 bits, 13 &
        // 7 is 5 and 0xFF >> 5 is 0x07: three fill bits.
        const int mask = 0xFF >> (bits & 7);
        if (bits % 8 == 0)
            ++wholeBytes;
        else
        {
            ++partialBytes;
            EXPECT_EQ(mask, last & mask);
        }

        // The check after decoding accepts the stream; with a fill bit cleared it refuses it.
        RangeCoder dec;
        RangeDecInit(dec, enc.buffer, nBytes);
        // The copy needs its own bytes, since dec must keep the intact last byte. Bit 0, cleared
        // below, is a fill bit whenever bits is not a multiple of 8; otherwise it belongs to the
        // code, and no result is demanded of broken.
        RangeCoder broken = dec;
        broken.buffer[nBytes - 1] = static_cast<std::uint8_t>(last & ~1);
        for (RangeCoder* d : {&dec, &broken})
        {
            // The symbols themselves are ignored. They are read only to bring each decoder to the
            // position from which the check judges the end of the payload.
            for (int i = 0; i < n; ++i)
                RangeDecode(*d, cdf, 2);
            RangeDecCheckAfterDecoding(*d);
        }
        EXPECT_EQ(0, dec.error);
        if (bits % 8 != 0)
        {
            EXPECT_EQ(RangeCoderDecoderCheckFailed, broken.error);
        }
    }
    // Guards against a run in which one of the two cases did not occur and its expectations were
    // skipped.
    EXPECT_GT(partialBytes, 0);
    EXPECT_GT(wholeBytes, 0);
}

TEST(SilkRangeCoderTest, DecoderLimits)
{
    // Over 1024 bytes: error -8 before any symbol, and every symbol then reads as 0.
    std::vector<std::uint8_t> big(1025, 0xA5);
    RangeCoder dec;
    RangeDecInit(dec, big.data(), 1025);
    EXPECT_EQ(RangeCoderDecPayloadTooLong, dec.error);
    EXPECT_EQ(0, RangeDecode(dec, SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset));
    EXPECT_EQ(RangeCoderDecPayloadTooLong, dec.error);

    // A code value above the table's end (65535 of the range) lies outside every symbol.
    const std::uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Initialising again clears the earlier error. Five FF bytes load 0xFFFFFFFF as the code
    // value, while the table ends at 65535 * 65535 = 0xFFFE0001, so the value lies above the last
    // symbol.
    RangeDecInit(dec, ones, 5);
    EXPECT_EQ(0, RangeDecode(dec, SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset));
    EXPECT_EQ(RangeCoderCdfOutOfRange, dec.error);

    // Exactly 1024 bytes is fine.
    RangeDecInit(dec, big.data(), 1024);
    EXPECT_EQ(0, dec.error);

    // A 2-byte payload: the missing bytes of the first word read as zero.
    const std::uint8_t two[] = {0xC0, 0x01};
    // Bytes enter the word from the top down, so C0 01 becomes 0xC0010000. Symbol 3 starts at
    // 65535 * 49152 = 0xBFFF4000, just below it.
    RangeDecInit(dec, two, 2);
    EXPECT_EQ(0, dec.error);
    EXPECT_EQ(0xC0010000u, dec.base_Q32);
    EXPECT_EQ(3, RangeDecode(dec, SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset)); // 0xC001 lies in the last quarter

    // Reading on past the payload shifts zeros in and the length check then fails.
    for (int i = 0; i < 40; ++i)
        RangeDecode(dec, SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset);
    int nBytes = 0;
    RangeCoderGetLength(dec, nBytes);
    EXPECT_GT(nBytes, 2);
    RangeDecCheckAfterDecoding(dec);
    EXPECT_EQ(RangeCoderDecoderCheckFailed, dec.error);
}

TEST(SilkRangeCoderTest, EncoderStopsAtTheBufferEnd)
{
    // Uniform 16-bit symbols write two bytes each: the 513th overflows 1024 bytes.
    std::vector<std::uint16_t> cdf(257);
    // 257 boundaries make 256 symbols. The last one would be 65536, which wraps to 0 in 16 bits,
    // so it is held at 65535.
    for (int i = 0; i <= 256; ++i)
        cdf[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::min(65535, i * 256));
    RangeCoder enc;
    RangeEncInit(enc);
    // A symbol here takes 1/256 of the range, about eight bits, so roughly 1024 of them fill the
    // buffer. The bound of 2000 ends the loop even if no error is raised.
    for (int i = 0; i < 2000 && enc.error == 0; ++i)
        RangeEncode(enc, i % 256, cdf.data());
    EXPECT_EQ(RangeCoderWriteBeyondBuffer, enc.error);
    EXPECT_LE(enc.bufferIx, MaxPayloadBytes);
    const std::uint32_t base = enc.base_Q32;
    RangeEncode(enc, 5, cdf.data());
    EXPECT_EQ(base, enc.base_Q32) << "a coder in error does nothing";
}
