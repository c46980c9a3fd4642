/*
 * Rebuilds line spectral frequencies from codebook indices and converts them to LPC coefficients
 * that pass a stability test. NlsfMsvqDecode sums the stage vectors and lets NlsfStabilize restore
 * order and spacing, which the conversion relies on. Nlsf2A forms the filter from two half-order
 * polynomials, and Nlsf2AStable repeats a test with LpcInversePredGain and a shrink with
 * BwExpander until the filter passes. Apart from the codebook and cosine tables, no state is kept
 * between calls.
 */
#include "Silk/SilkNlsf.h"

#include "Silk/SilkFixedPoint.h"

#include "ESS/Assert.h"

#include <algorithm>

namespace Silk
{
    namespace
    {
        constexpr int MaxOrder = MAX_LPC_ORDER;
        constexpr int MaxStabilizeLoops = 20;
        constexpr int MaxLpcStabilizeIterations = 20;
        constexpr int QA = 16;
        constexpr std::int32_t ALimit = 65520; // 0.99975 in Q16: largest allowed reflection coefficient

        // One of the two half-order polynomials from every second cosine (Q20).
        void FindPoly(std::int32_t* out, const std::int32_t* cLsf, int dd)
        {
            out[0] = 1 << 20;
            out[1] = -cLsf[0];
            for (int k = 1; k < dd; ++k)
            {
                const std::int64_t ftmp = cLsf[2 * k];
                out[k + 1] = SubWrap(ShlWrap(out[k - 1], 1), static_cast<std::int32_t>(RSHIFT_ROUND64(ftmp * out[k], 20)));
                // Runs downwards so that out[n - 1] and out[n - 2] still belong to the previous
                // product.
                for (int n = k; n > 1; --n)
                    out[n] = AddWrap(out[n], SubWrap(out[n - 2], static_cast<std::int32_t>(RSHIFT_ROUND64(ftmp * out[n - 1], 20))));
                out[1] = SubWrap(out[1], static_cast<std::int32_t>(ftmp));
            }
        }
    }

    void NlsfMsvqDecode(std::int32_t* nlsf_Q15, const NlsfCodebook& cb, const int* indices, int lpcOrder)
    {
        ESS_ASSERT(lpcOrder == 10 || lpcOrder == 16);
        for (int s = 0; s < cb.nStages; ++s)
            ESS_ASSERT(indices[s] >= 0 && indices[s] < cb.CBStages[s].nVectors);
        const std::int16_t* first = cb.CBStages[0].CB_NLSF_Q15 + indices[0] * lpcOrder;
        for (int i = 0; i < lpcOrder; ++i)
            nlsf_Q15[i] = first[i];
        // Later stages are corrections added to the first vector. Their sum may be out of order or
        // too tightly spaced, so the stabiliser has to come last.
        for (int s = 1; s < cb.nStages; ++s)
        {
            const std::int16_t* v = cb.CBStages[s].CB_NLSF_Q15 + indices[s] * lpcOrder;
            for (int i = 0; i < lpcOrder; ++i)
                nlsf_Q15[i] += v[i];
        }
        NlsfStabilize(nlsf_Q15, cb.NDeltaMin_Q15, lpcOrder);
    }

    // Enforces the minimum spacings in place. d holds L + 1 entries: d[0] against the lower end,
    // d[L] against 1 << 15, the rest between neighbours. Each loop repairs only the worst
    // violation, since a repair can create a new one beside it; input that already fits returns
    // unchanged.
    void NlsfStabilize(std::int32_t* nlsf, const std::int32_t* d, int L)
    {
        int loops = 0;
        for (; loops < MaxStabilizeLoops; ++loops)
        {
            // The smallest margin and where it is (0: against 0, L: against 1).
            std::int32_t minDiff = nlsf[0] - d[0];
            int I = 0;
            for (int i = 1; i <= L - 1; ++i)
            {
                const std::int32_t diff = nlsf[i] - (nlsf[i - 1] + d[i]);
                if (diff < minDiff)
                {
                    minDiff = diff;
                    I = i;
                }
            }
            const std::int32_t lastDiff = (1 << 15) - (nlsf[L - 1] + d[L]);
            if (lastDiff < minDiff)
            {
                minDiff = lastDiff;
                I = L;
            }
            if (minDiff >= 0)
                return;

            if (I == 0)
                nlsf[0] = d[0];
            else if (I == L)
                nlsf[L - 1] = (1 << 15) - d[L];
            else
            {
                // Move the pair apart around its centre, leaving room for all other spacings.
                std::int32_t minCenter = 0;
                for (int k = 0; k < I; ++k)
                    minCenter += d[k];
                minCenter += d[I] >> 1;
                std::int32_t maxCenter = 1 << 15;
                for (int k = L; k > I; --k)
                    maxCenter -= d[k];
                maxCenter -= d[I] - (d[I] >> 1);
                // With values 1000 and 1010 and a spacing of 50 the centre is 1005, so the pair
                // becomes 980 and 1030, unless the limits move the centre.
                const std::int32_t center = Limit(RSHIFT_ROUND(nlsf[I - 1] + nlsf[I], 1), minCenter, maxCenter);
                nlsf[I - 1] = center - (d[I] >> 1);
                nlsf[I] = nlsf[I - 1] + d[I];
            }
        }

        // Fallback: sort, then push up from the bottom and down from the top.
        std::sort(nlsf, nlsf + L);
        nlsf[0] = std::max(nlsf[0], d[0]);
        for (int i = 1; i < L; ++i)
            nlsf[i] = std::max(nlsf[i], nlsf[i - 1] + d[i]);
        // The upward pass may have pushed values past the top, so the last one is capped and the
        // pass below moves the others down to suit.
        nlsf[L - 1] = std::min(nlsf[L - 1], (1 << 15) - d[L]);
        for (int i = L - 2; i >= 0; --i)
            nlsf[i] = std::min(nlsf[i], nlsf[i + 1] - d[i + 1]);
    }

