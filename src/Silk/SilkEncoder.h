#pragma once

// The SILK encoder's state and per-frame control. Analysis and quantisation work in floats,
// the range coder, the noise-shaping quantiser and the filters on the 16-bit input in fixed
// point. Everything lives in one plain block sized for 24 kHz, so a caller can hold it in the
// opaque memory of the SDK interface: no pointers to owned memory, no allocation.

#include "Silk/SilkDecoder.h"
#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkResampler.h"

#include <cstdint>

namespace Silk
{
    inline constexpr int MaxShapeLpcOrder = 16;
    inline constexpr int MaxLaShape = 5 * 24;           // 5 ms look-ahead of the shaping analysis at 24 kHz
    inline constexpr int MaxLaPitch = 2 * 24;           // 2 ms pitch look-ahead
    inline constexpr int MaxSubframeLength = MaxFrameLength / NbSubframes;
    inline constexpr int MaxShapeWinLength = 15 * 24;   // 5 ms + 2 x look-ahead
    inline constexpr int MaxPitchLpcWin = 24 * 24;
    inline constexpr int MaxFindPitchLpcOrder = 16;
    inline constexpr int NsqLpcBufLength = 32;
    inline constexpr int DecisionDelay = 32;
    inline constexpr int MaxDelDecStates = 4;
    inline constexpr int PrefilterShapeBuf = 512;
    inline constexpr int NlsfMaxStages = 10;
    inline constexpr int VadBands = 4;
    inline constexpr int NoiseShapeWarpingQ16 = 983;    // per kHz of the internal rate

    // Parameters the analysis hands to quantisation and to the bitstream, one frame.
    struct EncoderControl
    {
        // Coded indices.
        int sigtype = SigTypeUnvoiced;          // 0 voiced, 1 unvoiced
        int QuantOffsetType = 0;
        int lagIndex = 0;
        int contourIndex = 0;
        int PERIndex = 0;                       // LTP codebook
        int LTPIndex[NbSubframes] = {};
        int LTP_scaleIndex = 0;
        int NLSFIndices[NlsfMaxStages] = {};
        int NLSFInterpCoef_Q2 = 4;
        int GainsIndices[NbSubframes] = {};
        int Seed = 0;
        int RateLevelIndex = 0;

        int pitchL[NbSubframes] = {};

        // Analysis results (floats).
        float Gains[NbSubframes] = {};
        std::int32_t Gains_Q16[NbSubframes] = {};   // dequantised, as the decoder gets them
        float PredCoef[2][MaxLpcOrder] = {};     // LPC sets of the first and second half
        float LTPCoef[LtpOrder * NbSubframes] = {};
        float LTP_scale = 0.0f;
        float AR1[NbSubframes * MaxShapeLpcOrder] = {};
        float AR2[NbSubframes * MaxShapeLpcOrder] = {};
        float LF_MA_shp[NbSubframes] = {};
        float LF_AR_shp[NbSubframes] = {};
        float GainsPre[NbSubframes] = {};
        float HarmBoost[NbSubframes] = {};
        float Tilt[NbSubframes] = {};
        float HarmShapeGain[NbSubframes] = {};
        float Lambda = 0.0f;
        float input_quality = 0.0f;
        float coding_quality = 0.0f;
        float sparseness = 0.0f;
        float predGain = 0.0f;
        float LTPredCodGain = 0.0f;
        float pitchCorr = 0.0f;                  // pitch correlation of a voiced frame, 0 ... 1
        float input_quality_bands[VadBands] = {};
        float input_tilt = 0.0f;
        float ResNrg[NbSubframes] = {};
        float current_SNR_dB = 0.0f;             // the frame's noise-shaping SNR
    };

