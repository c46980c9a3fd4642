/*
 * Fits a short-term predictor to stacked blocks of samples and provides the small filters that go
 * with it. BurgModified computes in double precision, takes its total energy from EnergyFlp and
 * hands back coefficients to be multiplied by past samples and summed. LpcAnalysisFilterFlp
 * subtracts that sum to get the residual, and BwExpanderFlp damps the same coefficients in place.
 * Nothing is kept between calls, and the caller owns every array.
 */
#include "Silk/SilkBurg.h"

#include "ESS/Assert.h"

#include <algorithm>

namespace Silk
{
    namespace
    {
        constexpr int MaxOrder = 16;
    }

    // Raises the order by one per pass without filtering the signal again. firstRow and lastRow
    // hold correlations at the two block edges; caf and cab hold the correlation matrix applied to
    // the forward and backward error filters. Each pass corrects these for the block edges,
    // derives one reflection coefficient and updates the filter af.
    float BurgModified(float* a, const float* x, int subfrLength, int nbSubfr, float whiteNoiseFrac, int D)
    {
        // With subfrLength > D the edge reads below, from xs[subfrLength - n - 1] up to
        // xs[subfrLength - 1], stay inside their block.
        ESS_ASSERT(D > 0 && D <= MaxOrder && subfrLength > D);
        double firstRow[MaxOrder] = {};
        double lastRow[MaxOrder] = {};
        double caf[MaxOrder + 1] = {};
        double cab[MaxOrder + 1] = {};
        double af[MaxOrder] = {};

        const double c0 = EnergyFlp(x, nbSubfr * subfrLength);
        for (int s = 0; s < nbSubfr; ++s)
        {
            // All lags at once, sample by sample: each lag still sums in sample order, and the
            // lags are vector lanes instead of one serial chain each.
            const float* xs = x + s * subfrLength;
            double acc[MaxOrder] = {};
            for (int n = 0; n < subfrLength - 1; ++n)
            {
                const double xn = xs[n];
                // Stops the lags at the block's end, so blocks never correlate with each other:
                // with D = 16 and 40 samples, n = 30 allows lags up to 9, and the last read is
                // xs[39].
                const int top = std::min(D, subfrLength - 1 - n);
                for (int k = 1; k <= top; ++k)
                    acc[k - 1] += xn * xs[n + k];
            }
            for (int k = 0; k < D; ++k)
                firstRow[k] += acc[k];
        }
        for (int k = 0; k < D; ++k)
            lastRow[k] = firstRow[k];
        // The constant keeps the divisor of rc above zero for silent input, where every
        // correlation is 0 and rc comes out as zero.
        caf[0] = cab[0] = c0 + whiteNoiseFrac * c0 + 1e-9;

        for (int n = 0; n < D; ++n)
        {
            // Take out the samples at the block edges that this order no longer covers.
            for (int s = 0; s < nbSubfr; ++s)
            {
                const float* xs = x + s * subfrLength;
                double t1 = xs[n];
                double t2 = xs[subfrLength - n - 1];
                // t1 becomes the forward prediction error at sample n and t2 the backward error at
                // its mirror position, both with the filter of the previous pass. At n = 0 there
                // is no filter yet and both are plain samples.
                for (int k = 0; k < n; ++k)
                {
                    firstRow[k] -= static_cast<double>(xs[n]) * xs[n - k - 1];
                    lastRow[k] -= static_cast<double>(xs[subfrLength - n - 1]) * xs[subfrLength - n + k];
                    t1 += xs[n - k - 1] * af[k];
                    t2 += xs[subfrLength - n + k] * af[k];
                }
                for (int k = 0; k <= n; ++k)
                {
                    caf[k] -= t1 * xs[n - k];
                    cab[k] -= t2 * xs[subfrLength - n + k - 1];
                }
            }
            double t1 = firstRow[n];
            double t2 = lastRow[n];
            for (int k = 0; k < n; ++k)
            {
                t1 += lastRow[n - k - 1] * af[k];
                t2 += firstRow[n - k - 1] * af[k];
            }
            caf[n + 1] = t1;
            cab[n + 1] = t2;

            double num = cab[n + 1];
            double nrgB = cab[0];
            double nrgF = caf[0];
            for (int k = 0; k < n; ++k)
            {
                num += cab[n - k] * af[k];
                nrgB += cab[k + 1] * af[k];
                nrgF += caf[k + 1] * af[k];
            }
            // This value minimises the sum of forward and backward error energy at the next order.
            // For one block {1, 1} with D = 1 and no white noise, the edge step leaves caf[0] =
            // cab[0] = 1 and num = 1, so rc = -1 and a[0] = 1: each sample predicts the next.
            const double rc = -2.0 * num / (nrgF + nrgB);

            // Updates mirrored pairs in place, so both old values are read first. For odd n the
            // last pair is the middle element with itself, and both writes store the same value.
            for (int k = 0; k < (n + 1) >> 1; ++k)
            {
                const double p = af[k];
                const double q = af[n - k - 1];
                af[k] = p + rc * q;
                af[n - k - 1] = q + rc * p;
            }
            af[n] = rc;

            for (int k = 0; k <= n + 1; ++k)
            {
                // The old caf[k] is needed for the mirrored cab entry after caf[k] has been
                // overwritten.
                const double p = caf[k];
                caf[k] += rc * cab[n - k + 1];
                cab[n - k + 1] += rc * p;
            }
        }

        double nrgF = caf[0];
        // Starts at 1 for the error filter's leading coefficient, which af does not store.
        double sumSq = 1.0;
        for (int k = 0; k < D; ++k)
        {
            nrgF += caf[k + 1] * af[k];
            sumSq += af[k] * af[k];
            // af belongs to the error filter, which adds its terms; the sign flips to give
            // prediction coefficients.
            a[k] = static_cast<float>(-af[k]);
        }
        // The added white noise passes through the filter with power gain sumSq, so that share is
        // taken out of the residual energy.
        nrgF -= whiteNoiseFrac * c0 * sumSq;
        return static_cast<float>(nrgF);
    }

