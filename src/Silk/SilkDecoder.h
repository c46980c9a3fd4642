#pragma once

// The SILK decoder: one 20 ms frame per call at the packet's internal rate (8, 12, 16 or
// 24 kHz), with loss concealment, comfort noise and the output high-pass. Fixed point
// throughout and bit-exact with the published codec. Resampling to the caller's rate and
// the packet bookkeeping of the SDK interface sit above this layer.

#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkTables.h"

#include <cstdint>

namespace Silk
{
    inline constexpr int MaxFrameLength = 480; // 20 ms at 24 kHz
    inline constexpr int NbSubframes = 4;
    inline constexpr int MaxLpcOrder = 16;
    inline constexpr int LtpOrder = 5;
    inline constexpr int MaxFramesPerPacket = 5;

    enum SignalType : int
    {
        SigTypeVoiced = 0,
        SigTypeUnvoiced = 1,
    };

    // Frame terminator values.
    enum : int
    {
        LastFrame = 0,
        MoreFrames = 1,
        LbrrOffset1 = 2,
        LbrrOffset2 = 3,
    };

    // Parameters of one decoded frame.
    struct DecoderControl
    {
        std::int32_t pitchL[NbSubframes] = {};
        std::int32_t Gains_Q16[NbSubframes] = {};
        std::int32_t Seed = 0;
        std::int16_t PredCoef_Q12[2][MaxLpcOrder] = {};
        std::int16_t LTPCoef_Q14[LtpOrder * NbSubframes] = {};
        std::int32_t LTP_scale_Q14 = 0;
        int PERIndex = 0;
        int RateLevelIndex = 0;
        int QuantOffsetType = 0;
        int sigtype = 0;
        int NLSFInterpCoef_Q2 = 0;
    };

    struct PlcState
    {
        std::int32_t pitchL_Q8 = 0;
        std::int16_t LTPCoef_Q14[LtpOrder] = {};
        std::int16_t prevLPC_Q12[MaxLpcOrder] = {};
        int last_frame_lost = 0;
        std::int32_t rand_seed = 0;
        std::int16_t randScale_Q14 = 0;
        std::int32_t conc_energy = 0;
        int conc_energy_shift = 0;
        std::int16_t prevLTP_scale_Q14 = 0;
        std::int32_t prevGain_Q16[NbSubframes] = {};
        int fs_kHz = 0;
    };

    struct CngState
    {
        std::int32_t CNG_exc_buf_Q10[MaxFrameLength] = {};
        std::int32_t CNG_smth_NLSF_Q15[MaxLpcOrder] = {};
        std::int32_t CNG_synth_state[MaxLpcOrder] = {};
        std::int32_t CNG_smth_Gain_Q16 = 0;
        std::int32_t rand_seed = 0;
        int fs_kHz = 0;
    };

    struct DecoderState
    {
        RangeCoder sRC;
        std::int32_t prev_inv_gain_Q16 = 0;
        std::int32_t sLTP_Q16[2 * MaxFrameLength] = {};
        std::int32_t sLPC_Q14[MaxFrameLength / NbSubframes + MaxLpcOrder] = {};
        std::int32_t exc_Q10[MaxFrameLength] = {};
        std::int32_t res_Q10[MaxFrameLength] = {};
        std::int16_t outBuf[2 * MaxFrameLength] = {};
        int lagPrev = 0;
        int LastGainIndex = 0;
        std::int32_t HPState[2] = {};
        const std::int16_t* HP_A = nullptr;
        const std::int16_t* HP_B = nullptr;
        int fs_kHz = 0;
        int frame_length = 0;
        int subfr_length = 0;
        int LPC_order = 0;
        std::int32_t prevNLSF_Q15[MaxLpcOrder] = {};
        int first_frame_after_reset = 0;

        // Packet bookkeeping.
        int nBytesLeft = 0;
        int nFramesDecoded = 0;
        int nFramesInPacket = 0;
        int moreInternalDecoderFrames = 0;
        int FrameTermination = 0;
        const NlsfCodebook* psNLSF_CB[2] = {};

        // In-band FEC tracking.
        int vadFlag = 0;
        int no_FEC_counter = 0;
        int inband_FEC_offset = 0;

        int typeOffsetPrev = 0;
        int lossCnt = 0;
        int prev_sigtype = 0;

        PlcState sPLC;
        CngState sCNG;
    };

    // Clears the state and sets it up for 24 kHz, as after a reset.
    void DecoderInit(DecoderState& dec);

    // Sets up the sizes, codebooks and filters of an internal rate; a no-op when unchanged.
    void DecoderSetFs(DecoderState& dec, int fs_kHz);

    // Decodes the next frame of `data` (lostFlag 0; the range decoder starts on the packet's
    // first frame, nFramesDecoded 0) or conceals one (lostFlag 1). Writes frame_length
    // samples to `out` (room for MaxFrameLength). Returns 0, or -11 / -12 for a payload
    // too large / undecodable, in which case the frame was concealed.
    int DecodeFrame(DecoderState& dec, std::int16_t* out, std::int16_t* outLen, const std::uint8_t* data,
        std::int32_t nBytes, std::int32_t lostFlag, std::int32_t* decBytes);

    // Reads one frame's parameters and pulses from dec.sRC. Without fullDecoding the LPC sets
    // are left out (the table-of-contents query). `pulses` may be null (then they are read
    // and dropped). Increments nothing: nFramesDecoded 0 marks the packet's first frame.
    void DecodeParameters(DecoderState& dec, DecoderControl& ctrl, std::int32_t* pulses, bool fullDecoding);
}
