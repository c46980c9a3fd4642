/*
 * Writes and reads one frame of quantized samples through the range coder. Both directions make
 * the same five passes over the frame: the rate level, every block's pulse count, the shell
 * splits, the low bits and the signs. The stream holds no markers between passes, so a change to
 * the order or to a skip condition on one side must be matched on the other. The encoder first
 * halves a block until its sums fit the split tables, and the number of halvings travels as escape
 * symbols ahead of the block's sum. Errors stay in the RangeCoder for the caller to check.
 */
#include "Silk/SilkPulses.h"

#include "Silk/SilkTables.h"

#include "ESS/Assert.h"

#include <algorithm>

namespace Silk
{
    namespace
    {
        // The split arrays of 16, 8, 4 and 2 entries below are written out for a block of 16, so
        // this cannot change alone.
        constexpr int ShellBlock = SHELL_CODEC_FRAME_LENGTH;
        // Gives 30 blocks of 16 samples, enough for the longest frame the asserts let through.
        constexpr int MaxShellBlocks = 480 / ShellBlock;
        // Far above what 16-bit audio needs; stops a corrupt stream from shifting forever.
        constexpr int MaxLshifts = 20;

        // Splits p pulses between two halves with the split table of the halves' size.
        void DecodeSplit(int& child1, int& child2, RangeCoder& rc, int p, const std::uint16_t* table, int maxP)
        {
            // An empty parent has no symbol in the stream: EncodeSplit skips it too, so reading
            // one here would put the two sides out of step.
            if (p <= 0)
            {
                child1 = 0;
                child2 = 0;
                return;
            }
            if (p > maxP)
            {
                // The tables give impossible splits no probability; guard the table read anyway.
                rc.error = RangeCoderCdfOutOfRange;
                // Empty halves keep the deeper splits from reading symbols or indexing tables with
                // the bad count.
                child1 = 0;
                child2 = 0;
                return;
            }
            // The symbol is the first half's count, from 0 to p, and the rest falls to the second
            // half. The search starts at the even split, which affects its length and not its
            // result: for p = 5 it starts at 2, and a symbol of 3 gives 3 and 2.
            child1 = RangeDecode(rc, table + SKP_Silk_shell_code_table_offsets[p], p >> 1);
            child2 = p - child1;
        }

        // Turns a block's pulse count into 16 magnitudes in four levels of splits: into eights,
        // fours, pairs and single samples. Table 3 serves the first level, table 0 the last.
        void ShellDecode(std::int32_t* pulses0, RangeCoder& rc, int pulses4)
        {
            const auto* t0 = SKP_Silk_shell_code_table0;
            const auto* t1 = SKP_Silk_shell_code_table1;
            const auto* t2 = SKP_Silk_shell_code_table2;
            const auto* t3 = SKP_Silk_shell_code_table3;
            // The same limits that EncodePulses checks, from m0 for a pair up to m3 for the whole
            // block.
            const int m0 = SKP_Silk_max_pulses_table[0];
            const int m1 = SKP_Silk_max_pulses_table[1];
            const int m2 = SKP_Silk_max_pulses_table[2];
            const int m3 = SKP_Silk_max_pulses_table[3];
            int p3[2];
            int p2[4];
            int p1[8];
            int p0[16];
            // Depth first: each first half down to single samples before its second half.
            DecodeSplit(p3[0], p3[1], rc, pulses4, t3, m3);
            for (int a = 0; a < 2; ++a)
            {
                DecodeSplit(p2[2 * a], p2[2 * a + 1], rc, p3[a], t2, m2);
                for (int b = 2 * a; b < 2 * a + 2; ++b)
                {
                    DecodeSplit(p1[2 * b], p1[2 * b + 1], rc, p2[b], t1, m1);
                    for (int c = 2 * b; c < 2 * b + 2; ++c)
                        DecodeSplit(p0[2 * c], p0[2 * c + 1], rc, p1[c], t0, m0);
                }
            }
            std::copy(p0, p0 + 16, pulses0);
        }
    }

    namespace
    {
        // Sums neighbour pairs; false when a sum exceeds the limit of its level.
        bool Combine(int* out, const int* in, int maxPulses, int len)
        {
            // out may be the same array as in: entry k is written after entries 2k and 2k + 1 are
            // read, and later steps read beyond them.
            for (int k = 0; k < len; ++k)
            {
                const int sum = in[2 * k] + in[2 * k + 1];
                // A failed call leaves out partly filled; EncodePulses then adds up again from the
                // block itself.
                if (sum > maxPulses)
                    return false;
                out[k] = sum;
            }
            return true;
        }

        void EncodeSplit(RangeCoder& rc, int child1, int p, const std::uint16_t* table)
        {
            // child1 alone is coded, since the decoder gets the other half as p - child1.
            if (p > 0)
                RangeEncode(rc, child1, table + SKP_Silk_shell_code_table_offsets[p]);
        }