    // Factor 0 returns a and factor 4 returns b exactly; in between the shift rounds down, so 100
    // and 201 with factor 1 give 100 + 25 = 125.
    void NlsfInterpolate(std::int32_t* out, const std::int32_t* a, const std::int32_t* b, int factor_Q2, int order)
    {
        for (int i = 0; i < order; ++i)
            out[i] = a[i] + ((factor_Q2 * (b[i] - a[i])) >> 2);
    }

    void Nlsf2A(std::int16_t* a_Q12, const std::int32_t* nlsf, int d)
    {
        std::int32_t cosLsf_Q20[MaxOrder];
        std::int32_t P[MaxOrder / 2 + 1];
        std::int32_t Q[MaxOrder / 2 + 1];
        std::int32_t a32[MaxOrder];

        for (int k = 0; k < d; ++k)
        {
            // Out-of-range values never come from the stabiliser; clamp so the table read stays inside.
            const std::int32_t f = std::clamp(nlsf[k], 0, 32767);
            // The high bits pick a table segment and the low 8 bits interpolate within it: 1000
            // gives segment 3 and fraction 232. The largest segment is 127, so entry 128 is the
            // last one read.
            const std::int32_t fInt = f >> 8;
            const std::int32_t fFrac = f - (fInt << 8);
            const std::int32_t cosVal = SKP_Silk_LSFCosTab_FIX_Q12[fInt];
            const std::int32_t delta = SKP_Silk_LSFCosTab_FIX_Q12[fInt + 1] - cosVal;
            cosLsf_Q20[k] = (cosVal << 8) + delta * fFrac;
        }

        const int dd = d >> 1;
        // The even-numbered cosines go to P and the odd-numbered ones to Q; FindPoly steps by two,
        // so only the start differs.
        FindPoly(P, &cosLsf_Q20[0], dd);
        FindPoly(Q, &cosLsf_Q20[1], dd);

        for (int k = 0; k < dd; ++k)
        {
            // Multiplies P by 1 + x and Q by 1 - x. One result is symmetric and the other
            // antisymmetric, so the same two terms give a coefficient at each end of the filter.
            // The shift is 9 where Q20 to Q12 needs 8, because the sum is also halved.
            const std::int32_t pTmp = AddWrap(P[k + 1], P[k]);
            const std::int32_t qTmp = SubWrap(Q[k + 1], Q[k]);
            a32[k] = -RSHIFT_ROUND(AddWrap(pTmp, qTmp), 9);
            a32[d - k - 1] = RSHIFT_ROUND(SubWrap(qTmp, pTmp), 9);
        }

        // Limit the largest coefficient to 16 bits by bandwidth expansion.
        int i = 0;
        for (; i < 10; ++i)
        {
            std::int32_t maxAbs = 0;
            int idx = 0;
            for (int k = 0; k < d; ++k)
            {
                const std::int32_t absVal = Abs32(a32[k]);
                if (absVal > maxAbs)
                {
                    maxAbs = absVal;
                    idx = k;
                }
            }
            if (maxAbs <= 32767)
                break;
            maxAbs = std::min(maxAbs, 98369); // keeps the product below in 32 bits
            // The chirp is chosen for the largest coefficient: 40000 at index 0 gives 65470 -
            // 11838 = 53632, which scales it to about 32734. A higher index gets a milder chirp,
            // since coefficient k is multiplied by its power k + 1.
            const std::int32_t scQ16 = 65470 - ((65470 >> 2) * (maxAbs - 32767)) / ((maxAbs * (idx + 1)) >> 2);
            BwExpander32(a32, d, scQ16);
        }
        // Ten expansions may still leave a value too large, and the narrowing cast below would
        // then wrap, so it is saturated first.
        if (i == 10)
            for (int k = 0; k < d; ++k)
                a32[k] = SAT16(a32[k]);

        for (int k = 0; k < d; ++k)
            a_Q12[k] = static_cast<std::int16_t>(a32[k]);
    }

