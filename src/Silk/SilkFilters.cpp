/*
 * Provides fixed-point routines for 16-bit samples: an energy measurement that picks its own
 * scaling, and three filters. Each filter keeps its memory in the caller's S array, so a signal
 * can be processed in successive blocks if the same S is passed on in order. Filter outputs are
 * rounded and saturated to 16 bits, while the state keeps more precision.
 */
#include "Silk/SilkFilters.h"

#include "Silk/SilkFixedPoint.h"

namespace Silk
{
    void SumSqrShift(std::int32_t& energy, int& shift, const std::int16_t* x, int len)
    {
        // Pairs of samples at a time: the moment of rescaling must match the published codec.
        std::int32_t nrg = 0;
        int shft = 0;
        int i = 0;
        const int lenm1 = len - 1;
        for (; i < lenm1; i += 2)
        {
            nrg = SMLABB(nrg, x[i], x[i]);
            nrg = SMLABB(nrg, x[i + 1], x[i + 1]);
            // Two squares add at most 2^31 to a non-negative sum, so the total stays below 2^32. A
            // negative value therefore marks overflow, and reading it as unsigned before the shift
            // recovers the exact sum.
            if (nrg < 0)
            {
                nrg = static_cast<std::int32_t>(static_cast<std::uint32_t>(nrg) >> 2);
                shft = 2;
                // The break skips the loop's own step, and this pair is already in the sum.
                i += 2;
                break;
            }
        }
        for (; i < lenm1; i += 2)
        {
            std::uint32_t tmp = static_cast<std::uint32_t>(SMULBB(x[i], x[i]));
            tmp = static_cast<std::uint32_t>(SMLABB(static_cast<std::int32_t>(tmp), x[i + 1], x[i + 1]));
            nrg = static_cast<std::int32_t>(static_cast<std::uint32_t>(nrg) + (tmp >> shft));
            if (nrg < 0)
            {
                nrg = static_cast<std::int32_t>(static_cast<std::uint32_t>(nrg) >> 2);
                shft += 2;
            }
        }
        // Only an odd length gets here: with 5 samples the pairs start at 0 and 2, and index 4
        // remains.
        if (i == lenm1)
        {
            const std::uint32_t tmp = static_cast<std::uint32_t>(SMULBB(x[i], x[i]));
            nrg = static_cast<std::int32_t>(static_cast<std::uint32_t>(nrg) + (tmp >> shft));
        }
        if (static_cast<std::uint32_t>(nrg) & 0xC0000000u)
        {
            nrg = static_cast<std::int32_t>(static_cast<std::uint32_t>(nrg) >> 2);
            shft += 2;
        }
        shift = shft;
        energy = nrg;
    }

    void MaPrediction(const std::int16_t* in, const std::int16_t* B, std::int32_t* S, std::int16_t* out, int len,
        int order)
    {
        for (int k = 0; k < len; ++k)
        {
            const std::int32_t in16 = in[k];
            const std::int32_t out32 = RSHIFT_ROUND(SubWrap(in16 << 12, S[0]), 12);
            // S[0] becomes the prediction for the next input. Each entry takes over its
            // neighbour's partial sum, so the loop must go upwards.
            for (int d = 0; d < order - 1; ++d)
                S[d] = SMLABB(S[d + 1], in16, B[d]);
            S[order - 1] = SMULBB(in16, B[order - 1]);
            out[k] = SAT16(out32);
        }
    }

    void LpcSynthesisFilter(const std::int16_t* in, const std::int16_t* A_Q12, std::int32_t Gain_Q26,
        std::int32_t* S, std::int16_t* out, int len, int order)
    {
        for (int k = 0; k < len; ++k)
        {
            std::int32_t pred_Q10 = 0;
            for (int j = 0; j < order; ++j)
                pred_Q10 = SMLAWB(pred_Q10, S[order - 1 - j], A_Q12[j]);
            for (int j = 0; j < order - 1; ++j)
                S[j] = S[j + 1];
            const std::int32_t out32_Q10 = ADD_SAT32(pred_Q10, SMULWB(Gain_Q26, in[k]));
            out[k] = SAT16(RSHIFT_ROUND(out32_Q10, 10));
            // The state is taken before rounding and the 16-bit clip, so clipping in out does not
            // feed back into the prediction.
            S[order - 1] = LSHIFT_SAT32(out32_Q10, 4);
        }
    }

    void Biquad(const std::int16_t* in, const std::int16_t* B, const std::int16_t* A, std::int32_t* S,
        std::int16_t* out, int len)
    {
        std::int32_t S0 = S[0];
        std::int32_t S1 = S[1];
        const std::int32_t A0neg = -A[0];
        const std::int32_t A1neg = -A[1];
        for (int k = 0; k < len; ++k)
        {
            const std::int32_t in16 = in[k];
            const std::int32_t out32 = SMLABB(S0, in16, B[0]);
            // This needs the old S1, which is replaced below. SMULWB drops 16 bits, so the shift
            // by 3 brings the Q13 products back to Q13.
            S0 = SMLABB(S1, in16, B[1]);
            S0 = AddWrap(S0, ShlWrap(SMULWB(out32, A0neg), 3));
            S1 = ShlWrap(SMULWB(out32, A1neg), 3);
            S1 = SMLABB(S1, in16, B[2]);
            out[k] = SAT16(RSHIFT_ROUND(out32, 13) + 1);
        }
        S[0] = S0;
        S[1] = S1;
    }
}