    // Voice activity detector (fixed point on the 16-bit input).
    struct VadState
    {
        std::int32_t AnaState[2] = {};
        std::int32_t AnaState1[2] = {};
        std::int32_t AnaState2[2] = {};
        std::int32_t XnrgSubfr[VadBands] = {};
        std::int32_t NrgRatioSmth_Q8[VadBands] = {};
        std::int16_t HPstate = 0;
        std::int32_t NL[VadBands] = {};
        std::int32_t inv_NL[VadBands] = {};
        std::int32_t NoiseLevelBias[VadBands] = {};
        std::int32_t counter = 0;
    };

    // Input band-limitation detector, run while 24 kHz is possible.
    struct SwbDetectState
    {
        std::int32_t S_HP_8_kHz[3][2] = {};
        std::int32_t ConsecSmplsAboveThres = 0;
        std::int32_t ActiveSpeech_ms = 0;
        int SWB_detected = 0;
        int WB_detected = 0;
    };

    // Low-pass that smooths a switch of internal rate.
    struct LpState
    {
        std::int32_t In_LP_State[2] = {};
        int transition_frame_no = 0;
        int mode = 0;                            // 0 down, 1 up
    };

    // Noise-shaping quantiser (one for the main stream, one for in-band FEC).
    struct NsqState
    {
        std::int16_t xq[2 * MaxFrameLength] = {};
        std::int32_t sLTP_shp_Q10[2 * MaxFrameLength] = {};
        std::int32_t sLPC_Q14[MaxSubframeLength + NsqLpcBufLength] = {};
        std::int32_t sAR2_Q14[MaxShapeLpcOrder] = {};
        std::int32_t sLF_AR_shp_Q12 = 0;
        int lagPrev = 0;
        int sLTP_buf_idx = 0;
        int sLTP_shp_buf_idx = 0;
        std::int32_t rand_seed = 0;
        std::int32_t prev_inv_gain_Q16 = 0;
        int rewhite_flag = 0;
    };

    struct ShapeState
    {
        float HarmBoost_smth = 0.0f;
        float HarmShapeGain_smth = 0.0f;
        float Tilt_smth = 0.0f;
        float avgGain = 0.0f;
    };

    struct PrefilterState
    {
        float sLTP_shp[PrefilterShapeBuf] = {};
        float sAR_shp[MaxShapeLpcOrder + 1] = {};
        int sLTP_shp_buf_idx = 0;
        float sLF_AR_shp = 0.0f;
        float sLF_MA_shp = 0.0f;
        float sHarmHP = 0.0f;
        std::int32_t rand_seed = 0;
        int lagPrev = 0;
    };

    struct PredState
    {
        float prev_NLSFq[MaxLpcOrder] = {};
        std::int32_t prev_NLSFq_Q15[MaxLpcOrder] = {};   // as the decoder holds them
        float prevLTPredCodGain = 0.0f;
        float HPLTPredCodGain = 0.0f;
    };

    // One stored in-band FEC payload.
    struct LbrrSlot
    {
        std::uint8_t payload[MaxPayloadBytes] = {};
        int nBytes = 0;
        int usage = 0;                           // 0 none, 1 add to the next packet, 2 to the one after
    };

    struct EncoderState
    {
        RangeCoder sRC;
        RangeCoder sRC_LBRR;
        NsqState sNSQ;
        NsqState sNSQ_LBRR;
        VadState sVAD;
        SwbDetectState sSWBdetect;
        LpState sLP;
        ShapeState sShape;
        PrefilterState sPrefilt;
        PredState sPred;
        ResamplerState resampler_state;

        // Variable high-pass: log2 of the cut-off (Hz), smoothed twice, and the biquad state.
        float variable_HP_smth1 = 0.0f;
        float variable_HP_smth2 = 0.0f;
        std::int32_t In_HP_State[2] = {};

        // Settings from the caller's control.
        std::int32_t API_fs_Hz = 0;
        std::int32_t prev_API_fs_Hz = 0;
        int maxInternal_fs_kHz = 0;
        int PacketSize_ms = 0;
        std::int32_t TargetRate_bps = 0;
        int PacketLoss_perc = 0;
        int Complexity = 0;
        int useInBandFEC = 0;
        int useDTX = 0;