        // Expects a block already halved until its sums fit, because the sums index the offset
        // table without a check here.
        void ShellEncode(RangeCoder& rc, const int* p0)
        {
            int p1[8];
            int p2[4];
            int p3[2];
            for (int k = 0; k < 8; ++k)
                p1[k] = p0[2 * k] + p0[2 * k + 1];
            for (int k = 0; k < 4; ++k)
                p2[k] = p1[2 * k] + p1[2 * k + 1];
            for (int k = 0; k < 2; ++k)
                p3[k] = p2[2 * k] + p2[2 * k + 1];
            // The decoder's order: depth first, first halves before second halves.
            EncodeSplit(rc, p3[0], p3[0] + p3[1], SKP_Silk_shell_code_table3);
            for (int a = 0; a < 2; ++a)
            {
                EncodeSplit(rc, p2[2 * a], p3[a], SKP_Silk_shell_code_table2);
                for (int b = 2 * a; b < 2 * a + 2; ++b)
                {
                    EncodeSplit(rc, p1[2 * b], p2[b], SKP_Silk_shell_code_table1);
                    for (int c = 2 * b; c < 2 * b + 2; ++c)
                        EncodeSplit(rc, p0[2 * c], p1[c], SKP_Silk_shell_code_table0);
                }
            }
        }
    }

    // Halves a copy of the magnitudes, while q keeps the full values for the low-bit and sign
    // passes. With two halvings a sample of -13 enters the shell code as 3, sends the low bits 0
    // and 1, and then its sign.
    int EncodePulses(RangeCoder& rc, const std::int32_t* q, int frameLength, int sigtype, int quantOffsetType)
    {
        ESS_ASSERT(frameLength > 0 && frameLength <= 480 && frameLength % ShellBlock == 0);
        ESS_ASSERT((sigtype == 0 || sigtype == 1) && (quantOffsetType == 0 || quantOffsetType == 1));
        const int iter = frameLength / ShellBlock;
        int absPulses[480];
        int sumPulses[MaxShellBlocks];
        int nRshifts[MaxShellBlocks];
        for (int i = 0; i < frameLength; ++i)
            absPulses[i] = q[i] < 0 ? -q[i] : q[i];

        // Halve a block until every pair, four, eight and the whole block fit their limits.
        for (int i = 0; i < iter; ++i)
        {
            int* block = &absPulses[i * ShellBlock];
            nRshifts[i] = 0;
            for (;;)
            {
                // The sums are built anew after each halving, because every sample rounds down by
                // itself: 1 and 1 become 0 and 0, not a sum of 1.
                int comb[8];
                bool fits = Combine(comb, block, SKP_Silk_max_pulses_table[0], 8) &&
                            Combine(comb, comb, SKP_Silk_max_pulses_table[1], 4) &&
                            Combine(comb, comb, SKP_Silk_max_pulses_table[2], 2);
                if (fits)
                {
                    sumPulses[i] = comb[0] + comb[1];
                    fits = sumPulses[i] <= SKP_Silk_max_pulses_table[3];
                }
                if (fits)
                    break;
                ++nRshifts[i];
                for (int k = 0; k < ShellBlock; ++k)
                    block[k] >>= 1;
            }
        }

        // The rate level whose tables code the block counts in the fewest bits (ties: the lower).
        int rateLevel = 0;
        std::int32_t minBits_Q6 = INT32_MAX;
        // The last level is no candidate: its table codes the counts that follow an escape.
        for (int k = 0; k < N_RATE_LEVELS - 1; ++k)
        {
            const std::int16_t* nBits = SKP_Silk_pulses_per_block_BITS_Q6[k];
            // A halved block counts as one escape symbol here. Its further escapes, its sum and
            // its low bits use tables that do not depend on k, so they cannot change the choice.
            std::int32_t bits_Q6 = SKP_Silk_rate_levels_BITS_Q6[sigtype][k];
            for (int i = 0; i < iter; ++i)
                bits_Q6 += nRshifts[i] > 0 ? nBits[MAX_PULSES + 1] : nBits[sumPulses[i]];
            if (bits_Q6 < minBits_Q6)
            {
                minBits_Q6 = bits_Q6;
                rateLevel = k;
            }
        }
        RangeEncode(rc, rateLevel, SKP_Silk_rate_levels_CDF[sigtype]);

        const std::uint16_t* escapeCdf = SKP_Silk_pulses_per_block_CDF[N_RATE_LEVELS - 1];
        for (int i = 0; i < iter; ++i)
        {
            if (nRshifts[i] == 0)
            {
                RangeEncode(rc, sumPulses[i], SKP_Silk_pulses_per_block_CDF[rateLevel]);
                continue;
            }
            // Three halvings give one escape from the rate level's table, two from the escape
            // table, and then the sum.
            RangeEncode(rc, MAX_PULSES + 1, SKP_Silk_pulses_per_block_CDF[rateLevel]);
            for (int k = 0; k < nRshifts[i] - 1; ++k)
                RangeEncode(rc, MAX_PULSES + 1, escapeCdf);
            RangeEncode(rc, sumPulses[i], escapeCdf);
        }

        // A block with a zero sum writes no splits; the decoder fills it with zeros from the count
        // alone.
        for (int i = 0; i < iter; ++i)
            if (sumPulses[i] > 0)
                ShellEncode(rc, &absPulses[i * ShellBlock]);

        // The bits that the halving removed, most significant first.
        for (int i = 0; i < iter; ++i)
        {
            if (nRshifts[i] == 0)
                continue;
            for (int k = 0; k < ShellBlock; ++k)
            {
                // Read from q, as absPulses has lost these bits by now.
                const std::int32_t v = q[i * ShellBlock + k];
                const std::int32_t absQ = v < 0 ? -v : v;
                for (int j = nRshifts[i] - 1; j >= 0; --j)
                    RangeEncode(rc, (absQ >> j) & 1, SKP_Silk_lsb_CDF);
            }
        }

        // Symbol 0 is negative, 1 positive. The sign table is indexed as four groups of
        // N_RATE_LEVELS - 1 entries, one group for each pair of type and offset: type 1 with
        // offset 0 uses group 2.
        const std::uint16_t cdf[3] = {0,
            SKP_Silk_sign_CDF[(N_RATE_LEVELS - 1) * ((sigtype << 1) + quantOffsetType) + rateLevel], 65535};
        // Signs come last because the decoder knows which samples are nonzero only after the low
        // bits; a zero has no sign symbol.
        for (int i = 0; i < frameLength; ++i)
            if (q[i] != 0)
                RangeEncode(rc, q[i] > 0 ? 1 : 0, cdf);
        return rateLevel;
    }