    void Nlsf2AStable(std::int16_t* a_Q12, const std::int32_t* nlsf_Q15, int order)
    {
        Nlsf2A(a_Q12, nlsf_Q15, order);
        int i = 0;
        for (; i < MaxLpcStabilizeIterations; ++i)
        {
            std::int32_t invGain_Q30 = 0;
            if (LpcInversePredGain(invGain_Q30, a_Q12, order) != 1)
                break;
            // The chirp gets stronger with each round, 65525 at i = 1 and 64985 at i = 19, and
            // acts on coefficients that earlier rounds already shrank.
            BwExpander(a_Q12, order, 65536 - SMULBB(10 + i, i));
        }
        // The last expansion is not tested again, so the filter falls back to all zeros, which is
        // stable.
        if (i == MaxLpcStabilizeIterations)
            std::fill(a_Q12, a_Q12 + order, std::int16_t{0});
    }

    // Steps the filter down one order at a time and returns 1 as soon as a reflection coefficient
    // exceeds the limit, otherwise 0. The inverse gain is the product of 1 - rc^2 over all orders;
    // after a return of 1 it holds only a partial product.
    int LpcInversePredGain(std::int32_t& invGain_Q30, const std::int16_t* a_Q12, int order)
    {
        std::int32_t atmp[2][MaxOrder];
        std::int32_t* aNew = atmp[order & 1];
        for (int k = 0; k < order; ++k)
            aNew[k] = static_cast<std::int32_t>(a_Q12[k]) << (QA - 12);

        invGain_Q30 = 1 << 30;
        for (int k = order - 1; k > 0; --k)
        {
            // Has to come before the shift by 15, which would overflow for a value of 65536.
            if (aNew[k] > ALimit || aNew[k] < -ALimit)
                return 1;
            const std::int32_t rc_Q31 = -(aNew[k] << (31 - QA));
            // A coefficient of 0.5 gives 0.75 in Q30 here, and its reciprocal below is about 87381
            // in Q16.
            const std::int32_t rcMult1_Q30 = (INT32_MAX >> 1) - SMMUL(rc_Q31, rc_Q31);
            std::int32_t rcMult2_Q16 = INVERSE32_varQ(rcMult1_Q30, 46);
            invGain_Q30 = SMMUL(invGain_Q30, rcMult1_Q30) << 2;

            const std::int32_t* aOld = aNew;
            // The two rows alternate, because each new coefficient needs old ones from both ends
            // of the previous filter.
            aNew = atmp[k & 1];
            // Shifting the reciprocal up to full width keeps precision in the high-word product;
            // the shift by 16 - headrm then restores Q16.
            const int headrm = CLZ32(rcMult2_Q16) - 1;
            rcMult2_Q16 = ShlWrap(rcMult2_Q16, headrm);
            for (int n = 0; n < k; ++n)
            {
                const std::int32_t tmp = SubWrap(aOld[n], ShlWrap(SMMUL(aOld[k - n - 1], rc_Q31), 1));
                aNew[n] = ShlWrap(SMMUL(tmp, rcMult2_Q16), 16 - headrm);
            }
        }
        if (aNew[0] > ALimit || aNew[0] < -ALimit)
            return 1;
        const std::int32_t rc_Q31 = -(aNew[0] << (31 - QA));
        const std::int32_t rcMult1_Q30 = (INT32_MAX >> 1) - SMMUL(rc_Q31, rc_Q31);
        invGain_Q30 = SMMUL(invGain_Q30, rcMult1_Q30) << 2;
        return 0;
    }

    // Multiplies coefficient i by the chirp to the power i + 1, which pulls the filter's poles
    // inwards. The chirp must not exceed 65536, or its product with a coefficient of -32768
    // overflows 32 bits.
    void BwExpander(std::int16_t* ar, int d, std::int32_t chirp_Q16)
    {
        // Rounded products, not SMULWB: its bias can leave the filter unstable.
        const std::int32_t chirpMinusOne_Q16 = chirp_Q16 - 65536;
        for (int i = 0; i < d - 1; ++i)
        {
            ar[i] = static_cast<std::int16_t>(RSHIFT_ROUND(chirp_Q16 * ar[i], 16));
            chirp_Q16 += RSHIFT_ROUND(chirp_Q16 * chirpMinusOne_Q16, 16);
        }
        ar[d - 1] = static_cast<std::int16_t>(RSHIFT_ROUND(chirp_Q16 * ar[d - 1], 16));
    }

    // The same expansion for coefficients too wide for 16 bits; SMULWW forms the product in parts,
    // so 32-bit values can be scaled directly.
    void BwExpander32(std::int32_t* ar, int d, std::int32_t chirp_Q16)
    {
        std::int32_t tmpChirp_Q16 = chirp_Q16;
        for (int i = 0; i < d - 1; ++i)
        {
            ar[i] = SMULWW(ar[i], tmpChirp_Q16);
            tmpChirp_Q16 = SMULWW(chirp_Q16, tmpChirp_Q16);
        }
        ar[d - 1] = SMULWW(ar[d - 1], tmpChirp_Q16);
    }
}
