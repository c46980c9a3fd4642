/*
 * Runs the decoder for one frame at a time, from packet bytes or a loss flag to finished samples.
 * DecodeFrame sends a good frame through DecodeParameters and DecodeCore, and a lost or damaged
 * one through Plc. Both paths then share the smoothing of frame joins, comfort noise and output
 * filter. DecoderInit must run before the first frame. All history lives in DecoderState, and
 * DecoderSetFs clears the parts tied to the sampling rate when that rate changes.
 */
#include "Silk/SilkDecoder.h"

#include "Silk/SilkCng.h"
#include "Silk/SilkDecodeCore.h"
#include "Silk/SilkFilters.h"
#include "Silk/SilkPlc.h"

#include "ESS/Assert.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr int FrameLengthMs = 20;
        constexpr int SilkDecPayloadTooLarge = -11;
        constexpr int SilkDecPayloadError = -12;
    }

    // Does nothing if the rate is unchanged, so history survives repeated calls. At 16 kHz a frame
    // has 320 samples and a subframe 80.
    void DecoderSetFs(DecoderState& dec, int fs_kHz)
    {
        ESS_ASSERT(fs_kHz == 8 || fs_kHz == 12 || fs_kHz == 16 || fs_kHz == 24);
        if (dec.fs_kHz == fs_kHz)
            return;
        dec.fs_kHz = fs_kHz;
        dec.frame_length = FrameLengthMs * fs_kHz;
        dec.subfr_length = FrameLengthMs / NbSubframes * fs_kHz;
        if (fs_kHz == 8)
        {
            dec.LPC_order = MIN_LPC_ORDER;
            dec.psNLSF_CB[0] = &SKP_Silk_NLSF_CB0_10;
            dec.psNLSF_CB[1] = &SKP_Silk_NLSF_CB1_10;
        }
        else
        {
            dec.LPC_order = MAX_LPC_ORDER;
            dec.psNLSF_CB[0] = &SKP_Silk_NLSF_CB0_16;
            dec.psNLSF_CB[1] = &SKP_Silk_NLSF_CB1_16;
        }
        std::fill(dec.sLPC_Q14, dec.sLPC_Q14 + MaxLpcOrder, 0);
        std::fill(dec.outBuf, dec.outBuf + MaxFrameLength, std::int16_t{0});
        std::fill(dec.prevNLSF_Q15, dec.prevNLSF_Q15 + MaxLpcOrder, 0);
        dec.lagPrev = 100;
        dec.LastGainIndex = 1;
        dec.prev_sigtype = 0;
        // prevNLSF_Q15 was just cleared, so this keeps DecodeParameters from interpolating from
        // it.
        dec.first_frame_after_reset = 1;
        switch (fs_kHz)
        {
        case 24: dec.HP_A = SKP_Silk_Dec_A_HP_24; dec.HP_B = SKP_Silk_Dec_B_HP_24; break;
        case 16: dec.HP_A = SKP_Silk_Dec_A_HP_16; dec.HP_B = SKP_Silk_Dec_B_HP_16; break;
        case 12: dec.HP_A = SKP_Silk_Dec_A_HP_12; dec.HP_B = SKP_Silk_Dec_B_HP_12; break;
        default: dec.HP_A = SKP_Silk_Dec_A_HP_8; dec.HP_B = SKP_Silk_Dec_B_HP_8; break;
        }
    }

    void DecoderInit(DecoderState& dec)
    {
        dec = DecoderState{};
        DecoderSetFs(dec, 24);
        dec.first_frame_after_reset = 1;
        // This is 1.0 in Q16; it must not be zero, because DecodeCore divides by it.
        dec.prev_inv_gain_Q16 = 65536;
        // Comes after DecoderSetFs because it spaces its values by LPC_order.
        CngReset(dec);
        PlcReset(dec);
    }

    // Produces a full frame even when decoding fails: the result is then a negative code and the
    // samples are concealment. data is read into the range coder when nFramesDecoded is 0; later
    // frames of the packet continue from the coder's state.
    int DecodeFrame(DecoderState& dec, std::int16_t* out, std::int16_t* outLen, const std::uint8_t* data,
        std::int32_t nBytes, std::int32_t lostFlag, std::int32_t* decBytes)
    {
        ESS_ASSERT(out != nullptr && outLen != nullptr && decBytes != nullptr);
        DecoderControl ctrl;
        std::int32_t pulses[MaxFrameLength];
        int L = dec.frame_length;
        int result = 0;
        int lost = lostFlag ? 1 : 0;
        *decBytes = 0;

        if (!lost)
        {
            // DecodeParameters may switch the rate before it hits an error. Going back to this
            // rate also makes L, taken before the switch, correct again.
            const int fsOld = dec.fs_kHz;
            if (dec.nFramesDecoded == 0)
                RangeDecInit(dec.sRC, data, nBytes);
            DecodeParameters(dec, ctrl, pulses, true);
            if (dec.sRC.error)
            {
                // Conceal instead, at the rate in force before this packet.
                dec.nBytesLeft = 0;
                lost = 1;
                DecoderSetFs(dec, fsOld);
                *decBytes = dec.sRC.bufferLength;
                result = dec.sRC.error == RangeCoderDecPayloadTooLong ? SilkDecPayloadTooLarge : SilkDecPayloadError;
            }
            else
            {
                *decBytes = dec.sRC.bufferLength - dec.nBytesLeft;
                // Raised after DecodeParameters, which treats 0 as the packet's first frame.
                ++dec.nFramesDecoded;
                // The packet may have changed the rate: going from 24 to 16 kHz shortens the frame
                // from 480 to 320 samples.
                L = dec.frame_length;
                DecodeCore(dec, ctrl, out, pulses);
                Plc(dec, ctrl, out, L, 0);
                // Cleared after DecodeCore, which needs the old count and signal type to soften
                // the move out of a voiced loss.
                dec.lossCnt = 0;
                dec.prev_sigtype = ctrl.sigtype;
                dec.first_frame_after_reset = 0;
            }
        }
        // Not an else branch, because a failed decode above also sets lost.
        if (lost)
            Plc(dec, ctrl, out, L, 1);

        // Saved before the joins, noise and filter alter out, so the next frame predicts from the
        // plain synthesis output.
        std::memcpy(dec.outBuf, out, sizeof(std::int16_t) * L);
        PlcGlueFrames(dec, out, L);
        Cng(dec, ctrl, out, L);
        Biquad(out, dec.HP_B, dec.HP_A, dec.HPState, out, L);
        *outLen = static_cast<std::int16_t>(L);
        // Used by DecodeCore as the lag when an unvoiced frame follows voiced concealment.
        dec.lagPrev = ctrl.pitchL[NbSubframes - 1];
        return result;
    }
}
