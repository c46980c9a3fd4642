/*
 * Changes the rate of 16-bit samples by factors of two and applies recursive pre-filters, one
 * sample at a time. The half-band converters lift samples to Q10 and run them through all-pass
 * sections in two branches, which are sent out alternately when going up and added when going
 * down. The two pre-filters work in Q8 instead. Each function keeps its past in S with its own
 * layout, so the caller must pass the same array from block to block and not share it between
 * stages. 16-bit results are rounded and saturated last, while ResamplerAr2 hands on its Q8 values
 * unrounded.
 */
#include "Silk/SilkResamplerFilters.h"

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkTables.h"

namespace Silk
{
    namespace
    {
        // First-order all-pass section on a Q10 input; coefficients above 0.5 are stored
        // minus one and added back as the input itself.
        inline std::int32_t AllPassLow(std::int32_t& s, std::int32_t in, std::int16_t coef)
        {
            // One product serves both the output and the next state. With a constant input s
            // settles at in, x becomes 0 and the output equals the input.
            const std::int32_t x = SMULWB(SubWrap(in, s), coef);
            const std::int32_t out = AddWrap(s, x);
            s = AddWrap(in, x);
            return out;
        }

        inline std::int32_t AllPassHigh(std::int32_t& s, std::int32_t in, std::int16_t coef)
        {
            const std::int32_t y = SubWrap(in, s);
            // A signed 16-bit Q16 factor stays below 0.5, so y itself is added: a stored -16384
            // weighs y by 1 - 0.25 = 0.75.
            const std::int32_t x = SMLAWB(y, y, coef);
            const std::int32_t out = AddWrap(s, x);
            s = AddWrap(in, x);
            return out;
        }
    }

