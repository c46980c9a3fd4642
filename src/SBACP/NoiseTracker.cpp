/*
 * Follows the steady background of a spectrum, first in 40 bands and then per subband. Each Update
 * smooths all bands, then decides on noise for one group of four, so ten calls cover them all. S1
 * and S2 follow the band level, S3 its recent minimum, N is the accepted noise level that limits
 * M, and P is the power derived from M. Init must run first, as it sets the coefficients and
 * bounds.
 */
#include "SBACP/NoiseTracker.h"

#include <algorithm>
#include <cmath>

namespace SBACP
{
    namespace
    {
        constexpr float c_LevelScale = 1.2649021f;   // band level of a subband level (4 subbands)
        constexpr float c_MagScale = 0.70721358f;
        constexpr float c_NoiseToMag = 0.79057503f;
        constexpr float c_MagToPower = 1.9993961f;

        inline float Mag(const Complex& c) { return std::abs(c.re) + std::abs(c.im); }
    }

    void C_NoiseTracker::Init(int k, float p0, float pmax, float pmin)
    {
        K = k;
        P0 = p0;
        Pmax = pmax;
        Pmin = pmin;
        a1Up = SmoothingCoef(1.0f);
        a1Down = SmoothingCoef(0.25f);
        a2Down = SmoothingCoef(1.0f);
        a2Up = SmoothingCoef(0.02f);
        a3 = SmoothingCoef(0.125f);
        aN = SmoothingCoef(0.125f);
        G = SmoothingCoef(0.025f);
        Reset();
    }

    void C_NoiseTracker::Reset()
    {
        const float L = P0 * c_LevelScale;
        for (int i = 0; i < c_Bands; ++i)
        {
            S1[i] = S2[i] = S3[i] = N[i] = L;
            Q[i] = T[i] = 0;
        }
        for (int k = 0; k < c_NumSubbands; ++k)
        {
            P[k] = P0 * P0;
            M[k] = P0;
        }
        g = 0;
        freeze = 0;
    }

    void C_NoiseTracker::Update(const SubbandSpectrum& s)
    {
        // 1. Band smoothers on all 40 bands (band 0 = subbands 2 and 3).
        for (int i = 0; i < c_Bands; ++i)
        {
            const int k0 = i == 0 ? 2 : 4 * i;
            float x = 0;
            for (int k = k0; k < 4 * i + 4; ++k) x += Mag(s.bin[k]);
            S1[i] += (x - S1[i]) * (S1[i] <= x ? a1Up : a1Down);
            S2[i] += (x - S2[i]) * (S2[i] <= x ? a2Up : a2Down);
            S3[i] = std::min(S3[i], S2[i]);
            const float theta = i == 0 ? 0.1f : 0.178f;
            // Q counts the frames in a row in which the minimum stays above a fraction of the
            // level; one frame at or below it starts the count again.
            Q[i] = S3[i] <= theta * S1[i] ? 0 : Q[i] + 1;
            const float r = std::min(1.0f, N[i] / (x + 15.100945f));
            // The louder the band is against N, the slower M moves: with N = 100 and x near 385, r
            // is 0.25 and c is G / 16.
            const float c = r * r * G;
            for (int k = k0; k < 4 * i + 4; ++k) M[k] += (Mag(s.bin[k]) - M[k]) * c;
        }

        // 2. Noise decision for one group of four bands.
        const int end = std::min(g + 4, c_Bands);
        bool anyZero = false;
        for (int i = g; i < end; ++i) anyZero = anyZero || Q[i] == 0;
        if (anyZero)
            for (int i = g; i < end; ++i) Q[i] = 0;
        const float lo = Pmin * c_LevelScale, hi = Pmax * c_LevelScale;
        const float loM = Pmin * c_MagScale, hiM = Pmax * c_MagScale;
        for (int i = g; i < end; ++i)
        {
            const float v = std::min(hi, std::max(lo, S3[i]));
            // Noise falls at once but has to wait before it rises. T measures the wait in steps of
            // 10, the number of frames between two visits: with K = 25 it takes three visits with
            // Q above 9.
            if (N[i] > v)
            {
                N[i] = v;
                T[i] = 0;
            }
            else if (Q[i] > 9)
            {
                T[i] += 10;
            }
            if (!freeze)
            {
                if ((T[i] >= K && Q[i] > 9) || Q[i] > 39) N[i] += (v - N[i]) * aN;
            }
            else
            {
                T[i] = 0;
            }
            // Step 1 can only lower S3, so this is its way back up. It follows the use of S3
            // above, which needs the minimum itself.
            S3[i] += (S2[i] - S3[i]) * a3;
            for (int k = 4 * i; k < 4 * i + 4; ++k)
            {
                M[k] = std::min(std::min(hiM, std::max(loM, M[k])), c_NoiseToMag * N[i]);
                // M at its bound Pmax * 0.7072 gives P = Pmax * Pmax, as 0.7072 squared times
                // 1.9994 is 1.
                P[k] = M[k] * M[k] * c_MagToPower;
            }
        }

        // 3. Next group.
        g += 4;
        if (g >= c_Bands) g = 0;
    }
}
