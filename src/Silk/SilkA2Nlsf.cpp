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

        // Symmetric polynomial of even order 2h given by its first h + 1 coefficients,
        // evaluated on the unit circle after removing the linear phase: real valued.
        // The polynomial as a function of x = cos(w).
        double EvalSymX(const double* p, int h, double x)
        {
            // cos(m w) by the Chebyshev recurrence.
            double t[MaxOrder / 2 + 1];
            t[0] = 1.0;
            t[1] = x;
            for (int m = 2; m <= h; ++m)
                t[m] = 2.0 * x * t[m - 1] - t[m - 2];
            double acc = p[h];
            for (int k = 0; k < h; ++k)
                acc += 2.0 * p[k] * t[h - k];
            return acc;
        }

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

        // Roots in (0, pi) of the symmetric polynomial, as fractions of pi; returns their count.
        int FindRoots(double* roots, const double* p, int h)
        {
            static const CosGrid grid;
            int n = 0;
            double wPrev = 0.0;
            double vPrev = EvalSymX(p, h, 1.0);
            for (int i = 1; i <= GridSteps && n < h; ++i)
            {
                const double w = std::numbers::pi * i / GridSteps;
                const double v = EvalSymX(p, h, grid.c[i]);
                if ((vPrev <= 0.0 && v > 0.0) || (vPrev >= 0.0 && v < 0.0))
                {
                    double lo = wPrev, hi = w, vLo = vPrev, vHi = v;
                    double cLo = grid.c[i - 1], cHi = grid.c[i];
                    for (int b = 0; b < BisectionSteps; ++b)
                    {
                        const double mid = 0.5 * (lo + hi);
                        const double cMid = (cLo + cHi) * grid.halfSecant[b];
                        const double vm = EvalSymX(p, h, cMid);
                        if ((vm <= 0.0) == (vLo <= 0.0))
                        {
                            lo = mid;
                            cLo = cMid;
                            vLo = vm;
                        }
                        else
                        {
                            hi = mid;
                            cHi = cMid;
                            vHi = vm;
                        }
                    }
                    const double den = vLo - vHi;
                    const double root = den != 0.0 ? lo + (hi - lo) * vLo / den : 0.5 * (lo + hi);
                    roots[n++] = root / std::numbers::pi;
                }
                wPrev = w;
                vPrev = v;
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