    // S[0] and S[1] belong to the even phase, S[2] and S[3] to the odd one, S[4] and S[5] to the
    // notch. out must not overlap in, because two writes per input would overtake the reads.
    void ResamplerUp2Hq(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        const std::int16_t* notch = SKP_Silk_resampler_up2_hq_notch;
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = ShlWrap(in[k], 10);

            // Even output: two all-pass sections, then the notch shared with the odd chain.
            std::int32_t a = AllPassLow(S[0], in32, SKP_Silk_resampler_up2_hq_0[0]);
            std::int32_t b = AllPassHigh(S[1], a, SKP_Silk_resampler_up2_hq_0[1]);
            b = SMLAWB(b, S[5], notch[2]);
            b = SMLAWB(b, S[4], notch[1]);
            a = SMLAWB(b, S[4], notch[0]);
            // The odd phase reads this new S[5] and then replaces S[4], so the two phases must
            // stay in this order.
            S[5] = SubWrap(b, S[5]);
            // 256 is half of 1 << 9, for rounding. From Q10, the shifts by 16 and 9 make notch[3]
            // a Q15 gain.
            out[2 * k] = SAT16(SMLAWB(256, a, notch[3]) >> 9);

            // Odd output.
            a = AllPassLow(S[2], in32, SKP_Silk_resampler_up2_hq_1[0]);
            b = AllPassHigh(S[3], a, SKP_Silk_resampler_up2_hq_1[1]);
            b = SMLAWB(b, S[4], notch[2]);
            b = SMLAWB(b, S[5], notch[1]);
            a = SMLAWB(b, S[5], notch[0]);
            S[4] = SubWrap(b, S[4]);
            out[2 * k + 1] = SAT16(SMLAWB(256, a, notch[3]) >> 9);
        }
    }

    void ResamplerUp2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = ShlWrap(in[k], 10);
            out[2 * k] = SAT16(RSHIFT_ROUND(AllPassLow(S[0], in32, SKP_Silk_resampler_up2_lq_0), 10));
            out[2 * k + 1] = SAT16(RSHIFT_ROUND(AllPassHigh(S[1], in32, SKP_Silk_resampler_up2_lq_1), 10));
        }
    }

    void ResamplerUp4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = ShlWrap(in[k], 10);
            const std::int16_t even = SAT16(RSHIFT_ROUND(AllPassLow(S[0], in32, SKP_Silk_resampler_up2_lq_0), 10));
            out[4 * k] = even;
            out[4 * k + 1] = even;
            const std::int16_t odd = SAT16(RSHIFT_ROUND(AllPassHigh(S[1], in32, SKP_Silk_resampler_up2_lq_1), 10));
            out[4 * k + 2] = odd;
            out[4 * k + 3] = odd;
        }
    }

    namespace
    {
        // The two half-band branches of the down-samplers, summed: even branch, then odd.
        inline std::int16_t Down2Pair(std::int32_t* S, std::int32_t even, std::int32_t odd)
        {
            std::int32_t out32 = AllPassHigh(S[0], even, SKP_Silk_resampler_down2_1);
            const std::int32_t x = SMULWB(SubWrap(odd, S[1]), SKP_Silk_resampler_down2_0);
            out32 = AddWrap(AddWrap(out32, S[1]), x);
            S[1] = AddWrap(odd, x);
            // Shifting by 11 rather than 10 halves the sum of the branches: a steady 100 gives 2 *
            // 102400 = 204800, and 204800 >> 11 is 100 again.
            return SAT16(RSHIFT_ROUND(out32, 11));
        }
    }

    void ResamplerDown2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        // An odd last sample is ignored, not kept for the next block.
        for (std::int32_t k = 0; k < len / 2; ++k)
            out[k] = Down2Pair(S, ShlWrap(in[2 * k], 10), ShlWrap(in[2 * k + 1], 10));
    }

    void ResamplerDown4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len / 4; ++k)
        {
            // A shift of 9 turns the sum into a Q10 average: (100 + 200) << 9 is 153600, which is
            // 150 in Q10.
            const std::int32_t even = ShlWrap(std::int32_t{in[4 * k]} + in[4 * k + 1], 9);
            const std::int32_t odd = ShlWrap(std::int32_t{in[4 * k + 2]} + in[4 * k + 3], 9);
            out[k] = Down2Pair(S, even, odd);
        }
    }

    void ResamplerAr2(std::int32_t* S, std::int32_t* outQ8, const std::int16_t* in, const std::int16_t* aQ14,
                      std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            std::int32_t out32 = AddWrap(S[0], ShlWrap(in[k], 8));
            outQ8[k] = out32;
            out32 = ShlWrap(out32, 2);
            // Q10 times Q14, shifted by 16, is Q8 again: with a coefficient of 8192 (0.5), an
            // output of 256 becomes 1024 and feeds back 128. The old S[1] has to be read here
            // before the next line replaces it.
            S[0] = SMLAWB(S[1], out32, aQ14[0]);
            S[1] = SMULWB(out32, aQ14[1]);
        }
    }

    void ResamplerArma4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, const std::int16_t* coef,
                        std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t inQ8 = ShlWrap(in[k], 8);
            // The states are held in Q6, the result of Q8 times Q14 shifted by 16, hence the shift
            // by 2.
            const std::int32_t out1Q8 = AddWrap(inQ8, ShlWrap(S[0], 2));
            const std::int32_t out2Q8 = AddWrap(out1Q8, ShlWrap(S[2], 2));

            // First section: zeros from coef[0], poles from coef[2], coef[3].
            S[0] = SMLAWB(SMLAWB(S[1], inQ8, coef[0]), out1Q8, coef[2]);
            // Second section: zeros from coef[1], poles from coef[4], coef[5].
            S[2] = SMLAWB(SMLAWB(S[3], out1Q8, coef[1]), out2Q8, coef[4]);
            // The input enters with weight one, moved from Q8 to Q6. S[1] and S[3] change only
            // after S[0] and S[2] have used their old values.
            S[1] = SMLAWB(inQ8 >> 2, out1Q8, coef[3]);
            S[3] = SMLAWB(out1Q8 >> 2, out2Q8, coef[5]);

            out[k] = SAT16(SMLAWB(128, out2Q8, coef[6]) >> 8);
        }
    }
}
