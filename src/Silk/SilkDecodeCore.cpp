/*
 * Turns decoded pulses and parameters into one frame of 16-bit samples. DecodeCore builds the
 * excitation for the whole frame, then per subframe adds pitch prediction if voiced, runs
 * ShortTermSynthesis and applies the gain. The prediction states in dec are kept divided by the
 * gain, so they are rescaled whenever the gain changes. The front of dec.outBuf must hold the
 * previous frame's output, since the pitch history is rebuilt from it.
 */
#include "Silk/SilkDecodeCore.h"

#include "Silk/SilkFilters.h"
#include "Silk/SilkFixedPoint.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    // Recursive: each output is appended to sLPC_Q14 and becomes history for the next. The buffer
    // needs room for MaxLpcOrder + length values, and the caller moves the last ones to the front
    // before the next call.
    void ShortTermSynthesis(std::int32_t* vec_Q10, const std::int32_t* res_Q10, std::int32_t* sLPC_Q14,
        const std::int16_t* A_Q12, int order, int length)
    {
        for (int i = 0; i < length; ++i)
        {
            // Each product fits 31 bits; their sum taken modulo 2^32 is the wrapping SMLAWB chain.
            const std::int32_t* past = &sLPC_Q14[MaxLpcOrder + i - 1];
            std::int64_t acc = 0;
            for (int j = 0; j < order; ++j)
                acc += (static_cast<std::int64_t>(past[-j]) * A_Q12[j]) >> 16;
            const std::int32_t pred_Q10 = static_cast<std::int32_t>(acc);
            vec_Q10[i] = AddWrap(res_Q10[i], pred_Q10);
            // Q14 times Q12 shifted down by 16 gave a Q10 prediction; four more bits bring the
            // result back to the Q14 of the history.
            sLPC_Q14[MaxLpcOrder + i] = ShlWrap(vec_Q10[i], 4);
        }
    }

    void DecodeCore(DecoderState& dec, DecoderControl& ctrl, std::int16_t* xq, const std::int32_t* q)
    {
        const int fl = dec.frame_length;
        const int sfl = dec.subfr_length;
        const int order = dec.LPC_order;
        const std::int32_t offset_Q10 = SKP_Silk_Quantization_Offsets_Q10[ctrl.sigtype][ctrl.QuantOffsetType];
        // A factor of 4 means that both halves of the frame share one filter; below 4 the first
        // half has its own.
        const bool nlsfInterpolated = ctrl.NLSFInterpCoef_Q2 < 4;

        // Excitation: pulses plus the quantisation offset, signs dithered by the seed.
        std::int32_t seed = ctrl.Seed;
        for (int i = 0; i < fl; ++i)
        {
            seed = Rand(seed);
            const std::int32_t dither = seed >> 31;
            const std::int32_t e = AddWrap(ShlWrap(q[i], 10), offset_Q10);
            // Negates e when dither is -1 and leaves it alone when dither is 0: 100 ^ -1 is -101,
            // and subtracting -1 gives -100.
            dec.exc_Q10[i] = SubWrap(e ^ dither, dither);
            // The pulse feeds the seed, so the later signs depend on the pulses before them and
            // the loop has to run in sample order.
            seed = AddWrap(seed, q[i]);
        }

        std::int16_t sLTP[MaxFrameLength];
        std::int32_t vec_Q10[MaxFrameLength / NbSubframes];
        std::int32_t filtState[MaxLpcOrder];
        const std::int32_t* pexc_Q10 = dec.exc_Q10;
        std::int32_t* pres_Q10 = dec.res_Q10;
        std::int16_t* pxq = &dec.outBuf[fl];
        int sLTPBufIdx = fl;

        for (int k = 0; k < NbSubframes; ++k)
        {
            const std::int16_t* A_Q12 = ctrl.PredCoef_Q12[k >> 1];
            std::int16_t* B_Q14 = &ctrl.LTPCoef_Q14[k * LtpOrder];
            const std::int32_t gain_Q16 = ctrl.Gains_Q16[k];
            int sigtype = ctrl.sigtype;

            // The lower bound avoids a division by zero, and the cap lets the value be shifted up
            // by 16 bits below without overflow. A gain of 4.0 gives about 16384, which is 0.25 in
            // Q16.
            std::int32_t invGain_Q16 = INVERSE32_varQ(std::max(gain_Q16, 1), 32);
            invGain_Q16 = std::min(invGain_Q16, 32767);
            std::int32_t gainAdj_Q16 = 1 << 16;
            // Ratio of new to old inverse gain: when the gain doubles, the inverse drops from
            // 16384 to 8192 and the stored states are halved.
            if (invGain_Q16 != dec.prev_inv_gain_Q16)
                gainAdj_Q16 = DIV32_varQ(invGain_Q16, dec.prev_inv_gain_Q16, 16);

            // No abrupt switch from voiced concealment to unvoiced decoding.
            if (dec.lossCnt && dec.prev_sigtype == SigTypeVoiced && ctrl.sigtype == SigTypeUnvoiced &&
                k < NbSubframes / 2)
            {
                std::fill(B_Q14, B_Q14 + LtpOrder, std::int16_t{0});
                B_Q14[LtpOrder / 2] = 1 << 12; // 0.25
                sigtype = SigTypeVoiced;
                ctrl.pitchL[k] = dec.lagPrev;
            }

            int lag = 0;
            if (sigtype == SigTypeVoiced)
            {
                // Lags beyond a frame never come from the tables; keep every read inside the buffers.
                lag = std::clamp<int>(ctrl.pitchL[k], 0, fl - LtpOrder / 2 - 1);
                // With interpolation the test is k & 1, so the history is rebuilt at subframes 0
                // and 2, where the filter changes. Without it the test is k & 3, which is true for
                // subframe 0 alone.
                if ((k & (3 - (nlsfInterpolated ? 2 : 0))) == 0)
                {
                    // Re-whiten the past output with this subframe's filter to rebuild the LTP state.
                    const int startIdx = std::clamp(fl - lag - order - LtpOrder / 2, 0, fl - order);
                    // The filter starts from zero, so its first outputs are a warm-up and startIdx
                    // lies order samples early. With fl = 480, lag = 100 and order = 16 it starts
                    // at 362, and the 102 values from 378 on are the ones used.
                    std::fill(filtState, filtState + order, 0);
                    MaPrediction(&dec.outBuf[startIdx + k * sfl], A_Q12, filtState, sLTP + startIdx, fl - startIdx,
                        order);
                    std::int32_t invGain_Q32 = invGain_Q16 << 16;
                    if (k == 0) // LTP downscaling against error propagation
                        invGain_Q32 = ShlWrap(SMULWB(invGain_Q32, ctrl.LTP_scale_Q14), 2);
                    for (int i = 0; i < lag + LtpOrder / 2; ++i)
                        dec.sLTP_Q16[sLTPBufIdx - i - 1] = SMULWB(invGain_Q32, sLTP[fl - i - 1]);
                }
                else if (gainAdj_Q16 != (1 << 16))
                {
                    // The filter is unchanged here, so the existing history just needs rescaling
                    // to the new gain.
                    for (int i = 0; i < lag + LtpOrder / 2; ++i)
                        dec.sLTP_Q16[sLTPBufIdx - i - 1] = SMULWW(gainAdj_Q16, dec.sLTP_Q16[sLTPBufIdx - i - 1]);
                }
            }

            for (int i = 0; i < MaxLpcOrder; ++i)
                dec.sLPC_Q14[i] = SMULWW(gainAdj_Q16, dec.sLPC_Q14[i]);
            // Also survives the frame, so the next frame's first subframe is scaled relative to
            // this one.
            dec.prev_inv_gain_Q16 = invGain_Q16;

            if (sigtype == SigTypeVoiced)
            {
                // Centres the five taps on the lag: predLag[-2] is the sample exactly lag
                // positions back.
                const std::int32_t* predLag = &dec.sLTP_Q16[sLTPBufIdx - lag + LtpOrder / 2];
                for (int i = 0; i < sfl; ++i)
                {
                    std::int32_t ltpPred_Q14 = SMULWB(predLag[0], B_Q14[0]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-1], B_Q14[1]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-2], B_Q14[2]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-3], B_Q14[3]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-4], B_Q14[4]);
                    ++predLag;
                    pres_Q10[i] = AddWrap(pexc_Q10[i], RSHIFT_ROUND(ltpPred_Q14, 4));
                    // Q10 becomes Q16 and joins the history at once, because a short lag reads it
                    // again within this subframe.
                    dec.sLTP_Q16[sLTPBufIdx++] = ShlWrap(pres_Q10[i], 6);
                }
            }
            else
                std::memcpy(pres_Q10, pexc_Q10, sizeof(std::int32_t) * sfl);

            ShortTermSynthesis(vec_Q10, pres_Q10, dec.sLPC_Q14, A_Q12, order, sfl);
            for (int i = 0; i < sfl; ++i)
                pxq[i] = SAT16(RSHIFT_ROUND(SMULWW(vec_Q10[i], gain_Q16), 10));

            // The last MaxLpcOrder outputs become the history of the next subframe.
            std::memmove(dec.sLPC_Q14, &dec.sLPC_Q14[sfl], sizeof(std::int32_t) * MaxLpcOrder);
            pexc_Q10 += sfl;
            pres_Q10 += sfl;
            pxq += sfl;
        }
        std::memcpy(xq, &dec.outBuf[fl], sizeof(std::int16_t) * fl);
    }
}
