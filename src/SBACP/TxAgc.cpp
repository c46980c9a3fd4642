// Transmit AGC: speech to the reference level, a fast peak limiter, and in pauses a drift
// toward the gain that keeps the background noise under its upper limit.

#include <algorithm>
#include <cmath>

#include "SBACP/SbacpBlocks.h"

namespace SBACP
{
    namespace
    {
        constexpr float c_MaxGain = 4.0f;   // +12 dB
        constexpr float c_NoiseFloor = 0.23170474f;

        struct Rates
        {
            float peakDecay = SmoothingCoef(0.5f);
            float speech = SmoothingCoef(0.1f);
            float gainDecay = std::pow(10.0f, -0.001f);   // -0.02 dB per frame
        };
        const Rates& GetRates()
        {
            static const Rates r;
            return r;
        }
    }

    void TxAGC::Update(float P, float N, Byte speech, Byte farEndTalk)
    {
        const Rates& r = GetRates();

        // Peak power, held for five frames.
        if (P > peakPower)
        {
            peakPower = P;
            peakHold = 0;
        }
        else if (++peakHold > 5)
        {
            peakPower += (P - peakPower) * r.peakDecay;
        }
        limiterGain = std::min(c_MaxGain, gainNumerator / (gainOffset + std::sqrt(peakPower)));
        noiseGain = std::clamp(noiseLimit / std::max(std::sqrt(N), c_NoiseFloor), 0.1f, 1.0f);

        if (speech)
        {
            speechPower += (P - speechPower) * r.speech;
            const float target = std::min(c_MaxGain, gainNumerator / (gainOffset + std::sqrt(speechPower)));
            speechGain = std::max(speechGain * r.gainDecay, target);
            // How long a pause keeps the speech gain depends on how the noise limit compares with it.
            if (noiseGain >= speechGain)
            {
                pauseCount = 3000;
                longPauseCount = 6000;
            }
            else if (noiseGain == 1.0f)
            {
                pauseCount = 200;
                longPauseCount = 400;
            }
            else
            {
                pauseCount = 50;
                longPauseCount = 100;
            }
        }
        else
        {
            // Far-end talk holds the short counter: an echo-only period is no pause for it.
            if (pauseCount > 0 && !farEndTalk) --pauseCount;
            if (longPauseCount > 0) --longPauseCount;
            if (pauseCount == 0 || longPauseCount == 0)
            {
                if (noiseGain < speechGain) speechGain *= r.gainDecay;
                else speechGain += (noiseGain - speechGain) * r.speech;
                speechPower += (refPower - speechPower) * r.speech;
            }
        }
        outputGain = std::min(speechGain, limiterGain);
    }
}
