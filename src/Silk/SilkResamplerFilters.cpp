#include "Silk/SilkResamplerFilters.h"

#include "Silk/SilkResamplerFixed.h"
#include "Silk/SilkTables.h"

namespace Silk
{
    using namespace ResamplerFixed;

    namespace
    {
        // First-order all-pass section on a Q10 input; coefficients above 0.5 are stored
        // minus one and added back as the input itself.
        inline std::int32_t AllPassLow(std::int32_t& s, std::int32_t in, std::int16_t coef)
        {
            const std::int32_t x = Smulwb(Sub(in, s), coef);
            const std::int32_t out = Add(s, x);
            s = Add(in, x);
            return out;
        }

        inline std::int32_t AllPassHigh(std::int32_t& s, std::int32_t in, std::int16_t coef)
        {
            const std::int32_t y = Sub(in, s);
            const std::int32_t x = Smlawb(y, y, coef);
            const std::int32_t out = Add(s, x);
            s = Add(in, x);
            return out;
        }
    }

    void ResamplerUp2Hq(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        const std::int16_t* notch = SKP_Silk_resampler_up2_hq_notch;
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = Lshift(in[k], 10);

            // Even output: two all-pass sections, then the notch shared with the odd chain.
            std::int32_t a = AllPassLow(S[0], in32, SKP_Silk_resampler_up2_hq_0[0]);
            std::int32_t b = AllPassHigh(S[1], a, SKP_Silk_resampler_up2_hq_0[1]);
            b = Smlawb(b, S[5], notch[2]);
            b = Smlawb(b, S[4], notch[1]);
            a = Smlawb(b, S[4], notch[0]);
            S[5] = Sub(b, S[5]);
            out[2 * k] = Sat16(Smlawb(256, a, notch[3]) >> 9);

            // Odd output.
            a = AllPassLow(S[2], in32, SKP_Silk_resampler_up2_hq_1[0]);
            b = AllPassHigh(S[3], a, SKP_Silk_resampler_up2_hq_1[1]);
            b = Smlawb(b, S[4], notch[2]);
            b = Smlawb(b, S[5], notch[1]);
            a = Smlawb(b, S[5], notch[0]);
            S[4] = Sub(b, S[4]);
            out[2 * k + 1] = Sat16(Smlawb(256, a, notch[3]) >> 9);
        }
    }

    void ResamplerUp2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = Lshift(in[k], 10);
            out[2 * k] = Sat16(RshiftRound(AllPassLow(S[0], in32, SKP_Silk_resampler_up2_lq_0), 10));
            out[2 * k + 1] = Sat16(RshiftRound(AllPassHigh(S[1], in32, SKP_Silk_resampler_up2_lq_1), 10));
        }
    }

    void ResamplerUp4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t in32 = Lshift(in[k], 10);
            const std::int16_t even = Sat16(RshiftRound(AllPassLow(S[0], in32, SKP_Silk_resampler_up2_lq_0), 10));
            out[4 * k] = even;
            out[4 * k + 1] = even;
            const std::int16_t odd = Sat16(RshiftRound(AllPassHigh(S[1], in32, SKP_Silk_resampler_up2_lq_1), 10));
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
            const std::int32_t x = Smulwb(Sub(odd, S[1]), SKP_Silk_resampler_down2_0);
            out32 = Add(Add(out32, S[1]), x);
            S[1] = Add(odd, x);
            return Sat16(RshiftRound(out32, 11));
        }
    }

    void ResamplerDown2(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len / 2; ++k)
            out[k] = Down2Pair(S, Lshift(in[2 * k], 10), Lshift(in[2 * k + 1], 10));
    }

    void ResamplerDown4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t len)
    {
        for (std::int32_t k = 0; k < len / 4; ++k)
        {
            const std::int32_t even = Lshift(std::int32_t{in[4 * k]} + in[4 * k + 1], 9);
            const std::int32_t odd = Lshift(std::int32_t{in[4 * k + 2]} + in[4 * k + 3], 9);
            out[k] = Down2Pair(S, even, odd);
        }
    }

    void ResamplerAr2(std::int32_t* S, std::int32_t* outQ8, const std::int16_t* in, const std::int16_t* aQ14,
                      std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            std::int32_t out32 = Add(S[0], Lshift(in[k], 8));
            outQ8[k] = out32;
            out32 = Lshift(out32, 2);
            S[0] = Smlawb(S[1], out32, aQ14[0]);
            S[1] = Smulwb(out32, aQ14[1]);
        }
    }

    void ResamplerArma4(std::int32_t* S, std::int16_t* out, const std::int16_t* in, const std::int16_t* coef,
                        std::int32_t len)
    {
        for (std::int32_t k = 0; k < len; ++k)
        {
            const std::int32_t inQ8 = Lshift(in[k], 8);
            const std::int32_t out1Q8 = Add(inQ8, Lshift(S[0], 2));
            const std::int32_t out2Q8 = Add(out1Q8, Lshift(S[2], 2));

            // First section: zeros from coef[0], poles from coef[2], coef[3].
            S[0] = Smlawb(Smlawb(S[1], inQ8, coef[0]), out1Q8, coef[2]);
            // Second section: zeros from coef[1], poles from coef[4], coef[5].
            S[2] = Smlawb(Smlawb(S[3], out1Q8, coef[1]), out2Q8, coef[4]);
            S[1] = Smlawb(inQ8 >> 2, out1Q8, coef[3]);
            S[3] = Smlawb(out1Q8 >> 2, out2Q8, coef[5]);

            out[k] = Sat16(Smlawb(128, out2Q8, coef[6]) >> 8);
        }
    }
}
