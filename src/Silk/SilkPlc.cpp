/*
 * Replaces lost frames with a decaying continuation of the last good one and smooths the return to
 * real data. On a good frame Plc records pitch, gains and LPC coefficients; on a lost one it
 * builds an excitation from the pitch predictor and old excitation used as noise, then runs the
 * LPC synthesis. PlcGlueFrames uses the energy of the last concealed frame to fade in a louder
 * good one. All of this shares dec.sPLC and lossCnt, which is raised here but not cleared: it must
 * be 0 again before a good frame reaches PlcGlueFrames.
 */
#include "Silk/SilkPlc.h"

#include "Silk/SilkDecodeCore.h"
#include "Silk/SilkFilters.h"
#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkNlsf.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr std::int32_t BweCoef_Q16 = 64880;     // 0.99
        constexpr std::int32_t PitchDriftFac_Q16 = 655; // 1 % per subframe
        constexpr int MaxPitchLagMs = 18;
        constexpr std::int32_t VPitchGainStartMin_Q14 = 11469; // 0.7
        constexpr std::int32_t VPitchGainStartMax_Q14 = 15565; // 0.95
        constexpr int RandBufSize = 128;
        constexpr int RandBufMask = RandBufSize - 1;
        constexpr int Log2InvLpcGainHighThres = 3;
        constexpr int Log2InvLpcGainLowThres = 8;

        void PlcUpdate(DecoderState& dec, const DecoderControl& ctrl)
        {
            PlcState& plc = dec.sPLC;
            dec.prev_sigtype = ctrl.sigtype;
            std::int32_t ltpGain_Q14 = 0;
            if (ctrl.sigtype == SigTypeVoiced)
            {
                // The last subframe that still holds a pitch pulse with the strongest taps.
                for (int j = 0; j * dec.subfr_length < ctrl.pitchL[NbSubframes - 1] && j < NbSubframes; ++j)
                {
                    // Runs backwards from the last subframe and stops once a full pitch period is
                    // covered: with 80-sample subframes and a last lag of 100, subframes 3 and 2
                    // are examined.
                    const std::int16_t* taps = &ctrl.LTPCoef_Q14[(NbSubframes - 1 - j) * LtpOrder];
                    std::int32_t sum = 0;
                    for (int i = 0; i < LtpOrder; ++i)
                        sum += taps[i];
                    // A tie keeps the later subframe. If no sum is positive, the gain stays 0 and
                    // the lag kept from earlier frames remains.
                    if (sum > ltpGain_Q14)
                    {
                        ltpGain_Q14 = sum;
                        std::memcpy(plc.LTPCoef_Q14, taps, sizeof(std::int16_t) * LtpOrder);
                        plc.pitchL_Q8 = ctrl.pitchL[NbSubframes - 1 - j] << 8;
                    }
                }
                // One centre tap carrying the whole gain, limited to 0.7 ... 0.95.
                std::fill(plc.LTPCoef_Q14, plc.LTPCoef_Q14 + LtpOrder, std::int16_t{0});
                plc.LTPCoef_Q14[LtpOrder / 2] = static_cast<std::int16_t>(ltpGain_Q14);
                if (ltpGain_Q14 < VPitchGainStartMin_Q14)
                {
                    // A gain of 0.5 (8192) gives a scale of 1433 and ends at 11464, just under 0.7
                    // through truncation. The max only prevents a division by zero; a zero tap
                    // stays zero.
                    const std::int32_t scale_Q10 = (VPitchGainStartMin_Q14 << 10) / std::max(ltpGain_Q14, 1);
                    for (auto& t : plc.LTPCoef_Q14)
                        t = static_cast<std::int16_t>(SMULBB(t, scale_Q10) >> 10);
                }
                else if (ltpGain_Q14 > VPitchGainStartMax_Q14)
                {
                    // This ratio is below 1, so it fits 16 bits even in Q14: a gain of 20000 gives
                    // 12750 and ends at 15563.
                    const std::int32_t scale_Q14 = (VPitchGainStartMax_Q14 << 14) / std::max(ltpGain_Q14, 1);
                    for (auto& t : plc.LTPCoef_Q14)
                        t = static_cast<std::int16_t>(SMULBB(t, scale_Q14) >> 14);
                }
            }
            else
            {
                // Without a pitch the lag is parked at the 18 ms maximum and the taps are zero, so
                // concealment after an unvoiced frame consists of noise alone.
                plc.pitchL_Q8 = SMULBB(dec.fs_kHz, 18) << 8;
                std::fill(plc.LTPCoef_Q14, plc.LTPCoef_Q14 + LtpOrder, std::int16_t{0});
            }
            std::memcpy(plc.prevLPC_Q12, ctrl.PredCoef_Q12[1], sizeof(std::int16_t) * dec.LPC_order);
            plc.prevLTP_scale_Q14 = static_cast<std::int16_t>(ctrl.LTP_scale_Q14);
            std::memcpy(plc.prevGain_Q16, ctrl.Gains_Q16, sizeof(plc.prevGain_Q16));
        }

        void PlcConceal(DecoderState& dec, DecoderControl& ctrl, std::int16_t* signal)
        {
            PlcState& plc = dec.sPLC;
            const int fl = dec.frame_length;
            const int sfl = dec.subfr_length;

            // Moves the newest frame of excitation history into the lower half; the loop below
            // writes the concealed frame above it.
            std::memmove(dec.sLTP_Q16, &dec.sLTP_Q16[fl], sizeof(std::int32_t) * fl);
            // Changes the stored filter itself, so the widening accumulates over a run of losses:
            // after three frames the factor is about 0.97.
            BwExpander(plc.prevLPC_Q12, dec.LPC_order, BweCoef_Q16);

            // The quieter of the last two subframes' excitation becomes the noise source.
            std::int16_t excBuf[MaxFrameLength];
            std::int16_t* excPtr = excBuf;
            for (int k = NbSubframes / 2; k < NbSubframes; ++k)
            {
                // The stored excitation has no gain applied. Each subframe is scaled by its own
                // gain here, so that the energies compare as heard.
                for (int i = 0; i < sfl; ++i)
                    excPtr[i] = static_cast<std::int16_t>(SMULWW(dec.exc_Q10[i + k * sfl], plc.prevGain_Q16[k]) >> 10);
                excPtr += sfl;
            }
            std::int32_t energy1 = 0;
            std::int32_t energy2 = 0;
            int shift1 = 0;
            int shift2 = 0;
            SumSqrShift(energy1, shift1, excBuf, sfl);
            SumSqrShift(energy2, shift2, &excBuf[sfl], sfl);
            // Each energy is shifted by the other's shift, which puts both on the same scale. The
            // pointer then selects 128 samples ending with the quieter subframe: for 80-sample
            // subframes from index 112 or 192. The max covers frames too short for that.
            const std::int32_t* randPtr = (energy1 >> shift2) < (energy2 >> shift1)
                ? &dec.exc_Q10[std::max(0, 3 * sfl - RandBufSize)]
                : &dec.exc_Q10[std::max(0, fl - RandBufSize)];

            // Points into the stored state, so the decay applied per subframe carries on into the
            // next lost frame.
            std::int16_t* B_Q14 = plc.LTPCoef_Q14;
            std::int16_t randScale_Q14 = plc.randScale_Q14;
            // lossCnt still counts only the earlier losses here, so the first lost frame uses
            // entry 0; long runs stay on the last entry.
            const int attIx = std::min(NB_ATT - 1, dec.lossCnt);
            const std::int32_t harmGain_Q15 = HARM_ATT_Q15[attIx];
            std::int32_t randGain_Q15 =
                dec.prev_sigtype == SigTypeVoiced ? PLC_RAND_ATTENUATE_V_Q15[attIx] : PLC_RAND_ATTENUATE_UV_Q15[attIx];

            if (dec.lossCnt == 0)
            {
                randScale_Q14 = 1 << 14;
                if (dec.prev_sigtype == SigTypeVoiced)
                {
                    // Less noise where the pitch predictor carried the signal.
                    for (int i = 0; i < LtpOrder; ++i)
                        randScale_Q14 = static_cast<std::int16_t>(randScale_Q14 - B_Q14[i]);
                    // With a pitch gain of 0.95 only 819 would remain, so the floor of 3277
                    // applies.
                    randScale_Q14 = std::max<std::int16_t>(3277, randScale_Q14); // 0.2
                    randScale_Q14 = static_cast<std::int16_t>(SMULBB(randScale_Q14, plc.prevLTP_scale_Q14) >> 14);
                }
                if (dec.prev_sigtype == SigTypeUnvoiced)
                {
                    // Less noise through a filter with high prediction gain.
                    std::int32_t invGain_Q30 = 0;
                    LpcInversePredGain(invGain_Q30, plc.prevLPC_Q12, dec.LPC_order);
                    // The inverse gain is limited to 1/256 ... 1/8 and then multiplied by 8,
                    // giving a factor between 1/32 and 1. An inverse gain of 1/16 halves the noise
                    // gain.
                    std::int32_t downScale_Q30 = std::min((1 << 30) >> Log2InvLpcGainHighThres, invGain_Q30);
                    downScale_Q30 = std::max((1 << 30) >> Log2InvLpcGainLowThres, downScale_Q30);
                    downScale_Q30 <<= Log2InvLpcGainHighThres;
                    randGain_Q15 = SMULWB(downScale_Q30, randGain_Q15) >> 14;
                }
            }

            std::int32_t randSeed = plc.rand_seed;
            int lag = RSHIFT_ROUND(plc.pitchL_Q8, 8);
            int sLTPBufIdx = fl;
            std::int32_t sig_Q10[MaxFrameLength];
            std::int32_t* sigPtr = sig_Q10;
            for (int k = 0; k < NbSubframes; ++k)
            {
                // Keeps the oldest of the five taps inside the buffer: at the largest lag, fl - 3,
                // the first read touches index 1.
                lag = std::clamp(lag, 0, fl - LtpOrder / 2 - 1);
                // Offset by two so that the middle tap, predLag[-2], falls exactly lag samples
                // back. Lags shorter than a subframe read samples written earlier in the same
                // loop, which repeats the period.
                const std::int32_t* predLag = &dec.sLTP_Q16[sLTPBufIdx - lag + LtpOrder / 2];
                for (int i = 0; i < sfl; ++i)
                {
                    randSeed = Rand(randSeed);
                    // The top seven bits of the seed pick one of the 128 noise samples.
                    const int idx = (randSeed >> 25) & RandBufMask;
                    std::int32_t ltpPred_Q14 = SMULWB(predLag[0], B_Q14[0]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-1], B_Q14[1]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-2], B_Q14[2]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-3], B_Q14[3]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-4], B_Q14[4]);
                    ++predLag;
                    // Q10 times Q14 with a 16-bit shift leaves Q8, and the shift by 2 restores
                    // Q10. The prediction arrives in Q14 and is brought to Q10 before the two are
                    // added.
                    std::int32_t exc_Q10 = ShlWrap(SMULWB(randPtr[idx], randScale_Q14), 2);
                    exc_Q10 = AddWrap(exc_Q10, RSHIFT_ROUND(ltpPred_Q14, 4));
                    dec.sLTP_Q16[sLTPBufIdx++] = ShlWrap(exc_Q10, 6);
                    sigPtr[i] = exc_Q10;
                }
                sigPtr += sfl;
                for (int j = 0; j < LtpOrder; ++j)
                    B_Q14[j] = static_cast<std::int16_t>(SMULBB(harmGain_Q15, B_Q14[j]) >> 15);
                randScale_Q14 = static_cast<std::int16_t>(SMULBB(randScale_Q14, randGain_Q15) >> 15);
                // The lag grows by about 1 % per subframe up to 18 ms: 100 samples (25600 in Q8)
                // become 25855, which rounds to 101. The fraction bits keep such small steps from
                // being lost.
                plc.pitchL_Q8 = AddWrap(plc.pitchL_Q8, SMULWB(plc.pitchL_Q8, PitchDriftFac_Q16));
                plc.pitchL_Q8 = std::min(plc.pitchL_Q8, SMULBB(MaxPitchLagMs, dec.fs_kHz) << 8);
                lag = RSHIFT_ROUND(plc.pitchL_Q8, 8);
            }

            // LPC synthesis with the widened filter, then the last kept gain.
            sigPtr = sig_Q10;
            for (int k = 0; k < NbSubframes; ++k)
            {
                ShortTermSynthesis(sigPtr, sigPtr, dec.sLPC_Q14, plc.prevLPC_Q12, dec.LPC_order, sfl);
                // The newest MaxLpcOrder states move to the front, where the next subframe or the
                // next frame expects its filter history.
                std::memmove(dec.sLPC_Q14, &dec.sLPC_Q14[sfl], sizeof(std::int32_t) * MaxLpcOrder);
                sigPtr += sfl;
            }
            for (int i = 0; i < fl; ++i)
                signal[i] = SAT16(RSHIFT_ROUND(SMULWW(sig_Q10[i], plc.prevGain_Q16[NbSubframes - 1]), 10));

            plc.rand_seed = randSeed;
            plc.randScale_Q14 = randScale_Q14;
            // All four subframes report the lag reached after the last drift step, so ctrl
            // describes the concealed signal.
            for (auto& p : ctrl.pitchL)
                p = lag;
        }
    }

    void PlcReset(DecoderState& dec)
    {
        dec.sPLC.pitchL_Q8 = dec.frame_length >> 1;
    }

    void Plc(DecoderState& dec, DecoderControl& ctrl, std::int16_t* signal, int /*length*/, int lost)
    {
        // Must come before either branch, because a lag stored at another sampling rate means a
        // different period.
        if (dec.fs_kHz != dec.sPLC.fs_kHz)
        {
            PlcReset(dec);
            dec.sPLC.fs_kHz = dec.fs_kHz;
        }
        if (lost)
        {
            PlcConceal(dec, ctrl, signal);
            ++dec.lossCnt;
        }
        else
            PlcUpdate(dec, ctrl);
    }

    void PlcGlueFrames(DecoderState& dec, std::int16_t* signal, int length)
    {
        PlcState& plc = dec.sPLC;
        if (dec.lossCnt)
        {
            // Overwritten on each lost frame, so the comparison later uses the last concealed
            // frame, the one next to the good signal.
            SumSqrShift(plc.conc_energy, plc.conc_energy_shift, signal, length);
            plc.last_frame_lost = 1;
            return;
        }
        if (plc.last_frame_lost)
        {
            std::int32_t energy = 0;
            int energyShift = 0;
            SumSqrShift(energy, energyShift, signal, length);
            // The two energies carry different scale shifts; the one with the smaller shift is
            // reduced so that both can be compared directly.
            if (energyShift > plc.conc_energy_shift)
                plc.conc_energy >>= energyShift - plc.conc_energy_shift;
            else if (energyShift < plc.conc_energy_shift)
                energy >>= plc.conc_energy_shift - energyShift;

            if (energy > plc.conc_energy)
            {
                // Fade in from sqrt(concealed / new) to 1 over the frame.
                const int lz = CLZ32(plc.conc_energy) - 1;
                // Normalising the numerator and shifting the denominator by the remainder of 24
                // bits yields the ratio in Q24, whose square root is in Q12. A ratio of 1/4 starts
                // the gain at about 2048, that is 0.5.
                plc.conc_energy = ShlWrap(plc.conc_energy, lz);
                energy >>= std::max(24 - lz, 0);
                const std::int32_t frac_Q24 = plc.conc_energy / std::max(energy, 1);
                std::int32_t gain_Q12 = SQRT_APPROX(frac_Q24);
                // The division truncates: from 2048 over 320 samples the step is 6 rather than
                // 6.4, so the last sample gets 3962, slightly under 4096.
                const std::int32_t slope_Q12 = ((1 << 12) - gain_Q12) / length;
                for (int i = 0; i < length; ++i)
                {
                    signal[i] = static_cast<std::int16_t>((gain_Q12 * signal[i]) >> 12);
                    gain_Q12 = std::min(gain_Q12 + slope_Q12, 1 << 12);
                }
            }
        }
        // Cleared even if no fade was needed, so that only the first good frame after a loss is
        // adjusted.
        plc.last_frame_lost = 0;
    }
}
