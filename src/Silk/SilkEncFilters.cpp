/*
 * Conditions the encoder's 16-bit input with second-order filter sections. HpVariableCutoff
 * updates a smoothed log2 cut-off and builds Q28 coefficients from it, while LpTransition gets its
 * coefficients from InterpolateRows, which blends the rows of a table; both then run BiquadAlt,
 * whose two state words carry over from frame to frame. SwbDetect works apart from them: it runs
 * three table filters in cascade and turns the energy that is left into detection flags, which
 * this code sets but does not clear.
 */
#include "Silk/SilkEncFilters.h"

#include "Silk/SilkFilters.h"
#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Silk
{
    namespace
    {
        constexpr float MinCutoffHz = 80.0f;
        constexpr float MaxCutoffHz = 150.0f;
        constexpr float Log2Of80 = 6.321928f;
        constexpr int TransitionFramesDown = 128;
        constexpr int TransitionFramesUp = 256;
        constexpr int TransitionRows = 5;
        constexpr int SwbMaxSamples = 480;
        constexpr std::int32_t SwbHpThreshold = 10;
        constexpr std::int32_t SwbDetectSamples = 480 * 15;
        constexpr std::int32_t WbDetectActiveSpeechMs = 15000;

        // Each coefficient becomes row + (next - row) * fac_Q16 / 65536, rounded down, where `ind`
        // selects the row and fac_Q16 is the 16-bit fraction of the way to the next one.
        void InterpolateRows(std::int32_t* B, std::int32_t* A, int ind, std::int32_t fac_Q16)
        {
            auto lerp = [](std::int32_t a, std::int32_t b, std::int32_t f) {
                return static_cast<std::int32_t>(a + ((static_cast<std::int64_t>(b - a) * f) >> 16));
            };
            // The last row has no successor, so it is copied whole; without this exit, ind 4 would
            // go on to read a sixth row.
            if (ind >= TransitionRows - 1)
            {
                std::copy(SKP_Silk_Transition_LP_B_Q28[TransitionRows - 1], SKP_Silk_Transition_LP_B_Q28[TransitionRows - 1] + 3, B);
                std::copy(SKP_Silk_Transition_LP_A_Q28[TransitionRows - 1], SKP_Silk_Transition_LP_A_Q28[TransitionRows - 1] + 2, A);
                return;
            }
            const std::int32_t* b0 = SKP_Silk_Transition_LP_B_Q28[ind];
            const std::int32_t* b1 = SKP_Silk_Transition_LP_B_Q28[ind + 1];
            const std::int32_t* a0 = SKP_Silk_Transition_LP_A_Q28[ind];
            const std::int32_t* a1 = SKP_Silk_Transition_LP_A_Q28[ind + 1];
            if (fac_Q16 == 0)
            {
                std::copy(b0, b0 + 3, B);
                std::copy(a0, a0 + 2, A);
            }
            else if (fac_Q16 < 32768)
            {
                for (int i = 0; i < 3; ++i)
                    B[i] = lerp(b0[i], b1[i], fac_Q16);
                for (int i = 0; i < 2; ++i)
                    A[i] = lerp(a0[i], a1[i], fac_Q16);
            }
            else if (fac_Q16 == 32768)
            {
                for (int i = 0; i < 3; ++i)
                    B[i] = static_cast<std::int32_t>((static_cast<std::int64_t>(b0[i]) + b1[i]) >> 1);
                for (int i = 0; i < 2; ++i)
                    A[i] = static_cast<std::int32_t>((static_cast<std::int64_t>(a0[i]) + a1[i]) >> 1);
            }
            else
            {
                // Past the midpoint the blend starts from the upper row with the complementary
                // weight: fac_Q16 40960 moves 24576/65536 of the way from b1 back to b0.
                for (int i = 0; i < 3; ++i)
                    B[i] = lerp(b1[i], b0[i], 65536 - fac_Q16);
                for (int i = 0; i < 2; ++i)
                    A[i] = lerp(a1[i], a0[i], 65536 - fac_Q16);
            }
        }
    }

    // Transposed direct form II with the state in Q12: a Q28 coefficient times a sample, shifted
    // down by 16, lands in Q12, and the extra shift by 2 gives out_Q14.
    void BiquadAlt(const std::int16_t* in, const std::int32_t* B_Q28, const std::int32_t* A_Q28, std::int32_t* S,
        std::int16_t* out, int len)
    {
        // Negated denominator split into a low 14-bit part and the rest for 32 x 16 products.
        const std::int32_t a0L = (-A_Q28[0]) & 0x3FFF;
        // The upper part serves as a 16-bit factor, so a denominator coefficient must stay below
        // 2.0 in magnitude: 2.0 is 1 << 29, and shifted by 14 it gives 32768, one more than 16
        // bits hold.
        const std::int32_t a0U = (-A_Q28[0]) >> 14;
        const std::int32_t a1L = (-A_Q28[1]) & 0x3FFF;
        const std::int32_t a1U = (-A_Q28[1]) >> 14;
        for (int k = 0; k < len; ++k)
        {
            const std::int32_t x = in[k];
            const std::int32_t out_Q14 = ShlWrap(SMLAWB(S[0], B_Q28[0], x), 2);
            // S[0] takes over the old S[1], so it has to be updated before S[1] is overwritten
            // below.
            S[0] = AddWrap(S[1], RSHIFT_ROUND(SMULWB(out_Q14, a0L), 14));
            S[0] = SMLAWB(S[0], out_Q14, a0U);
            S[0] = SMLAWB(S[0], B_Q28[1], x);
            S[1] = RSHIFT_ROUND(SMULWB(out_Q14, a1L), 14);
            S[1] = SMLAWB(S[1], out_Q14, a1U);
            S[1] = SMLAWB(S[1], B_Q28[2], x);
            // Adding 16383 before the shift rounds up: 16385, just over 1.0, becomes 2, and -1
            // becomes 0. SAT16 then limits peaks instead of letting them wrap.
            out[k] = SAT16(static_cast<std::int32_t>((static_cast<std::int64_t>(out_Q14) + (1 << 14) - 1) >> 14));
        }
    }

    float HpCutoffHz(const EncoderState& s)
    {
        // The smoothed value is a log2, so it may drift outside the range; the limits apply only
        // to the result, not to the stored state.
        return std::clamp(std::exp2(s.variable_HP_smth2), MinCutoffHz, MaxCutoffHz);
    }

    void HpVariableCutoff(EncoderState& s, std::int16_t* out, const std::int16_t* in, int len)
    {
        if (s.prev_sigtype == SigTypeVoiced && s.prevLag > 0)
        {
            // Follow the talker's pitch, less so when the lowest band is noisy.
            float f = std::log2(1000.0f * s.fs_kHz / s.prevLag);
            // Quality 1 pulls f all the way to log2(80) and quality 0 leaves it at the pitch. For
            // a 125 Hz pitch (f 6.97), q 0 ends at 7.27 after the next line, and q 1 at 6.12.
            const float q = s.input_quality_bands_Q15[0] / 32768.0f;
            f -= q * q * (f - Log2Of80);
            f += 0.5f * (0.6f - q);
            float delta = f - s.variable_HP_smth1;
            // Downward steps count three times, so the cut-off falls faster than it rises.
            if (delta < 0.0f)
                delta *= 3.0f;
            // With the 0.1 factor and full speech activity, one frame moves the first smoother by
            // at most 0.04 octave.
            delta = std::clamp(delta, -0.4f, 0.4f);
            s.variable_HP_smth1 += 0.1f * s.speech_activity * delta;
        }
        // Runs on unvoiced frames too, so the cut-off keeps gliding towards the last target.
        s.variable_HP_smth2 += 0.015f * (s.variable_HP_smth1 - s.variable_HP_smth2);

        const float fc = 0.45f * 2.0f * std::numbers::pi_v<float> * HpCutoffHz(s) / (1000.0f * s.fs_kHz);
        // r is the pole radius. The numerator r, -2r, r puts both zeros at DC; r below 1 keeps the
        // poles stable and the middle denominator term below the 2.0 that BiquadAlt can take.
        const float r = 1.0f - 0.92f * fc;
        const std::int32_t B_Q28[3] = {static_cast<std::int32_t>(std::lrint(r * 268435456.0)),
            static_cast<std::int32_t>(std::lrint(-2.0 * r * 268435456.0)),
            static_cast<std::int32_t>(std::lrint(r * 268435456.0))};
        const std::int32_t A_Q28[2] = {static_cast<std::int32_t>(std::lrint(-r * (2.0 - fc * fc) * 268435456.0)),
            static_cast<std::int32_t>(std::lrint(r * r * 268435456.0))};
        BiquadAlt(in, B_Q28, A_Q28, s.In_HP_State, out, len);
    }

    void LpTransition(LpState& lp, std::int16_t* x, int len)
    {
        // Zero means no transition: the samples and the filter state stay untouched.
        if (lp.transition_frame_no <= 0)
            return;
        std::int32_t B[3], A[2];
        if (lp.mode == 0)
        {
            if (lp.transition_frame_no < TransitionFramesDown)
            {
                // Going down, 128 frames cover the four row intervals: frame 20 gives 40960, which
                // is row 0 with fraction 40960. From frame 128 on, the last row stays in use and
                // the counter stands still.
                const std::int32_t pos = lp.transition_frame_no << 11;
                InterpolateRows(B, A, pos >> 16, pos & 0xFFFF);
                ++lp.transition_frame_no;
            }
            else
                InterpolateRows(B, A, TransitionRows - 1, 0);
        }
        else
        {
            if (lp.transition_frame_no < TransitionFramesUp)
            {
                // Going up walks the same rows backwards at half the speed, and from frame 256 on
                // it stays on row 0.
                const std::int32_t pos = (TransitionFramesUp - lp.transition_frame_no) << 10;
                InterpolateRows(B, A, pos >> 16, pos & 0xFFFF);
                ++lp.transition_frame_no;
            }
            else
                InterpolateRows(B, A, 0, 0);
        }
        BiquadAlt(x, B, A, lp.In_LP_State, x, len);
    }

    void SwbDetect(SwbDetectState& d, const std::int16_t* in, int n)
    {
        const int len = std::min(n, SwbMaxSamples);
        std::int16_t a[SwbMaxSamples], b[SwbMaxSamples];
        Biquad(in, SKP_Silk_SWB_detect_B_HP_Q13[0], SKP_Silk_SWB_detect_A_HP_Q13[0], d.S_HP_8_kHz[0], a, len);
        Biquad(a, SKP_Silk_SWB_detect_B_HP_Q13[1], SKP_Silk_SWB_detect_A_HP_Q13[1], d.S_HP_8_kHz[1], b, len);
        Biquad(b, SKP_Silk_SWB_detect_B_HP_Q13[2], SKP_Silk_SWB_detect_A_HP_Q13[2], d.S_HP_8_kHz[2], a, len);
        std::int32_t energy = 0;
        int shift = 0;
        SumSqrShift(energy, shift, a, len);
        // The threshold is a mean square of 10 per sample, scaled down by the same shift that
        // SumSqrShift applied to the energy.
        if (energy > ((SwbHpThreshold * len) >> shift))
        {
            d.ConsecSmplsAboveThres += n;
            // With 480 samples per call the 15th loud call in a row reaches 7200, which is not
            // enough, and the 16th sets the flag. Quiet calls count back down instead of clearing
            // the run.
            if (d.ConsecSmplsAboveThres > SwbDetectSamples)
                d.SWB_detected = 1;
        }
        else
            d.ConsecSmplsAboveThres = std::max(d.ConsecSmplsAboveThres - n, 0);
        // ActiveSpeech_ms is advanced by EncodeFrame, 20 ms for each clearly active frame.
        if (d.ActiveSpeech_ms > WbDetectActiveSpeechMs && d.SWB_detected == 0)
            d.WB_detected = 1;
    }
}
