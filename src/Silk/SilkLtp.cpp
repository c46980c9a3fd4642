/*
 * Finds, smooths and quantises the five pitch predictor taps of each subframe, then decides how
 * far to scale them down. FindLtpParams builds one weighted least-squares problem per subframe,
 * solves it with SolveLdl, and reuses the same matrices as the error measure of the codebook
 * search. It leaves a coding gain in the control structure, which LtpScaleCtrl reads, so that one
 * has to run second. LtpScaleCtrl also carries a smoothed gain history in the encoder state.
 */
#include "Silk/SilkLtp.h"

#include "Silk/SilkBurg.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Silk
{
    namespace
    {
        constexpr float LtpDampingFrac = 0.01f;
        constexpr float LtpSmoothing = 0.1f;
        constexpr int MaxLdlPasses = 5;

        float Sigmoid(float x)
        {
            return 1.0f / (1.0f + std::exp(-x));
        }

        // Factors A into L * D * L^T column by column, reading only the diagonal and lower
        // triangle of A. It stops with false at the first pivot below a small fraction of the
        // first plus last diagonal entries; that pivot is already in D by then, so SolveLdl can
        // see how negative it was.
        bool Ldl(float* L, float* D, const float* A, int n)
        {
            for (int j = 0; j < n; ++j)
            {
                float d = A[j * n + j];
                for (int k = 0; k < j; ++k)
                    d -= L[j * n + k] * L[j * n + k] * D[k];
                D[j] = d;
                const float minPivot = 5e-6f * (A[0] + A[n * n - 1]);
                if (d < minPivot)
                    return false;
                L[j * n + j] = 1.0f;
                for (int i = j + 1; i < n; ++i)
                {
                    float v = A[i * n + j];
                    for (int k = 0; k < j; ++k)
                        v -= L[i * n + k] * L[j * n + k] * D[k];
                    L[i * n + j] = v / d;
                }
            }
            return true;
        }
    }

    // Overwrites the diagonal of A when it has to add load, so callers that still need the matrix
    // pass a copy. The work arrays limit n to LtpOrder.
    void SolveLdl(float* x, float* A, const float* b, int n)
    {
        float L[LtpOrder * LtpOrder] = {}, D[LtpOrder] = {};
        const float minPivot = 5e-6f * (A[0] + A[n * n - 1]);
        for (int pass = 0; pass < MaxLdlPasses; ++pass)
        {
            if (Ldl(L, D, A, n))
                break;
            // Load the diagonal a little more on each failed pass.
            float minD = std::numeric_limits<float>::max();
            for (int j = 0; j < n; ++j)
                minD = std::min(minD, D[j]);
            // A negative pivot is cancelled as well as lifted: with a smallest pivot of -0.002 the
            // first pass adds 0.002 plus minPivot. The loads accumulate, since A is changed in
            // place.
            const float add = (pass + 1) * minPivot - std::min(minD, 0.0f);
            for (int j = 0; j < n; ++j)
                A[j * n + j] += std::max(add, minPivot);
            // The loop ends here, so the last load needs its own factorisation; its result is not
            // tested, which is why the division below checks the sign of D.
            if (pass == MaxLdlPasses - 1)
                Ldl(L, D, A, n);
        }
        // Forward substitution solves L * y = b. The diagonal of L is 1, so no division is needed.
        float y[LtpOrder];
        for (int i = 0; i < n; ++i)
        {
            float v = b[i];
            for (int k = 0; k < i; ++k)
                v -= L[i * n + k] * y[k];
            y[i] = v;
        }
        for (int i = 0; i < n; ++i)
            y[i] = D[i] > 0.0f ? y[i] / D[i] : 0.0f;
        // Back substitution with the transpose of L: L[k * n + i] walks down column i, and x[k]
        // for k > i is already final.
        for (int i = n - 1; i >= 0; --i)
        {
            float v = y[i];
            for (int k = i + 1; k < n; ++k)
                v -= L[k * n + i] * x[k];
            x[i] = v;
        }
    }

    // Each subframe reads res from lag + 2 samples before its start, so the buffer has to hold
    // that much history ahead of the first one. The weights in invGains make loud and quiet
    // subframes comparable when their energies are summed.
    void FindLtpParams(EncoderState& s, EncoderControl& c, const float* res, const float* invGains)
    {
        const int sfl = s.subfr_length;
        float W[NbSubframes][LtpOrder * LtpOrder];
        float wCentre[NbSubframes];
        float rrSum = 0.0f, resSum = 0.0f;

        for (int k = 0; k < NbSubframes; ++k)
        {
            const float* r = res + s.frame_length + k * sfl;
            const int lag = c.pitchL[k];
            float* Wk = W[k];
            float cvec[LtpOrder];
            // Tap j multiplies r[n - lag + 2 - j]. All correlations in one pass over the
            // subframe: each still sums in sample order, but they are independent chains.
            const float* d0 = r - lag + LtpOrder / 2;
            double cc[LtpOrder] = {};
            double ww[LtpOrder][LtpOrder] = {};
            for (int n = 0; n < sfl; ++n)
            {
                const double rn = r[n];
                double dn[LtpOrder];
                for (int i = 0; i < LtpOrder; ++i)
                    dn[i] = d0[n - i];
                for (int i = 0; i < LtpOrder; ++i)
                {
                    cc[i] += rn * dn[i];
                    for (int j = i; j < LtpOrder; ++j)
                        ww[i][j] += dn[i] * dn[j];
                }
            }
            for (int i = 0; i < LtpOrder; ++i)
            {
                cvec[i] = static_cast<float>(cc[i]);
                // Only the upper triangle was accumulated; the matrix is symmetric, so each sum is
                // mirrored.
                for (int j = i; j < LtpOrder; ++j)
                    Wk[i * LtpOrder + j] = Wk[j * LtpOrder + i] = static_cast<float>(ww[i][j]);
            }
            const float rr = static_cast<float>(EnergyFlp(r, sfl));
            // The constant 1 keeps the diagonal positive on digital silence, where the load is
            // 0.01 / 3; otherwise it grows with the signal's energy.
            const float reg = (1.0f + rr + Wk[0] + Wk[LtpOrder * LtpOrder - 1]) * LtpDampingFrac / 3.0f;
            for (int i = 0; i < LtpOrder; ++i)
                Wk[i * LtpOrder + i] += reg;

            float Wtmp[LtpOrder * LtpOrder];
            std::memcpy(Wtmp, Wk, sizeof(Wtmp));
            float* b = &c.LTPCoef[k * LtpOrder];
            SolveLdl(b, Wtmp, cvec, LtpOrder);

            // Energy left after prediction, rr - 2 b'c + b'Wb, taken from the correlations without
            // filtering the subframe. It uses the loaded matrix, so it has to be evaluated again
            // whenever the diagonal changes.
            auto residual = [&]() {
                float e = rr;
                for (int i = 0; i < LtpOrder; ++i)
                {
                    e -= 2.0f * b[i] * cvec[i];
                    for (int j = 0; j < LtpOrder; ++j)
                        e += b[i] * Wk[i * LtpOrder + j] * b[j];
                }
                return e;
            };
            float nrg = residual();
            float add = 1e-8f * (Wk[0] + Wk[LtpOrder * LtpOrder - 1]);
            // Rounding can push the energy to zero or below, which would spoil the division and
            // the logarithm further on. Each retry doubles the load and solves again; on silence
            // all ten leave it at 0, and it becomes 1.
            for (int t = 0; t < 10 && nrg <= 0.0f; ++t, add *= 2.0f)
            {
                for (int i = 0; i < LtpOrder; ++i)
                    Wk[i * LtpOrder + i] += add;
                std::memcpy(Wtmp, Wk, sizeof(Wtmp));
                SolveLdl(b, Wtmp, cvec, LtpOrder);
                nrg = residual();
            }
            if (nrg <= 0.0f)
                nrg = 1.0f;

            const float wk = invGains[k] * invGains[k];
            // Makes the matrix measure error relative to the residual: with wk = 1, nrg = 9.6 and
            // 40 samples the scale is 1 / (9.6 + 0.4) = 0.1. The second term bounds it when the
            // residual is tiny.
            const float scale = wk / (nrg * wk + 0.01f * sfl);
            for (int i = 0; i < LtpOrder * LtpOrder; ++i)
                Wk[i] *= scale;
            wCentre[k] = Wk[(LtpOrder / 2) * LtpOrder + LtpOrder / 2];
            rrSum += rr * wk;
            resSum += nrg * wk;
        }
        // Three times log2 is close to decibels: an energy ratio of 4 gives 6.
        c.LTPredCodGain = 3.0f * std::log2(rrSum / (resSum + 1e-6f));

        // Pull each subframe's tap sum towards the weighted mean, less where it is reliable.
        float d[NbSubframes], num = 0.0f, den = 0.0f;
        for (int k = 0; k < NbSubframes; ++k)
        {
            d[k] = 0.0f;
            for (int i = 0; i < LtpOrder; ++i)
                d[k] += c.LTPCoef[k * LtpOrder + i];
            num += wCentre[k] * d[k];
            den += wCentre[k];
        }
        const float m = num / (den + 1e-3f);
        for (int k = 0; k < NbSubframes; ++k)
        {
            // A centre weight of 0.1 moves the tap sum halfway to the mean, a weight of 0.9 only a
            // tenth of the way.
            const float g = LtpSmoothing / (LtpSmoothing + wCentre[k]) * (m - d[k]);
            float* b = &c.LTPCoef[k * LtpOrder];
            float tot = 0.0f;
            float mx[LtpOrder];
            for (int i = 0; i < LtpOrder; ++i)
            {
                // The correction is shared out in proportion to these values, so larger taps take
                // more of it and the sum moves by exactly g. The floor of 0.1 keeps tot at 0.5 or
                // more.
                mx[i] = std::max(b[i], 0.1f);
                tot += mx[i];
            }
            for (int i = 0; i < LtpOrder; ++i)
                b[i] += g * mx[i] / tot;
        }

        // Codebook search: the codebook with the least total weighted error plus rate.
        float best = std::numeric_limits<float>::max();
        for (int cb = 0; cb < 3; ++cb)
        {
            const std::int16_t* vq = SKP_Silk_LTP_vq_ptrs_Q14[cb];
            const std::int16_t* bits = SKP_Silk_LTP_gain_BITS_Q6_ptrs[cb];
            const int size = SKP_Silk_LTP_vq_sizes[cb];
            float sum = 0.0f;
            int idx[NbSubframes];
            // All subframes share one codebook, so each takes its own best vector and the
            // codebooks compete on the sum. The weighted matrices from the first loop are the
            // error metric here, and on a tie the earlier vector or codebook stays.
            for (int k = 0; k < NbSubframes; ++k)
            {
                const float* t = &c.LTPCoef[k * LtpOrder];
                float bestK = std::numeric_limits<float>::max();
                idx[k] = 0;
                for (int v = 0; v < size; ++v)
                {
                    float e[LtpOrder];
                    for (int i = 0; i < LtpOrder; ++i)
                        e[i] = t[i] - vq[v * LtpOrder + i] / 16384.0f;
                    float rd = s.mu_LTP * bits[v] / 64.0f;
                    for (int i = 0; i < LtpOrder; ++i)
                        for (int j = 0; j < LtpOrder; ++j)
                            rd += e[i] * W[k][i * LtpOrder + j] * e[j];
                    if (rd < bestK)
                    {
                        bestK = rd;
                        idx[k] = v;
                    }
                }
                sum += bestK;
            }
            if (sum < best)
            {
                best = sum;
                c.PERIndex = cb;
                std::copy(idx, idx + NbSubframes, c.LTPIndex);
            }
            // Low complexity accepts the first codebook whose total is small enough and leaves the
            // later ones untried.
            if (s.LTPQuantLowComplexity && sum * 16384.0f < SKP_Silk_LTP_gain_middle_avg_RD_Q14)
                break;
        }
        // The taps become the chosen codebook vectors, so later stages predict with the values
        // that the indices stand for.
        const std::int16_t* vq = SKP_Silk_LTP_vq_ptrs_Q14[c.PERIndex];
        for (int k = 0; k < NbSubframes; ++k)
            for (int i = 0; i < LtpOrder; ++i)
                c.LTPCoef[k * LtpOrder + i] = vq[c.LTPIndex[k] * LtpOrder + i] / 16384.0f;
    }

    void LtpScaleCtrl(EncoderState& s, EncoderControl& c)
    {
        PredState& p = s.sPred;
        // Only rises in coding gain feed this history, and it halves on each call. With a last
        // gain of 4, a new gain of 10 and a history of 2 it becomes 6 + 1 = 7, and the sigmoid
        // below sees (5 + 3.5) - 6 = 2.5.
        p.HPLTPredCodGain = std::max(c.LTPredCodGain - p.prevLTPredCodGain, 0.0f) + 0.5f * p.HPLTPredCodGain;
        p.prevLTPredCodGain = c.LTPredCodGain;
        const float g = Sigmoid(0.5f * ((0.5f * c.LTPredCodGain + 0.5f * p.HPLTPredCodGain) - 6.0f));

        c.LTP_scaleIndex = 0;
        if (s.nFramesInPayloadBuf == 0)
        {
            // Longer packets count as extra loss: 5 percent and 60 ms give 5 + 3 - 1 = 7, so
            // entries 7 and 8 of the thresholds decide. Later frames of a packet keep index 0.
            const int roundLoss = std::max(s.PacketLoss_perc, 0) + s.PacketSize_ms / 20 - 1;
            if (g > LTPScaleThresholds[std::min(roundLoss, 10)])
                c.LTP_scaleIndex = 2;
            else if (g > LTPScaleThresholds[std::min(roundLoss + 1, 10)])
                c.LTP_scaleIndex = 1;
        }
        c.LTP_scale = SKP_Silk_LTPScales_table_Q14[c.LTP_scaleIndex] / 16384.0f;
    }
}
