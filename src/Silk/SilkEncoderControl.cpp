// Turning the caller's settings into the encoder's internal ones: internal rate with
// automatic bandwidth switching, resampler, packet size, complexity tier, SNR target,
// in-band FEC and DTX.
#include "Silk/SilkEncoder.h"

#include "Silk/SilkTables.h"
#include "Silk/SilkVad.h"

#include "Silk/SKP_Silk_SDK_API.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Silk
{
    namespace
    {
        // The deficit is counted in milliseconds times bit/s. At 16 kHz, where the lower threshold
        // is 14000, a steady 10000 bit/s with 20 ms packets adds 20 * -4000 = -80000 per call, so
        // the limit is reached after 375 calls, or 7.5 s.
        constexpr std::int32_t AccumBitsDiffThreshold = 30000000;
        constexpr int TransitionFramesDown = 128;
        constexpr int TransitionFramesUp = 256;
        constexpr int MaxApiBufSamples = (2 * MaxFrameLength + MaxLaShape) * 2 + 16; // 45 ms at 48 kHz, with margin

        // Returns the internal rate in kHz for the coming packet without storing it in fs_kHz,
        // because SetupResampler still needs the old rate and SetupFs applies the new one.
        int ControlAudioBandwidth(EncoderState& s, std::int32_t targetRate, int packetMs)
        {
            int fs = s.fs_kHz;
            if (fs == 0)
            {
                // First frame: the rate decides, within what the interface rate and the caller allow.
                fs = targetRate >= 25000 ? 24 : targetRate >= 14000 ? 16 : targetRate >= 10000 ? 12 : 8;
                // Both caps apply in turn: 20000 bit/s picks 16, an interface rate of 12000 Hz
                // lowers it to 12, and a caller maximum of 8 would lower it again to 8.
                fs = std::min(fs, s.API_fs_Hz / 1000);
                fs = std::min(fs, s.maxInternal_fs_kHz);
                return fs;
            }
            // A limit that now lies below the running rate takes effect at once, even during
            // speech and without a transition.
            if (fs * 1000 > s.API_fs_Hz || fs > s.maxInternal_fs_kHz)
                return std::min(s.API_fs_Hz / 1000, s.maxInternal_fs_kHz);
            if (s.API_fs_Hz <= 8000)
                return fs;

            // Only a shortfall is remembered: the minimum with 0 stops a spell of high rate from
            // being saved up against a later low one. Active frames count too, although they
            // cannot switch.
            s.bitrateDiff += packetMs * (targetRate - s.bitrate_threshold_down);
            s.bitrateDiff = std::min(s.bitrateDiff, 0);
            if (s.vadFlag != 0)
                return fs;

            // Switches happen only in inactive frames, where they are least audible.
            if (s.sLP.transition_frame_no == 0 &&
                (s.bitrateDiff <= -AccumBitsDiffThreshold || (s.sSWBdetect.WB_detected && fs == 24)))
            {
                // The rate stays as it is here. The drop itself waits for a later inactive frame
                // in which the counter has reached TransitionFramesDown.
                s.sLP.transition_frame_no = 1;
                s.sLP.mode = 0;
            }
            else if (s.sLP.transition_frame_no >= TransitionFramesDown && s.sLP.mode == 0)
            {
                s.sLP.transition_frame_no = 0;
                s.bitrateDiff = 0;
                fs = fs == 24 ? 16 : fs == 16 ? 12 : 8;
            }
            else if (fs * 1000 < s.API_fs_Hz && targetRate >= s.bitrate_threshold_up &&
                s.sSWBdetect.WB_detected * fs < 16 && s.sLP.transition_frame_no == 0)
            {
                // In the condition above, WB_detected * fs lets a detected signal climb from 8 or
                // 12 kHz but holds it at 16, since at 24 the detector's own step-down rule would
                // apply.
                const int next = fs == 8 ? 12 : fs == 12 ? 16 : 24;
                if (next <= s.maxInternal_fs_kHz)
                {
                    fs = next;
                    s.bitrateDiff = 0;
                    // SetupFs reads this mode when the rate changes and starts the counter at 1,
                    // so the upward transition follows the switch, whereas the downward one
                    // precedes it.
                    s.sLP.mode = 1;
                }
            }
            if (s.sLP.mode == 1 && s.sLP.transition_frame_no >= TransitionFramesUp)
            {
                s.sLP.transition_frame_no = 0;
                std::fill(s.sLP.In_LP_State, s.sLP.In_LP_State + 2, 0);
            }
            return fs;
        }

        std::int16_t ToInt16(float v)
        {
            return static_cast<std::int16_t>(std::clamp(std::lrintf(v), -32768L, 32767L));
        }

        // Must run before SetupFs and SetupComplexity, because fs_kHz, frame_length and la_shape
        // still have to describe the samples now in x_buf. Returns the sum of the resampler
        // results.
        int SetupResampler(EncoderState& s, int fs)
        {
            if (fs == s.fs_kHz && s.prev_API_fs_Hz == s.API_fs_Hz)
                return 0;
            int ret = 0;
            if (s.fs_kHz == 0)
                ret += ResamplerInit(s.resampler_state, s.API_fs_Hz, fs * 1000);
            else
            {
                // Carry the buffered signal over to the new rate, so the analysis keeps its history.
                const int nOld = 2 * s.frame_length + s.la_shape;
                std::int16_t fix[MaxApiBufSamples] = {};
                for (int i = 0; i < nOld; ++i)
                    fix[i] = ToInt16(s.x_buf[i]);
                std::int16_t api[MaxApiBufSamples] = {};
                const std::int16_t* apiIn = fix;
                int nApi = nOld;
                if (fs * 1000 < s.API_fs_Hz)
                {
                    // The history is first brought up to the interface rate by a temporary
                    // resampler, so that the lasting one, set up for interface to internal rate,
                    // can convert it. From 24 to 48 kHz, 1080 samples become 2160.
                    ResamplerState tmp;
                    ret += ResamplerInit(tmp, s.fs_kHz * 1000, s.API_fs_Hz);
                    nApi = static_cast<int>(static_cast<std::int64_t>(nOld) * s.API_fs_Hz / (s.fs_kHz * 1000));
                    ret += Resample(tmp, api, fix, nOld);
                    apiIn = api;
                    ret += ResamplerInit(s.resampler_state, s.API_fs_Hz, fs * 1000);
                }
                std::int16_t out[MaxApiBufSamples] = {};
                int nNew = nApi;
                if (fs * 1000 != s.API_fs_Hz)
                {
                    nNew = static_cast<int>(static_cast<std::int64_t>(nApi) * fs * 1000 / s.API_fs_Hz);
                    ret += Resample(s.resampler_state, out, apiIn, nApi);
                }
                else
                    std::memcpy(out, apiIn, sizeof(std::int16_t) * nApi);
                // 45 ms at the new rate, two 20 ms frames plus 5 ms: 640 + 80 = 720 samples at 16
                // kHz.
                const int nWant = 2 * 20 * fs + 5 * fs;
                std::fill(s.x_buf, s.x_buf + 2 * MaxFrameLength + MaxLaShape, 0.0f);
                // Align the newest samples; a sample lost to rounding is a zero at the oldest end.
                const int n = std::min(nNew, nWant);
                for (int i = 0; i < n; ++i)
                    s.x_buf[nWant - n + i] = out[nNew - n + i];
            }
            s.prev_API_fs_Hz = s.API_fs_Hz;
            return ret;
        }

        int SetupPacketSize(EncoderState& s, int packetMs)
        {
            if (packetMs != 20 && packetMs != 40 && packetMs != 60 && packetMs != 80 && packetMs != 100)
                return SKP_SILK_ENC_PACKET_SIZE_NOT_SUPPORTED;
            if (packetMs != s.PacketSize_ms)
            {
                s.PacketSize_ms = packetMs;
                s.LBRR_buffer[0].usage = 0;
                s.LBRR_buffer[1].usage = 0;
            }
            return 0;
        }

        // Resets the state tied to the internal rate and derives the sizes from the new one.
        // SetupComplexity, SetupRate and SetupLbrr read fs_kHz, so they must follow it.
        void SetupFs(EncoderState& s, int fs)
        {
            if (fs == s.fs_kHz)
                return;
            s.sShape = ShapeState{};
            s.sPrefilt = PrefilterState{};
            s.sPred = PredState{};
            s.sNSQ = NsqState{};
            std::fill(s.sNSQ_LBRR.xq, s.sNSQ_LBRR.xq + 2 * MaxFrameLength, std::int16_t{0});
            for (LbrrSlot& slot : s.LBRR_buffer)
            {
                slot.nBytes = 0;
                slot.usage = 0;
            }
            std::fill(s.sLP.In_LP_State, s.sLP.In_LP_State + 2, 0);
            s.sLP.transition_frame_no = s.sLP.mode == 1 ? 1 : 0;
            s.inputBufIx = 0;
            s.nFramesInPayloadBuf = 0;
            s.nBytesInPayloadBuf = 0;
            s.oldest_LBRR_idx = 0;
            s.TargetRate_bps = 0; // recomputes the SNR target for the new rate

            s.prevLag = 100;
            s.prev_sigtype = SigTypeUnvoiced;
            // FindPredCoefs also uses this flag to leave out NLSF interpolation, since the
            // previous vector in sPred has just been reset.
            s.first_frame_after_reset = 1;
            s.sPrefilt.lagPrev = 100;
            s.sNSQ.lagPrev = 100;
            s.sNSQ.prev_inv_gain_Q16 = 65536;
            s.sNSQ_LBRR.prev_inv_gain_Q16 = 65536;
            s.LastGainIndex = 1;

            s.fs_kHz = fs;
            s.frame_length = 20 * fs;
            s.subfr_length = s.frame_length / NbSubframes;
            s.la_pitch = 2 * fs;
            s.min_pitch_lag = 3 * fs;
            s.max_pitch_lag = 18 * fs;
            s.pitch_LPC_win_length = 24 * fs;
            s.predictLPCOrder = fs == 8 ? 10 : 16;
            // The thresholds leave a gap against flapping: 8 kHz is left upwards at 14000 bit/s,
            // but 12 kHz builds up a deficit only below 10000, so a target of 12000 keeps
            // whichever of the two is running.
            switch (fs)
            {
            case 8:
                s.mu_LTP = 0.03f;
                s.bitrate_threshold_up = 14000;
                s.bitrate_threshold_down = 0;
                break;
            case 12:
                s.mu_LTP = 0.025f;
                s.bitrate_threshold_up = 18000;
                s.bitrate_threshold_down = 10000;
                break;
            case 16:
                s.mu_LTP = 0.02f;
                s.bitrate_threshold_up = 30000;
                s.bitrate_threshold_down = 14000;
                break;
            default:
                s.mu_LTP = 0.016f;
                s.bitrate_threshold_up = INT32_MAX;
                s.bitrate_threshold_down = 25000;
                break;
            }
            s.fs_kHz_changed = 1;
        }

        int SetupComplexity(EncoderState& s, int complexity)
        {
            struct Tier
            {
                int pitchComplexity;
                float pitchThreshold;
                int pitchOrder;
                int shapeOrder;
                int laShapeMs;
                int delDecStates;
                int interpNlsf;
                int ltpLowComplexity;
                int survivors;
                int warping;
            };
            static constexpr Tier tiers[3] = {
                {0, 0.8f, 6, 8, 3, 1, 0, 1, 2, 0},
                {1, 0.75f, 12, 12, 5, 2, 0, 0, 4, 1},
                {2, 0.7f, 16, 16, 5, 4, 1, 0, 16, 1},
            };
            int ret = 0;
            if (complexity < 0 || complexity > 2)
            {
                // Keep the tier in force; its rate-dependent sizes still follow a rate change.
                ret = SKP_SILK_ENC_INVALID_COMPLEXITY_SETTING;
                complexity = s.ComplexityTier;
            }
            const Tier& t = tiers[complexity];
            s.Complexity = complexity;
            s.ComplexityTier = complexity;
            s.pitchEstimationComplexity = t.pitchComplexity;
            s.pitchEstimationThreshold = t.pitchThreshold;
            // An order above the LPC order is cut: the top tier asks for 16 but gets 10 at 8 kHz.
            s.pitchEstimationLPCOrder = std::min(t.pitchOrder, s.predictLPCOrder);
            s.shapingLPCOrder = t.shapeOrder;
            s.la_shape = t.laShapeMs * s.fs_kHz;
            // The window is 5 ms plus twice the look-ahead: at 16 kHz, 80 + 2 * 48 = 176 samples
            // in tier 0 and 80 + 2 * 80 = 240 in tiers 1 and 2.
            s.shapeWinLength = 5 * s.fs_kHz + 2 * s.la_shape;
            s.nStatesDelayedDecision = t.delDecStates;
            s.useInterpolatedNLSFs = t.interpNlsf;
            s.LTPQuantLowComplexity = t.ltpLowComplexity;
            s.NLSF_MSVQ_Survivors = t.survivors;
            // Warped shaping needs the delayed-decision quantiser, which the tiers with it use.
            s.warping_Q16 = t.warping ? NoiseShapeWarpingQ16 * s.fs_kHz : 0;
            return ret;
        }

        void SetupRate(EncoderState& s, std::int32_t targetRate)
        {
            if (targetRate == s.TargetRate_bps)
                return;
            s.TargetRate_bps = targetRate;
            const std::int32_t* table = s.fs_kHz == 8 ? TargetRate_table_NB
                : s.fs_kHz == 12                     ? TargetRate_table_MB
                : s.fs_kHz == 16                     ? TargetRate_table_WB
                                                     : TargetRate_table_SWB;
            for (int k = 1; k < 8; ++k)
            {
                if (targetRate <= table[k])
                {
                    // The cast keeps the division from truncating to 0. The SNR entries are in
                    // half dB, so midway between 20 and 24 gives 0.5 * (20 + 0.5 * 4) = 11 dB.
                    const float frac = static_cast<float>(targetRate - table[k - 1]) / (table[k] - table[k - 1]);
                    s.SNR_dB = 0.5f * (SNR_table_Q1[k - 1] + frac * (SNR_table_Q1[k] - SNR_table_Q1[k - 1]));
                    break;
                }
            }
        }

        // Compares TargetRate_bps and PacketLoss_perc, so both must be stored first. An
        // out-of-range flag is reported and stored, but only the value 1 can enable LBRR.
        int SetupLbrr(EncoderState& s, int useInBandFEC)
        {
            int ret = 0;
            if (useInBandFEC < 0 || useInBandFEC > 1)
                ret = SKP_SILK_ENC_INVALID_INBAND_FEC_SETTING;
            s.useInBandFEC = useInBandFEC;
            const std::int32_t threshold = s.fs_kHz == 8 ? 9000 : s.fs_kHz == 12 ? 12000 : s.fs_kHz == 16 ? 15000 : 18000;
            if (s.useInBandFEC == 1 && s.TargetRate_bps >= threshold && s.PacketLoss_perc > 1)
            {
                s.LBRR_enabled = 1;
                // More loss means a smaller gain increase and a larger SNR compensation. 10 %
                // gives 8 - 5 = 3 and 6.0 - 1.5 = 4.5; from 16 % on they are 0 and the full 6.0.
                s.LBRR_GainIncreases = std::max(8 - (s.PacketLoss_perc >> 1), 0);
                s.LBRR_SNR_comp = 6.0f - 0.5f * s.LBRR_GainIncreases;
            }
            else
            {
                s.LBRR_enabled = 0;
                s.LBRR_SNR_comp = 0.0f;
            }
            return ret;
        }
    }

    void EncoderInit(EncoderState& s)
    {
        s = EncoderState{};
        s.variable_HP_smth1 = std::log2(70.0f);
        s.variable_HP_smth2 = s.variable_HP_smth1;
        s.first_frame_after_reset = 1;
        s.sNSQ.prev_inv_gain_Q16 = 65536;
        s.sNSQ_LBRR.prev_inv_gain_Q16 = 65536;
        VadInit(s.sVAD);
    }

    // Picks the internal rate first, then moves the old signal over, and only then lets SetupFs
    // overwrite the old sizes; the later steps depend on the new ones. Setup carries on after a
    // rejected setting, so the remaining steps are still done.
    int EncoderControlApply(EncoderState& s, int API_fs_Hz, int maxInternal_fs_kHz, int packetMs,
        std::int32_t targetRate, int packetLoss, int useInBandFEC, int useDTX, int complexity)
    {
        s.API_fs_Hz = API_fs_Hz;
        s.maxInternal_fs_kHz = maxInternal_fs_kHz;
        // Full control runs once per payload. Until the flag is cleared, a new interface rate only
        // reworks the resampler at the current internal rate, and the other settings wait.
        if (s.controlled_since_last_payload != 0)
        {
            if (s.API_fs_Hz != s.prev_API_fs_Hz && s.fs_kHz > 0)
                return SetupResampler(s, s.fs_kHz);
            return 0;
        }

        int ret = 0;
        const int fs = ControlAudioBandwidth(s, targetRate, packetMs);
        ret += SetupResampler(s, fs);
        ret += SetupPacketSize(s, packetMs);
        SetupFs(s, fs);
        ret += SetupComplexity(s, complexity);
        SetupRate(s, targetRate);
        if (packetLoss < 0 || packetLoss > 100)
            ret = SKP_SILK_ENC_INVALID_LOSS_RATE;
        s.PacketLoss_perc = packetLoss;
        ret += SetupLbrr(s, useInBandFEC);
        s.useDTX = useDTX;
        s.controlled_since_last_payload = 1;
        if (useDTX < 0 || useDTX > 1)
            ret += SKP_SILK_ENC_INVALID_DTX_SETTING;
        return ret;
    }
}
