/*
 * Prepares a frame's prediction parameters. The signal is divided by the subframe gains, with the
 * long-term prediction removed first if the frame is voiced, and laid out as one block per
 * subframe, each with its own history. FindLpc derives the NLSFs from these blocks and
 * ProcessNlsfs takes them on, after which the residual energies are measured on the same blocks
 * and scaled back. Results are gathered in the control struct c.
 */
#include "Silk/SilkFindPredCoefs.h"

#include "Silk/SilkBurg.h"
#include "Silk/SilkFindLpc.h"
#include "Silk/SilkLtp.h"
#include "Silk/SilkNlsfEncode.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr int MaxLpcInLength = NbSubframes * (MaxSubframeLength + MaxLpcOrder);

        // Energy of each subframe's residual under the LPC set of its half, times the squared gain.
        void ResidualEnergies(float* nrgs, const float* x, const float a[2][MaxLpcOrder], const float* gains,
            int subfrLength, int order)
        {
            const int shift = order + subfrLength;
            float r[2 * (MaxSubframeLength + MaxLpcOrder)];
            for (int h = 0; h < 2; ++h)
            {
                LpcAnalysisFilterFlp(r, a[h], x + h * 2 * shift, 2 * shift, order);
                for (int j = 0; j < 2; ++j)
                {
                    const int k = 2 * h + j;
                    // The blocks were divided by the gain, so its square restores the scale: a
                    // gain of 2 quarters the energy, and 2 * 2 undoes that.
                    nrgs[k] = static_cast<float>(gains[k] * gains[k] * EnergyFlp(r + order + j * shift, subfrLength));
                }
            }
        }
    }

    void FindPredCoefs(EncoderState& s, EncoderControl& c, const float* res, const float* x)
    {
        const int order = s.predictLPCOrder;
        const int sfl = s.subfr_length;
        // The floor of 1e-7 keeps a zero gain from causing a division by zero.
        float invGains[NbSubframes];
        for (int k = 0; k < NbSubframes; ++k)
            invGains[k] = 1.0f / std::max(c.Gains[k], 1e-7f);

        float lpcIn[MaxLpcInLength];
        if (c.sigtype == SigTypeVoiced)
        {
            FindLtpParams(s, c, res, invGains);
            LtpScaleCtrl(s, c);
            // Whiten by the quantised long-term predictor before estimating the LPC set.
            for (int k = 0; k < NbSubframes; ++k)
            {
                // Blocks overlap in x by order samples. With 80 samples and order 16, block 1
                // reads x[64] to x[159] and fills lpcIn[96] to lpcIn[191]. The long-term taps
                // reach about one lag further back, so x needs that much history before it.
                const float* xk = x + k * sfl - order;
                const float* b = &c.LTPCoef[k * LtpOrder];
                const int lag = c.pitchL[k];
                float* out = lpcIn + k * (sfl + order);
                for (int i = 0; i < sfl + order; ++i)
                {
                    float v = xk[i];
                    for (int j = 0; j < LtpOrder; ++j)
                        v -= b[j] * xk[i - lag + LtpOrder / 2 - j];
                    out[i] = v * invGains[k];
                }
            }
        }
        else
        {
            for (int k = 0; k < NbSubframes; ++k)
            {
                const float* xk = x + k * sfl - order;
                float* out = lpcIn + k * (sfl + order);
                for (int i = 0; i < sfl + order; ++i)
                    out[i] = xk[i] * invGains[k];
            }
            std::fill(c.LTPCoef, c.LTPCoef + LtpOrder * NbSubframes, 0.0f);
            c.LTPredCodGain = 0.0f;
        }

        float nlsf[MaxLpcOrder];
        // Right after a reset there is no earlier vector to blend with, so interpolation is off.
        const bool interp = s.useInterpolatedNLSFs && !s.first_frame_after_reset;
        FindLpc(nlsf, c.NLSFInterpCoef_Q2, s.sPred.prev_NLSFq, interp, order, lpcIn, sfl);
        if (!interp)
            c.NLSFInterpCoef_Q2 = 4;
        ProcessNlsfs(s, c, nlsf);
        ResidualEnergies(c.ResNrg, lpcIn, c.PredCoef, c.Gains, sfl, order);
    }
}
