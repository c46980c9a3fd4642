/*
 * Turns one frame's indices and pulses into range-coder symbols, choosing each probability table
 * from the internal rate, the signal type, the place in the packet and symbols already coded.
 * EncodeParameters drives the sequence, and RateIndex and PitchLagCdf supply the choices that
 * depend on the rate. The order of the calls is the bitstream format, so it must match the order
 * of reading in the decoder.
 */
#include "Silk/SilkEncodeParameters.h"

#include "Silk/SilkPulses.h"
#include "Silk/SilkTables.h"

#include "ESS/Assert.h"

namespace Silk
{
    namespace
    {
        // Codes the position in the rate table, not the rate itself; a rate that is not in the
        // table halts.
        int RateIndex(int fs_kHz)
        {
            for (int i = 0; i < 4; ++i)
                if (SKP_Silk_SamplingRates_table[i] == fs_kHz)
                    return i;
            ESS_HALT("internal rate");
            return 0;
        }

        const std::uint16_t* PitchLagCdf(int fs_kHz)
        {
            switch (fs_kHz)
            {
            case 8: return SKP_Silk_pitch_lag_NB_CDF;
            case 12: return SKP_Silk_pitch_lag_MB_CDF;
            case 16: return SKP_Silk_pitch_lag_WB_CDF;
            default: return SKP_Silk_pitch_lag_SWB_CDF;
            }
        }
    }

    void EncodeParameters(RangeCoder& rc, const EncoderControl& ctrl, const std::int32_t* pulses, int fs_kHz,
        int frameLength, int frameInPacket, int& typeOffsetPrev, int vadFlag)
    {
        if (frameInPacket == 0)
            RangeEncode(rc, RateIndex(fs_kHz), SKP_Silk_SamplingRates_CDF);

        // Voiced frames give 0 or 1 and unvoiced ones 2 or 3. After the packet's first frame, the
        // previous value selects the row of the joint table.
        const int typeOffset = 2 * ctrl.sigtype + ctrl.QuantOffsetType;
        RangeEncode(rc, typeOffset,
            frameInPacket == 0 ? SKP_Silk_type_offset_CDF : SKP_Silk_type_offset_joint_CDF[typeOffsetPrev]);
        typeOffsetPrev = typeOffset;

        // Only the packet's first gain is absolute, with a table per signal type; the others are
        // differences, so a packet can be decoded without the one before it.
        RangeEncode(rc, ctrl.GainsIndices[0],
            frameInPacket == 0 ? SKP_Silk_gain_CDF[ctrl.sigtype] : SKP_Silk_delta_gain_CDF);
        for (int i = 1; i < NbSubframes; ++i)
            RangeEncode(rc, ctrl.GainsIndices[i], SKP_Silk_delta_gain_CDF);

        const NlsfCodebook& cb = fs_kHz == 8 ? (ctrl.sigtype ? SKP_Silk_NLSF_CB1_10 : SKP_Silk_NLSF_CB0_10)
                                             : (ctrl.sigtype ? SKP_Silk_NLSF_CB1_16 : SKP_Silk_NLSF_CB0_16);
        // One index per codebook stage, so NLSFIndices must hold cb.nStages entries.
        RangeEncodeMulti(rc, ctrl.NLSFIndices, cb.StartPtr, cb.nStages);
        RangeEncode(rc, ctrl.NLSFInterpCoef_Q2, SKP_Silk_NLSF_interpolation_factor_CDF);

        // Unvoiced frames carry no pitch or LTP symbols; the decoder knows this from the type
        // coded above.
        if (ctrl.sigtype == SigTypeVoiced)
        {
            RangeEncode(rc, ctrl.lagIndex, PitchLagCdf(fs_kHz));
            RangeEncode(rc, ctrl.contourIndex, fs_kHz == 8 ? SKP_Silk_pitch_contour_NB_CDF : SKP_Silk_pitch_contour_CDF);
            // Must come before the LTP indices, because it selects the table they are coded with.
            RangeEncode(rc, ctrl.PERIndex, SKP_Silk_LTP_per_index_CDF);
            for (int k = 0; k < NbSubframes; ++k)
                RangeEncode(rc, ctrl.LTPIndex[k], SKP_Silk_LTP_gain_CDF_ptrs[ctrl.PERIndex]);
            RangeEncode(rc, ctrl.LTP_scaleIndex, SKP_Silk_LTPscale_CDF);
        }

        RangeEncode(rc, ctrl.Seed, SKP_Silk_Seed_CDF);
        EncodePulses(rc, pulses, frameLength, ctrl.sigtype, ctrl.QuantOffsetType);
        RangeEncode(rc, vadFlag, SKP_Silk_vadflag_CDF);
    }
}