    // The running product avoids a power call: chirp 0.5 scales the first three coefficients by
    // 0.5, 0.25 and 0.125. Repeated calls on one array accumulate, as in the retries of A2NlsfFlp.
    void BwExpanderFlp(float* a, int order, float chirp)
    {
        float c = chirp;
        for (int i = 0; i < order; ++i)
        {
            a[i] *= c;
            c *= chirp;
        }
    }

    // r must not overlap x, because later blocks still read the input samples before their start.
    void LpcAnalysisFilterFlp(float* r, const float* a, const float* x, int length, int order)
    {
        for (int i = 0; i < order && i < length; ++i)
            r[i] = 0.0f;
        // A block of outputs at a time, tap by tap: each output still sums its taps in order,
        // and the block's outputs are independent lanes the compiler vectorises.
        constexpr int Block = 32;
        // For length 100 and order 16 the blocks start at 16, 48 and 80, and the last one has 20
        // outputs. Starting at order keeps the oldest read, x[i0 - order], at index 0 or above.
        for (int i0 = order; i0 < length; i0 += Block)
        {
            const int n = std::min(Block, length - i0);
            double pred[Block] = {};
            for (int k = 0; k < order; ++k)
            {
                const double ak = a[k];
                const float* xk = &x[i0 - 1 - k];
                for (int t = 0; t < n; ++t)
                    pred[t] += ak * xk[t];
            }
            for (int t = 0; t < n; ++t)
                r[i0 + t] = static_cast<float>(x[i0 + t] - pred[t]);
        }
    }

    double EnergyFlp(const float* x, int length)
    {
        double e = 0.0;
        for (int i = 0; i < length; ++i)
            e += static_cast<double>(x[i]) * x[i];
        return e;
    }
}
