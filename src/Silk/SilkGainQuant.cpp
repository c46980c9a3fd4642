/*
 * Turns a frame's float gains into log-domain indices and sets the quantiser's weight between rate
 * and distortion. ProcessGains first shapes the gains, then GainsQuant picks the indices and
 * writes back the values they stand for, and the offset type and lambda follow. The last index
 * stays in the encoder state from frame to frame.
 */
#include "Silk/SilkGainQuant.h"

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkGain.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>

namespace Silk
{
    namespace
    {
        // These have to match the constants behind GainsDequant, or encoder and decoder gains
        // drift apart: 27 * 65536 + 5201 is 1774673, the same step as 65536 * 1706 / 63 there.
        constexpr std::int32_t Offset_Q7 = 2176;   // log2 of the smallest gain
        constexpr std::int32_t Scale_Q16 = 2420;   // levels per Q7 log step
        constexpr std::int32_t InvScale_Q16 = 27 * 65536 + 5201;  // Q7 log step per level
        constexpr std::int32_t MaxLog_Q7 = 3967;

        float Sigmoid(float x)
        {
            return 1.0f / (1.0f + std::exp(-x));
        }
    }

    void GainsQuant(int indices[NbSubframes], std::int32_t gains_Q16[NbSubframes], int& prevIndex, int conditional)
    {
        for (int k = 0; k < NbSubframes; ++k)
        {
            // The floor of 1 keeps a zero gain inside the domain of Lin2Log.
            int ind = SMULWB(Lin2Log(std::max(gains_Q16[k], 1)) - Offset_Q7, Scale_Q16);
            if (ind < prevIndex)
                ++ind; // round towards the last index, which saves bits
            ind = std::clamp(ind, 0, N_LEVELS_QGAIN - 1);
            if (k == 0 && conditional == 0)
            {
                // Even an absolute index is kept from falling more than 4 below the last one, the
                // same downward limit as a coded step.
                ind = std::max(ind, prevIndex + MIN_DELTA_GAIN_QUANT);
                ind = std::min(ind, N_LEVELS_QGAIN - 1);
                prevIndex = ind;
                indices[k] = ind;
            }
            else
            {
                // The symbol is the step shifted to start at 0: going from index 20 to 18 is a
                // step of -2, stored as 2.
                const int step = std::clamp(ind - prevIndex, MIN_DELTA_GAIN_QUANT, MAX_DELTA_GAIN_QUANT);
                prevIndex += step;
                indices[k] = step - MIN_DELTA_GAIN_QUANT;
            }
            gains_Q16[k] = Log2Lin(std::min(SMULWB(InvScale_Q16, prevIndex) + Offset_Q7, MaxLog_Q7));
        }
    }

    void ProcessGains(EncoderState& s, EncoderControl& ctrl)
    {
        if (ctrl.sigtype == SigTypeVoiced)
        {
            // The factor falls from near 1 towards 0.5 as pitch prediction gets better; at a
            // coding gain of 12 it is 0.75.
            const float damp = 1.0f - 0.5f * Sigmoid(0.25f * (ctrl.LTPredCodGain - 12.0f));
            for (float& g : ctrl.Gains)
                g *= damp;
        }

        // A gain never far below what the residual alone would need at this frame's SNR.
        const float c = std::pow(2.0f, 0.33f * (21.0f - ctrl.current_SNR_dB)) / s.subfr_length;
        for (int k = 0; k < NbSubframes; ++k)
        {
            // The cap makes the Q16 value fit a signed 32-bit integer: 32767 * 65536 is
            // 2147418112.
            const float g = std::min(std::sqrt(ctrl.Gains[k] * ctrl.Gains[k] + ctrl.ResNrg[k] * c), 32767.0f);
            ctrl.Gains_Q16[k] = static_cast<std::int32_t>(std::min(g * 65536.0f, 2.147483e9f));
        }

        GainsQuant(ctrl.GainsIndices, ctrl.Gains_Q16, s.LastGainIndex, s.nFramesInPayloadBuf);
        for (int k = 0; k < NbSubframes; ++k)
            ctrl.Gains[k] = ctrl.Gains_Q16[k] / 65536.0f;

        // Has to precede lambda, which reads the offset selected by this type; frames that are not
        // voiced keep the type already set.
        if (ctrl.sigtype == SigTypeVoiced)
            ctrl.QuantOffsetType = ctrl.LTPredCodGain + ctrl.input_tilt > 1.0f ? 0 : 1;

        const float offset = SKP_Silk_Quantization_Offsets_Q10[ctrl.sigtype][ctrl.QuantOffsetType] / 1024.0f;
        ctrl.Lambda = 1.2f - 0.05f * s.nStatesDelayedDecision - 0.3f * s.speech_activity - 0.2f * ctrl.input_quality -
            0.1f * ctrl.coding_quality + 1.5f * offset;
    }
}
