#include "Silk/SilkA2Nlsf.h"

#include "Silk/SilkBurg.h"

#include "ESS/Assert.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Silk
{
    namespace
    {
        constexpr int MaxOrder = 16;
        constexpr int GridSteps = 128;
        constexpr int MaxTries = 30;

        // A symmetric polynomial of even order 2h given by its first h + 1 coefficients,
        // evaluated on the unit circle after removing the linear phase, is real valued: a
        // polynomial in x = cos(w), evaluated below through cos(m w) by the Chebyshev recurrence.

        constexpr int BisectionSteps = 10; // then linear interpolation: far below one Q15 step

        struct CosGrid
        {
            double c[GridSteps + 1];
            // cos((a + b) / 2) = (cos a + cos b) / (2 cos((b - a) / 2)): the bisection's
            // midpoints get their cosines from the ends' without calling cos.
            double halfSecant[BisectionSteps];
            CosGrid()
            {
                for (int i = 0; i <= GridSteps; ++i)
                    c[i] = std::cos(std::numbers::pi * i / GridSteps);
                double half = 0.5 * std::numbers::pi / GridSteps;
                for (int b = 0; b < BisectionSteps; ++b, half *= 0.5)
                    halfSecant[b] = 0.5 / std::cos(half);
            }
        };

        // That polynomial at n points x[j], one recurrence step at a time across the points:
        // independent lanes instead of one serial chain per point.
        void EvalSymXs(double* out, const double* p, int h, const double* x, int n)
        {
            double t[MaxOrder / 2 + 1][GridSteps + 1];
            for (int j = 0; j < n; ++j)
            {
                t[0][j] = 1.0;
                t[1][j] = x[j];
            }
            for (int m = 2; m <= h; ++m)
                for (int j = 0; j < n; ++j)
                    t[m][j] = 2.0 * x[j] * t[m - 1][j] - t[m - 2][j];
            for (int j = 0; j < n; ++j)
                out[j] = p[h];
            for (int k = 0; k < h; ++k)
            {
                const double c = 2.0 * p[k];
                for (int j = 0; j < n; ++j)
                    out[j] += c * t[h - k][j];
            }
        }

        // Roots in (0, pi) of the symmetric polynomial, as fractions of pi; returns their count.
        // The grid is scanned for sign changes first; then all brackets are bisected together.
        int FindRoots(double* roots, const double* p, int h)
        {
            static const CosGrid grid;
            double vGrid[GridSteps + 1];
            EvalSymXs(vGrid, p, h, grid.c, GridSteps + 1);
            int at[MaxOrder / 2];
            int n = 0;
            for (int i = 1; i <= GridSteps && n < h; ++i)
            {
                const double vPrev = vGrid[i - 1], v = vGrid[i];
                if ((vPrev <= 0.0 && v > 0.0) || (vPrev >= 0.0 && v < 0.0))
                    at[n++] = i;
            }

            double lo[MaxOrder / 2], hi[MaxOrder / 2], vLo[MaxOrder / 2], vHi[MaxOrder / 2];
            double cLo[MaxOrder / 2], cHi[MaxOrder / 2], vMid[MaxOrder / 2];
            // Zeroed only to quiet the optimiser's maybe-uninitialized warning: each bisection fills it.
            double cMid[MaxOrder / 2] = {};
            for (int r = 0; r < n; ++r)
            {
                const int i = at[r];
                lo[r] = std::numbers::pi * (i - 1) / GridSteps;
                hi[r] = std::numbers::pi * i / GridSteps;
                vLo[r] = vGrid[i - 1];
                vHi[r] = vGrid[i];
                cLo[r] = grid.c[i - 1];
                cHi[r] = grid.c[i];
            }
            for (int b = 0; b < BisectionSteps; ++b)
            {
                for (int r = 0; r < n; ++r)
                    cMid[r] = (cLo[r] + cHi[r]) * grid.halfSecant[b];
                EvalSymXs(vMid, p, h, cMid, n);
                for (int r = 0; r < n; ++r)
                {
                    const double mid = 0.5 * (lo[r] + hi[r]);
                    if ((vMid[r] <= 0.0) == (vLo[r] <= 0.0))
                    {
                        lo[r] = mid;
                        cLo[r] = cMid[r];
                        vLo[r] = vMid[r];
                    }
                    else
                    {
                        hi[r] = mid;
                        cHi[r] = cMid[r];
                        vHi[r] = vMid[r];
                    }
                }
            }
            for (int r = 0; r < n; ++r)
            {
                const double den = vLo[r] - vHi[r];
                const double root = den != 0.0 ? lo[r] + (hi[r] - lo[r]) * vLo[r] / den : 0.5 * (lo[r] + hi[r]);
                roots[r] = root / std::numbers::pi;
            }
            return n;
        }

        bool TryConvert(float* nlsf, const float* a, int order)
        {
            const int h = order / 2;
            // Whitening polynomial A(z) = 1 - sum a[k] z^-(k+1).
            double A[MaxOrder + 2] = {};
            A[0] = 1.0;
            for (int k = 0; k < order; ++k)
                A[k + 1] = -a[k];
            // P = A + z^-(d+1) A(1/z), Q = A - z^-(d+1) A(1/z); then divide out the trivial roots
            // (z = -1 of P, z = 1 of Q), leaving symmetric polynomials of order d.
            double P[MaxOrder + 2], Q[MaxOrder + 2];
            for (int k = 0; k <= order + 1; ++k)
            {
                P[k] = A[k] + A[order + 1 - k];
                Q[k] = A[k] - A[order + 1 - k];
            }
            double Pr[MaxOrder + 1], Qr[MaxOrder + 1];
            Pr[0] = P[0];
            Qr[0] = Q[0];
            for (int k = 1; k <= order; ++k)
            {
                Pr[k] = P[k] - Pr[k - 1];
                Qr[k] = Q[k] + Qr[k - 1];
            }
            double roots[MaxOrder];
            const int np = FindRoots(roots, Pr, h);
            const int nq = FindRoots(roots + np, Qr, h);
            if (np != h || nq != h)
                return false;
            std::sort(roots, roots + order);
            for (int k = 0; k < order; ++k)
                nlsf[k] = static_cast<float>(std::min(roots[k], 32767.0 / 32768.0));
            return true;
        }
    }

    void A2NlsfFlp(float* nlsf, const float* a, int order)
    {
        ESS_ASSERT(order > 0 && order <= MaxOrder && order % 2 == 0);
        float work[MaxOrder];
        std::copy(a, a + order, work);
        for (int i = 0; i < MaxTries; ++i)
        {
            if (TryConvert(nlsf, work, order))
                return;
            BwExpanderFlp(work, order, 1.0f - (10 + i) * i / 65536.0f);
        }
        for (int k = 0; k < order; ++k)
            nlsf[k] = static_cast<float>(k + 1) / static_cast<float>(order + 1);
    }
}
