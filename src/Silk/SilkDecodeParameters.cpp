/*
 * Reads one frame's parameters and pulses from the range coder and turns them into filters, gains,
 * lags and taps for synthesis. DecodeParameters reads the fields in bitstream order, and each read
 * advances the shared coder state, so no read may be skipped or moved. What is read early selects
 * tables for later: the rate sets the order and codebooks, the signal type picks gain and NLSF
 * tables. Failures are left in rc.error for the caller to test afterwards. Values that the next
 * frame depends on are stored in dec.
 */
#include "Silk/SilkDecoder.h"

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkGain.h"
#include "Silk/SilkNlsf.h"
#include "Silk/SilkPulses.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr int MaxNlsfStages = 10;
        constexpr std::int32_t BweAfterLoss_Q16 = 63570; // 0.97

        // Each rate has its own table, as a lag counted in samples spans a wider range at higher
        // rates; the default case serves 24 kHz.
        int DecodePitchLagIndex(RangeCoder& rc, int fs_kHz)
        {
            switch (fs_kHz)
            {
            case 8: return RangeDecode(rc, SKP_Silk_pitch_lag_NB_CDF, SKP_Silk_pitch_lag_NB_CDF_offset);
            case 12: return RangeDecode(rc, SKP_Silk_pitch_lag_MB_CDF, SKP_Silk_pitch_lag_MB_CDF_offset);
            case 16: return RangeDecode(rc, SKP_Silk_pitch_lag_WB_CDF, SKP_Silk_pitch_lag_WB_CDF_offset);
            default: return RangeDecode(rc, SKP_Silk_pitch_lag_SWB_CDF, SKP_Silk_pitch_lag_SWB_CDF_offset);
            }
        }

        // Index 0 stands for the shortest lag at this rate. The contour then shifts that common
        // lag separately for each subframe, with one table for 8 kHz and another for the higher
        // rates.
        void DecodePitch(int lagIndex, int contourIndex, std::int32_t* pitchL, int fs_kHz)
        {
            const int lag = PITCH_EST_MIN_LAG_MS * fs_kHz + lagIndex;
            for (int i = 0; i < PITCH_EST_NB_SUBFR; ++i)
                pitchL[i] = lag + (fs_kHz == 8 ? SKP_Silk_CB_lags_stage2[i][contourIndex]
                                               : SKP_Silk_CB_lags_stage3[i][contourIndex]);
        }
    }

    // Passing null for pulses still decodes them, into scratch, because the fields behind them
    // can't be reached otherwise. Without fullDecoding the conversion from NLSFs to filters is
    // skipped, but prevNLSF_Q15 is still updated. The caller must have initialised the range coder
    // at the start of the packet.
    void DecodeParameters(DecoderState& dec, DecoderControl& ctrl, std::int32_t* pulses, bool fullDecoding)
    {
        RangeCoder& rc = dec.sRC;
        std::int32_t scratch[MaxFrameLength];
        std::int32_t* q = pulses ? pulses : scratch;

        // The packet's first frame carries the internal rate.
        if (dec.nFramesDecoded == 0)
        {
            // Has to come first, since DecoderSetFs sets the frame length, filter order and
            // codebooks that the reads below use.
            const int ix = RangeDecode(rc, SKP_Silk_SamplingRates_CDF, SKP_Silk_SamplingRates_offset);
            if (ix < 0 || ix > 3)
            {
                rc.error = RangeCoderIllegalSamplingRate;
                return;
            }
            // On an earlier error the index reads as 0 and sets up 8 kHz; the caller restores its rate.
            DecoderSetFs(dec, SKP_Silk_SamplingRates_table[ix]);
        }

        // Signal type and quantisation offset type.
        const int typeOffset = dec.nFramesDecoded == 0
            ? RangeDecode(rc, SKP_Silk_type_offset_CDF, SKP_Silk_type_offset_CDF_offset)
            : RangeDecode(rc, SKP_Silk_type_offset_joint_CDF[dec.typeOffsetPrev], SKP_Silk_type_offset_CDF_offset);
        // The low bit is the offset type and the rest the signal type: 3 gives 1 and 1, 2 gives 1
        // and 0.
        ctrl.sigtype = typeOffset >> 1;
        ctrl.QuantOffsetType = typeOffset & 1;
        // Selects the table for this field in the packet's next frame.
        dec.typeOffsetPrev = typeOffset;

        // Gains.
        int gainIx[NbSubframes];
        // The first frame codes its first gain outright, with a table chosen by signal type. Later
        // frames code it as a change, as do the remaining subframes of every frame, and
        // LastGainIndex carries the reference across.
        gainIx[0] = dec.nFramesDecoded == 0
            ? RangeDecode(rc, SKP_Silk_gain_CDF[ctrl.sigtype], SKP_Silk_gain_CDF_offset)
            : RangeDecode(rc, SKP_Silk_delta_gain_CDF, SKP_Silk_delta_gain_CDF_offset);
        for (int i = 1; i < NbSubframes; ++i)
            gainIx[i] = RangeDecode(rc, SKP_Silk_delta_gain_CDF, SKP_Silk_delta_gain_CDF_offset);
        GainsDequant(ctrl.Gains_Q16, gainIx, dec.LastGainIndex, dec.nFramesDecoded);

        // NLSFs: one index per codebook stage, then the interpolation factor.
        const NlsfCodebook& cb = *dec.psNLSF_CB[ctrl.sigtype];
        int nlsfIx[MaxNlsfStages];
        // The indices land in nlsfIx, so a codebook may have at most MaxNlsfStages stages.
        RangeDecodeMulti(rc, nlsfIx, cb.StartPtr, cb.MiddleIx, cb.nStages);
        std::int32_t nlsf_Q15[MaxLpcOrder];
        NlsfMsvqDecode(nlsf_Q15, cb, nlsfIx, dec.LPC_order);

        // Counted in quarters, with 4 meaning the new NLSFs alone. It is read even when the reset
        // case below overrides it, which keeps the coder in step with the stream.
        ctrl.NLSFInterpCoef_Q2 =
            RangeDecode(rc, SKP_Silk_NLSF_interpolation_factor_CDF, SKP_Silk_NLSF_interpolation_factor_offset);
        // No interpolation from the state left before a reset (e.g. a rate switch).
        if (dec.first_frame_after_reset == 1)
            ctrl.NLSFInterpCoef_Q2 = 4;

        if (fullDecoding)
        {
            // Entry 1 serves the second half of the frame and uses the new NLSFs directly; entry 0
            // serves the first half and may be interpolated from the previous frame.
            Nlsf2AStable(ctrl.PredCoef_Q12[1], nlsf_Q15, dec.LPC_order);
            if (ctrl.NLSFInterpCoef_Q2 < 4)
            {
                std::int32_t nlsf0_Q15[MaxLpcOrder];
                NlsfInterpolate(nlsf0_Q15, dec.prevNLSF_Q15, nlsf_Q15, ctrl.NLSFInterpCoef_Q2, dec.LPC_order);
                Nlsf2AStable(ctrl.PredCoef_Q12[0], nlsf0_Q15, dec.LPC_order);
            }
            else
                std::memcpy(ctrl.PredCoef_Q12[0], ctrl.PredCoef_Q12[1], sizeof(std::int16_t) * dec.LPC_order);
        }
        // Must follow the interpolation, which needs the old values. Cng later reads these as the
        // current frame's spectrum.
        std::memcpy(dec.prevNLSF_Q15, nlsf_Q15, sizeof(std::int32_t) * dec.LPC_order);

        // After a loss the filters are widened so that the new frame starts softly.
        if (dec.lossCnt)
        {
            // lossCnt still holds the count from before this frame, because DecodeFrame clears it
            // after synthesis.
            BwExpander(ctrl.PredCoef_Q12[0], dec.LPC_order, BweAfterLoss_Q16);
            BwExpander(ctrl.PredCoef_Q12[1], dec.LPC_order, BweAfterLoss_Q16);
        }

        if (ctrl.sigtype == SigTypeVoiced)
        {
            // Lag, contour, taps and scale are present in the stream for voiced frames alone.
            const int lagIx = DecodePitchLagIndex(rc, dec.fs_kHz);
            const int contourIx = dec.fs_kHz == 8
                ? RangeDecode(rc, SKP_Silk_pitch_contour_NB_CDF, SKP_Silk_pitch_contour_NB_CDF_offset)
                : RangeDecode(rc, SKP_Silk_pitch_contour_CDF, SKP_Silk_pitch_contour_CDF_offset);
            DecodePitch(lagIx, contourIx, ctrl.pitchL, dec.fs_kHz);

            // LTP taps: a codebook, then one vector of it per subframe.
            ctrl.PERIndex = RangeDecode(rc, SKP_Silk_LTP_per_index_CDF, SKP_Silk_LTP_per_index_CDF_offset);
            const std::int16_t* cbk_Q14 = SKP_Silk_LTP_vq_ptrs_Q14[ctrl.PERIndex];
            for (int k = 0; k < NbSubframes; ++k)
            {
                const int ix = RangeDecode(rc, SKP_Silk_LTP_gain_CDF_ptrs[ctrl.PERIndex],
                    SKP_Silk_LTP_gain_CDF_offsets[ctrl.PERIndex]);
                // Each vector is LtpOrder consecutive taps, so with five taps index 3 copies
                // entries 15 to 19.
                std::memcpy(&ctrl.LTPCoef_Q14[k * LtpOrder], &cbk_Q14[ix * LtpOrder], sizeof(std::int16_t) * LtpOrder);
            }
            const int scaleIx = RangeDecode(rc, SKP_Silk_LTPscale_CDF, SKP_Silk_LTPscale_offset);
            ctrl.LTP_scale_Q14 = SKP_Silk_LTPScales_table_Q14[scaleIx];
        }
        else
        {
            // Gives unvoiced frames defined values; DecodeFrame stores the last lag as lagPrev
            // whatever the signal type.
            std::fill(ctrl.pitchL, ctrl.pitchL + NbSubframes, 0);
            std::fill(ctrl.LTPCoef_Q14, ctrl.LTPCoef_Q14 + NbSubframes * LtpOrder, std::int16_t{0});
            ctrl.PERIndex = 0;
            ctrl.LTP_scale_Q14 = 0;
        }

        // Starts the sign dither in DecodeCore.
        ctrl.Seed = RangeDecode(rc, SKP_Silk_Seed_CDF, SKP_Silk_Seed_offset);
        ctrl.RateLevelIndex = DecodePulses(rc, q, dec.frame_length, ctrl.sigtype, ctrl.QuantOffsetType);
        dec.vadFlag = RangeDecode(rc, SKP_Silk_vadflag_CDF, SKP_Silk_vadflag_offset);
        dec.FrameTermination = RangeDecode(rc, SKP_Silk_FrameTermination_CDF, SKP_Silk_FrameTermination_offset);

        int nBytesUsed = 0;
        RangeCoderGetLength(rc, nBytesUsed);
        // A buffer of 50 bytes with 48 used leaves 2. A negative result means that the reads ran
        // past the end, and at exactly zero the coder's final state is checked as well.
        dec.nBytesLeft = rc.bufferLength - nBytesUsed;
        if (dec.nBytesLeft < 0)
            rc.error = RangeCoderReadBeyondBuffer;
        if (dec.nBytesLeft == 0)
            RangeDecCheckAfterDecoding(rc);
    }
}