        // Rate set-up.
        int fs_kHz = 0;
        int frame_length = 0;
        int subfr_length = 0;
        int la_pitch = 0;
        int min_pitch_lag = 0;
        int max_pitch_lag = 0;
        int pitch_LPC_win_length = 0;
        int predictLPCOrder = 0;
        float mu_LTP = 0.0f;
        std::int32_t bitrate_threshold_up = 0;
        std::int32_t bitrate_threshold_down = 0;
        float SNR_dB = 0.0f;
        int fs_kHz_changed = 0;

        // Complexity tier.
        int ComplexityTier = 0;
        int pitchEstimationComplexity = 0;
        float pitchEstimationThreshold = 0.0f;
        int pitchEstimationLPCOrder = 0;
        int shapingLPCOrder = 0;
        int la_shape = 0;
        int shapeWinLength = 0;
        int nStatesDelayedDecision = 0;
        int useInterpolatedNLSFs = 0;
        int LTPQuantLowComplexity = 0;
        int NLSF_MSVQ_Survivors = 0;
        std::int32_t warping_Q16 = 0;

        // In-band FEC and DTX.
        int LBRR_enabled = 0;
        int LBRR_GainIncreases = 0;
        float LBRR_SNR_comp = 0.0f;
        int inDTX = 0;
        int noSpeechCounter = 0;
        int vadFlag = 0;
        int controlled_since_last_payload = 0;

        // Input of the frame in progress (internal rate).
        std::int16_t inputBuf[MaxFrameLength] = {};
        int inputBufIx = 0;

        // Packet in progress.
        int nFramesInPayloadBuf = 0;
        int nBytesInPayloadBuf = 0;
        int frameCounter = 0;
        int typeOffsetPrev = 0;
        int LastGainIndex = 0;
        int LBRRprevLastGainIndex = 0;
        LbrrSlot LBRR_buffer[2];
        int oldest_LBRR_idx = 0;

        int prev_sigtype = SigTypeUnvoiced;
        int prevLag = 0;
        float LTPCorr = 0.0f;   // pitch correlation of the last voiced frame
        int first_frame_after_reset = 0;

        // Bandwidth switching.
        std::int32_t bitrateDiff = 0;

        float BufferedInChannel_ms = 0.0f;
        int nBytesOutPrev = 0;   // bytes remembered for the channel estimate

        // Analysis results of the frame in progress.
        float speech_activity = 0.0f;
        int speech_activity_Q8 = 0;
        std::int32_t input_quality_bands_Q15[VadBands] = {};
        std::int32_t input_tilt_Q15 = 0;

        // The last frame's parameters and pulses as coded (for inspection by tests and tools).
        EncoderControl lastCtrl;
        std::int32_t lastPulses[MaxFrameLength] = {};

        // High-passed input (floats): look-back frame, 5 ms look-ahead region, current frame.
        float x_buf[2 * MaxFrameLength + MaxLaShape] = {};
        // Pitch residual of the last two frames plus the pitch look-ahead.
        float LPC_pitch_res[2 * MaxFrameLength + MaxLaPitch] = {};
    };

    // Clears the state for a new stream (InitEncoder).
    void EncoderInit(EncoderState& s);

    // Applies the caller's settings before a frame; returns 0 or the sum of the SDK error codes.
    int EncoderControlApply(EncoderState& s, int API_fs_Hz, int maxInternal_fs_kHz, int PacketSize_ms,
        std::int32_t TargetRate_bps, int PacketLoss_perc, int useInBandFEC, int useDTX, int Complexity);

    // Encodes the frame in s.inputBuf. When it completes the packet, writes it to `out` (room
    // for *nBytesOut bytes) and sets *nBytesOut to its length, else to 0. Returns 0, -4 (packet
    // longer than the room: dropped) or -9 (range coder overflow).
    int EncodeFrame(EncoderState& s, std::uint8_t* out, std::int16_t* nBytesOut);
}