    // Undoes EncodePulses pass by pass, holding magnitudes in q until the signs are applied. After
    // a coder error the remaining symbols read as 0 and the call still returns, so q counts only
    // if rc.error is clear.
    int DecodePulses(RangeCoder& rc, std::int32_t* q, int frameLength, int sigtype, int quantOffsetType)
    {
        ESS_ASSERT(frameLength > 0 && frameLength <= 480 && frameLength % ShellBlock == 0);
        ESS_ASSERT((sigtype == 0 || sigtype == 1) && (quantOffsetType == 0 || quantOffsetType == 1));
        const int rateLevel = RangeDecode(rc, SKP_Silk_rate_levels_CDF[sigtype], SKP_Silk_rate_levels_CDF_offset);
        const int iter = frameLength / ShellBlock;
        int sumPulses[MaxShellBlocks];
        int nLshifts[MaxShellBlocks];

        for (int i = 0; i < iter; ++i)
        {
            nLshifts[i] = 0;
            sumPulses[i] = RangeDecode(rc, SKP_Silk_pulses_per_block_CDF[rateLevel], SKP_Silk_pulses_per_block_CDF_offset);
            // One escape stands for one halving and moves the reading to the escape table. A coder
            // error ends the loop too, since the symbol then reads as 0.
            while (sumPulses[i] == MAX_PULSES + 1)
            {
                // Twenty shifts are accepted; the twenty-first escape is refused.
                if (++nLshifts[i] > MaxLshifts)
                {
                    rc.error = RangeCoderCdfOutOfRange;
                    sumPulses[i] = 0;
                    break;
                }
                sumPulses[i] = RangeDecode(rc, SKP_Silk_pulses_per_block_CDF[N_RATE_LEVELS - 1],
                    SKP_Silk_pulses_per_block_CDF_offset);
            }
        }

        for (int i = 0; i < iter; ++i)
        {
            if (sumPulses[i] > 0)
                ShellDecode(&q[i * ShellBlock], rc, sumPulses[i]);
            else
                std::fill(&q[i * ShellBlock], &q[(i + 1) * ShellBlock], 0);
        }

        for (int i = 0; i < iter; ++i)
        {
            if (nLshifts[i] <= 0)
                continue;
            std::int32_t* p = &q[i * ShellBlock];
            for (int k = 0; k < ShellBlock; ++k)
            {
                // Rebuilds the magnitude from its top bits down: 3 followed by the bits 0 and 1
                // becomes 6 and then 13.
                std::int32_t absQ = p[k];
                for (int j = 0; j < nLshifts[i]; ++j)
                    absQ = (absQ << 1) + RangeDecode(rc, SKP_Silk_lsb_CDF, 1);
                p[k] = absQ;
            }
        }

        // Signs, with the probability of the frame's type, offset and rate level.
        const std::uint16_t cdf[3] = {0,
            SKP_Silk_sign_CDF[(N_RATE_LEVELS - 1) * ((sigtype << 1) + quantOffsetType) + rateLevel], 65535};
        // The sign symbol maps 0 to -1 and 1 to +1.
        for (int i = 0; i < frameLength; ++i)
            if (q[i] > 0)
                q[i] *= 2 * RangeDecode(rc, cdf, 1) - 1;
        return rateLevel;
    }
}
