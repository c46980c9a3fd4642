#pragma once

// Writes hand-made SILK frames for tests, symbol by symbol in the stream's order, so a
// test can reach parameter values that the reference streams never use.

#include "Silk/SilkPulses.h"
#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkTables.h"

#include <vector>

namespace SilkTestData
{
    struct FrameParams
    {
        int rateIx = 2;       // first frame only: 8, 12, 16, 24 kHz
        int typeOffset = 0;   // 2 * signal type (0 voiced) + offset type
        int gains[4] = {30, 4, 4, 4};
        int nlsf[10] = {};    // one index per stage
        int interp = 4;
        int lagIx = 0;        // voiced only
        int contour = 0;
        int per = 0;
        int ltp[4] = {};
        int ltpScale = 0;
        int seed = 0;
        std::vector<std::int32_t> pulses; // frame length values; empty for silence
        int vad = 1;
        int terminator = 0;
    };

    // Appends one frame to `rc`; `first` marks the packet's first frame.
    inline void WriteFrame(Silk::RangeCoder& rc, const FrameParams& f, bool first, int prevTypeOffset = 0)
    {
        using namespace Silk;
        static const int kFs[] = {8, 12, 16, 24};
        const int fs = kFs[f.rateIx];
        if (first)
            RangeEncode(rc, f.rateIx, SKP_Silk_SamplingRates_CDF);
        RangeEncode(rc, f.typeOffset, first ? SKP_Silk_type_offset_CDF : SKP_Silk_type_offset_joint_CDF[prevTypeOffset]);
        const int sigtype = f.typeOffset >> 1;
        RangeEncode(rc, f.gains[0], first ? SKP_Silk_gain_CDF[sigtype] : SKP_Silk_delta_gain_CDF);
        for (int i = 1; i < 4; ++i)
            RangeEncode(rc, f.gains[i], SKP_Silk_delta_gain_CDF);
        const NlsfCodebook& cb = fs == 8 ? (sigtype ? SKP_Silk_NLSF_CB1_10 : SKP_Silk_NLSF_CB0_10)
                                         : (sigtype ? SKP_Silk_NLSF_CB1_16 : SKP_Silk_NLSF_CB0_16);
        for (int s = 0; s < cb.nStages; ++s)
            RangeEncode(rc, f.nlsf[s], cb.StartPtr[s]);
        RangeEncode(rc, f.interp, SKP_Silk_NLSF_interpolation_factor_CDF);
        if (sigtype == 0)
        {
            const std::uint16_t* lagCdf = fs == 8 ? SKP_Silk_pitch_lag_NB_CDF
                : fs == 12                          ? SKP_Silk_pitch_lag_MB_CDF
                : fs == 16                          ? SKP_Silk_pitch_lag_WB_CDF
                                                    : SKP_Silk_pitch_lag_SWB_CDF;
            RangeEncode(rc, f.lagIx, lagCdf);
            RangeEncode(rc, f.contour, fs == 8 ? SKP_Silk_pitch_contour_NB_CDF : SKP_Silk_pitch_contour_CDF);
            RangeEncode(rc, f.per, SKP_Silk_LTP_per_index_CDF);
            for (int k = 0; k < 4; ++k)
                RangeEncode(rc, f.ltp[k], SKP_Silk_LTP_gain_CDF_ptrs[f.per]);
            RangeEncode(rc, f.ltpScale, SKP_Silk_LTPscale_CDF);
        }
        RangeEncode(rc, f.seed, SKP_Silk_Seed_CDF);
        std::vector<std::int32_t> pulses = f.pulses;
        pulses.resize(static_cast<std::size_t>(20 * fs), 0);
        EncodePulses(rc, pulses.data(), 20 * fs, sigtype, f.typeOffset & 1);
        RangeEncode(rc, f.vad, SKP_Silk_vadflag_CDF);
        RangeEncode(rc, f.terminator, SKP_Silk_FrameTermination_CDF);
    }

    // A whole packet from its frames (terminators as given).
    inline std::vector<std::uint8_t> WritePacket(const std::vector<FrameParams>& frames)
    {
        Silk::RangeCoder rc;
        Silk::RangeEncInit(rc);
        for (std::size_t i = 0; i < frames.size(); ++i)
            WriteFrame(rc, frames[i], i == 0, i ? frames[i - 1].typeOffset : 0);
        const int nBytes = Silk::RangeEncFinish(rc);
        return std::vector<std::uint8_t>(rc.buffer, rc.buffer + nBytes);
    }
}
