/*
 * Models background noise from inactive frames and mixes a synthetic version of it into frames
 * that replace lost ones. Cng is called once per frame and uses lossCnt and vadFlag to choose
 * between learning, synthesis and neither. The model lives in dec.sCNG: smoothed NLSFs, a smoothed
 * gain, recent excitation, the random seed and the filter memory. CngReset needs LPC_order to be
 * set beforehand, and Cng calls it itself when the sampling rate has changed.
 */
#include "Silk/SilkCng.h"

#include "Silk/SilkFilters.h"
#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkNlsf.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr int CngBufMaskMax = 255;
        // Applied once per subframe, about 0.07 each time; over four subframes that closes about
        // 25% of the gap, the same pace as the NLSF factor, which is applied once per frame.
        constexpr std::int32_t CngGainSmth_Q16 = 4634;
        constexpr std::int32_t CngNlsfSmth_Q16 = 16348;

        void CngExcitation(std::int16_t* residual, const std::int32_t* excBuf_Q10, std::int32_t gain_Q16, int length,
            std::int32_t& randSeed)
        {
            // The mask stays one less than a power of two and ends no larger than length: 160
            // samples give 127, 480 give 255.
            int excMask = CngBufMaskMax;
            while (excMask > length)
                excMask >>= 1;
            std::int32_t seed = randSeed;
            for (int i = 0; i < length; ++i)
            {
                seed = Rand(seed);
                // The shift keeps the sign, and the mask then makes the index non-negative: a top
                // byte of -3 with mask 127 gives 125.
                const int idx = (seed >> 24) & excMask;
                residual[i] = SAT16(RSHIFT_ROUND(SMULWW(excBuf_Q10[idx], gain_Q16), 10));
            }
            randSeed = seed;
        }
    }

    void CngReset(DecoderState& dec)
    {
        // Spaces the NLSFs evenly, which describes a flat spectrum: order 10 gives a step of 2978
        // and values from 2978 to 29780.
        const std::int32_t step_Q15 = 32767 / (dec.LPC_order + 1);
        std::int32_t acc_Q15 = 0;
        for (int i = 0; i < dec.LPC_order; ++i)
        {
            acc_Q15 += step_Q15;
            dec.sCNG.CNG_smth_NLSF_Q15[i] = acc_Q15;
        }
        // With zero gain the noise is silent until an inactive frame has been learned.
        dec.sCNG.CNG_smth_Gain_Q16 = 0;
        dec.sCNG.rand_seed = 3176576;
    }

    void Cng(DecoderState& dec, const DecoderControl& ctrl, std::int16_t* signal, int length)
    {
        CngState& cng = dec.sCNG;
        if (dec.fs_kHz != cng.fs_kHz)
        {
            CngReset(dec);
            cng.fs_kHz = dec.fs_kHz;
        }
        const int sfl = dec.subfr_length;
        if (dec.lossCnt == 0 && dec.vadFlag == 0)
        {
            // Learn from an inactive frame: its spectrum, its loudest subframe's excitation, its level.
            for (int i = 0; i < dec.LPC_order; ++i)
                cng.CNG_smth_NLSF_Q15[i] += SMULWB(dec.prevNLSF_Q15[i] - cng.CNG_smth_NLSF_Q15[i], CngNlsfSmth_Q16);
            std::int32_t maxGain_Q16 = 0;
            int subfr = 0;
            for (int i = 0; i < NbSubframes; ++i)
                if (ctrl.Gains_Q16[i] > maxGain_Q16)
                {
                    maxGain_Q16 = ctrl.Gains_Q16[i];
                    subfr = i;
                }
            // Moves the older subframes back before the newest is written at the front; the ranges
            // overlap, hence memmove.
            std::memmove(&cng.CNG_exc_buf_Q10[sfl], cng.CNG_exc_buf_Q10, sizeof(std::int32_t) * (NbSubframes - 1) * sfl);
            std::memcpy(cng.CNG_exc_buf_Q10, &dec.exc_Q10[subfr * sfl], sizeof(std::int32_t) * sfl);
            for (int i = 0; i < NbSubframes; ++i)
                cng.CNG_smth_Gain_Q16 += SMULWB(ctrl.Gains_Q16[i] - cng.CNG_smth_Gain_Q16, CngGainSmth_Q16);
        }

        if (dec.lossCnt)
        {
            std::int16_t cngSig[MaxFrameLength];
            CngExcitation(cngSig, cng.CNG_exc_buf_Q10, cng.CNG_smth_Gain_Q16, length, cng.rand_seed);
            std::int16_t lpc_Q12[MaxLpcOrder];
            Nlsf2AStable(lpc_Q12, cng.CNG_smth_NLSF_Q15, dec.LPC_order);
            // Filters in place. The gain is already in the excitation, so the filter gets unity
            // gain, and its memory carries over from one lost frame to the next.
            LpcSynthesisFilter(cngSig, lpc_Q12, 1 << 26, cng.CNG_synth_state, cngSig, length, dec.LPC_order);
            for (int i = 0; i < length; ++i)
                signal[i] = SAT16(signal[i] + cngSig[i]);
        }
        else
            std::fill(cng.CNG_synth_state, cng.CNG_synth_state + dec.LPC_order, 0);
    }
}
