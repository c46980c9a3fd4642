/*
 * Estimates the short-term predictor of a frame with Burg's method and returns it as NLSFs.
 * FindLpc fits the whole frame, then, if allowed, fits the second half alone and tests blends of
 * that vector with the previous frame's on the first half. Nlsf2AStableFlp turns each blend into
 * coefficients for the test.
 */
#include "Silk/SilkFindLpc.h"

#include "Silk/SilkA2Nlsf.h"
#include "Silk/SilkBurg.h"
#include "Silk/SilkNlsf.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Silk
{
    namespace
    {
        constexpr int MaxOrder = 16;
        constexpr int MaxSubfr = 120 + MaxOrder;
        constexpr float WhiteNoiseFrac = 2.5e-5f;
        constexpr float FindLpcChirp = 0.99995f;
    }

    void Nlsf2AStableFlp(float* a, const float* nlsf, int order)
    {
        std::int32_t q15[MaxOrder];
        // An input of 1.0 would scale to 32768, so the clamp holds it at 32767.
        for (int i = 0; i < order; ++i)
            q15[i] = std::clamp(static_cast<std::int32_t>(std::lround(nlsf[i] * 32768.0f)), 0, 32767);
        std::int16_t a_Q12[MaxOrder];
        Nlsf2AStable(a_Q12, q15, order);
        for (int i = 0; i < order; ++i)
            a[i] = a_Q12[i] / 4096.0f;
    }

    void FindLpc(float* nlsf, int& interpCoef_Q2, const float* prevNlsf, bool useInterp, int order, const float* x,
        int subfrLength)
    {
        const int subfr = subfrLength + order;
        interpCoef_Q2 = 4;
        float a[MaxOrder];
        float resNrg = BurgModified(a, x, subfr, 4, WhiteNoiseFrac, order);
        BwExpanderFlp(a, order, FindLpcChirp);

        if (useInterp)
        {
            float a2[MaxOrder];
            const float resNrg2nd = BurgModified(a2, x + 2 * subfr, subfr, 2, WhiteNoiseFrac, order);
            // What is left is the first half's share of the whole frame's error.
            resNrg -= resNrg2nd;
            A2NlsfFlp(nlsf, a2, order);

            float lastIter = std::numeric_limits<float>::max();
            // k / 4 is the weight of the new vector: between 0.2 before and 0.4 now, k = 3 gives
            // 0.35 and k = 0 the previous value itself. The search ends early once the error rises
            // from one step to the next.
            for (int k = 3; k >= 0; --k)
            {
                float n0[MaxOrder], a0[MaxOrder];
                for (int i = 0; i < order; ++i)
                    n0[i] = prevNlsf[i] + (k / 4.0f) * (nlsf[i] - prevNlsf[i]);
                Nlsf2AStableFlp(a0, n0, order);
                float r[2 * MaxSubfr];
                LpcAnalysisFilterFlp(r, a0, x, 2 * subfr, order);
                // The first order outputs of each subframe cover only its history and are skipped.
                const float e = static_cast<float>(EnergyFlp(r + order, subfrLength) +
                    EnergyFlp(r + order + subfr, subfrLength));
                if (e < resNrg)
                {
                    resNrg = e;
                    interpCoef_Q2 = k;
                }
                else if (e > lastIter)
                    break;
                lastIter = e;
            }
        }
        // If no blend won, nlsf may still hold the second-half fit and is replaced by the
        // whole-frame one.
        if (interpCoef_Q2 == 4)
            A2NlsfFlp(nlsf, a, order);
    }
}
