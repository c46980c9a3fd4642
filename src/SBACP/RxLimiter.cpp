// Receive path processing: high-pass, level and noise tracking, speech activity with hold,
// RX loss with its running minimum and histories, and the lookahead peak limiter.

#include <algorithm>
#include <cmath>
#include <iterator>

#include "SBACP/SbacpBlocks.h"

namespace SBACP
{
    namespace
    {
        constexpr float c_MinLevel = 23.170475f;        // -60 dB relative to a full-scale sine RMS
        constexpr float c_LevelFloor = 0.23170474f;
        constexpr float c_PeakFloor = 0.32768f;         // -100 dB

        // Coefficients of two cascaded second-order sections as Process uses them: m scales the
        // output, l and f are forward terms, h, g and e, o are feedback terms. Process adds the
        // feedback, so the minus of the usual denominator form is already in their signs.
        struct HighPass
        {
            float m, l, h, g, f, e, o;
        };
        // Modes 1..4: 80, 100, 200, 300 Hz.
        constexpr HighPass c_HighPass[4] = {
            {0.9106693f, -1.9999338f, 1.9362142f, -0.9383496f, -1.9996719f, 1.9910588f, -0.9919849f},
            {0.90246236f, -1.9998965f, 1.9202353f, -0.9235457f, -1.9994874f, 1.9885465f, -0.98999196f},
            {0.86228067f, -1.9995859f, 1.8402876f, -0.85302067f, -1.997949f, 1.974346f, -0.98009753f},
            {0.8235262f, -1.9990672f, 1.7604762f, -0.788038f, -1.9953822f, 1.9574581f, -0.97032845f},
        };

        struct Rates
        {
            float e1Fall = SmoothingCoef(0.25f), e1Rise = SmoothingCoef(1.0f);
            float e2Fall = SmoothingCoef(0.5f), e2Rise = SmoothingCoef(0.02f);
            float down = SmoothingCoef(0.5f);
            float outRise = SmoothingCoef(0.005f), outFall = SmoothingCoef(0.5f);
            float gain = SmoothingCoef(0.125f);
        };
        const Rates& GetRates()
        {
            static const Rates r;
            return r;
        }

        // Frame index k of a delay in samples, rounded to the nearest frame, halves up.
        int DelayFrames(int delaySamples) { return (delaySamples + c_FrameSize / 2) / c_FrameSize; }

        // k counts frames back from index. The second modulo is needed because % keeps the sign:
        // were n 8, index 2 and k 5 would give -3 first and 5 in the end.
        int HistoryAt(int index, int k)
        {
            constexpr int n = RxLimiter::c_HistoryFrames;
            return ((index - k) % n + n) % n;
        }
    }

    void RxLimiter::ResetProcessing()
    {
        std::fill(std::begin(hpState), std::end(hpState), 0.0f);
        levelG = levelX = frameLevel = 0;
        noiseE1 = noiseE2 = noiseN = noiseQ = noiseT = c_MinLevel;
        quietCount = steadyCount = 0;
        runMin = runCandidate = 1.0f;
        runCount = 0;
        peak.Init();
        std::fill(std::begin(gainBuffer), std::end(gainBuffer), 0.0f);
        gain = 1.0f;
        speechActivity = 0;
        holdCount = 0;
        limiterGain = 1.0f;
        rxLoss = 1.0f;
        std::fill(std::begin(lossHistory), std::end(lossHistory), 1.0f);
        std::fill(std::begin(gateHistory), std::end(gateHistory), Byte(0));
        historyIndex = 0;
    }

    // Filters in into out, derives level, noise and speech activity, picks the loss, then applies
    // one smoothed gain to the delayed signal. in and out may be the same buffer. SetRxLossDb
    // fills the loss history entry of the frame begun here, so it belongs after this call; the
    // loss used now is the one set earlier.
    void RxLimiter::Process(float* out, const float* in, Byte farEndOverride)
    {
        const Rates& r = GetRates();
        historyIndex = (historyIndex + 1) % c_HistoryFrames;

        // High-pass: two cascaded sections (mode 0 copies).
        if (highPassMode >= 1 && highPassMode <= 4)
        {
            const HighPass& c = c_HighPass[highPassMode - 1];
            float w11 = hpState[0], w12 = hpState[1], w21 = hpState[2], w22 = hpState[3];
            for (int n = 0; n < c_FrameSize; ++n)
            {
                const float w1 = in[n] + c.h * w11 + c.g * w12;
                const float y1 = w1 + c.l * w11 + w12;
                w12 = w11;
                w11 = w1;
                const float w2 = y1 + c.e * w21 + c.o * w22;
                const float y2 = w2 + c.f * w21 + w22;
                w22 = w21;
                w21 = w2;
                out[n] = c.m * y2;
            }
            hpState[0] = w11;
            hpState[1] = w12;
            hpState[2] = w21;
            hpState[3] = w22;
        }
        else if (out != in)
        {
            std::copy(in, in + c_FrameSize, out);
        }

        // Level: mean absolute value after the conditioning filter.
        float sum = 0;
        for (int n = 0; n < c_FrameSize; ++n)
        {
            const float x = out[n];
            // A DC-blocking stage followed by a zero at 0.8119 that favours the higher
            // frequencies; levelG and levelX carry its memory across frames. The factor 0.00625
            // below is 1/160, the mean over one frame, and volume makes P the level before any
            // loss.
            const float g = 0.973f * levelG + 0.9865f * (x - levelX);
            const float z = g - 0.8119f * levelG;
            sum += std::abs(z);
            levelG = g;
            levelX = x;
        }
        const float P = sum * 0.00625f * volume;
        frameLevel = P;

        // Noise tracker.
        noiseE1 += (P - noiseE1) * (P < noiseE1 ? r.e1Fall : r.e1Rise);
        noiseE2 += (P - noiseE2) * (P < noiseE2 ? r.e2Fall : r.e2Rise);
        const bool steady = noiseE2 > 0.7079f * noiseE1;
        if (P < noiseN)
        {
            noiseN += std::min(0.0f, (P - noiseN) * r.down);
            quietCount = 0;
            noiseQ = noiseE2;
        }
        else if (steady)
        {
            ++quietCount;
        }
        if (quietCount > 50 && P < noiseQ) noiseQ += std::min(0.0f, (P - noiseQ) * r.down);
        steadyCount = steady ? steadyCount + 1 : 0;
        const int limit = steadyCount <= 20 ? 100 : 75;
        // No lower level has come for long enough, so the noise floor is taken to have risen and
        // noiseN moves to noiseQ, the more recent estimate. The count resumes at 50, so with a
        // limit of 75 the next takeover can follow 26 frames later.
        if (quietCount > limit)
        {
            noiseN = noiseQ;
            noiseQ = noiseE2;
            quietCount = 50;
        }
        if (noiseN > 2.0f * noiseT) noiseT += (noiseN - noiseT) * r.outFall;
        // noiseT moves towards P at a rate chosen by noiseE1. In the middle case louder frames
        // count less: P at four times noiseN moves it at about a quarter of outRise. Once noiseE1
        // reaches ten times noiseN the estimate stands still, so loud speech does not lift it.
        float rate;
        if (2.0f * noiseE1 < noiseT) rate = r.outFall;
        else if (noiseE1 < 10.0f * noiseN) rate = r.outRise * std::min(1.0f, noiseN / (std::max(P, noiseE1) + c_LevelFloor));
        else rate = 0.0f;
        noiseT += (P - noiseT) * rate;

        // Speech activity with hold.
        speechActivity = P > 4.0f * std::max(noiseT, c_MinLevel);
        // The count is lowered in the same frame that loads it, so with holdFrames at 10 it stays
        // positive for the last active frame and eight more.
        if (speechActivity) holdCount = holdFrames;
        holdCount = holdCount > 0 ? holdCount - 1 : 0;

        // Running minimum of the RX loss over about one to one and a half echo delays.
        float M = rxLoss;
        // A lower loss is taken at once, a rise only after a wait. With runWindow 8, runCandidate
        // collects from count 5, replaces runMin at count 13, and the count returns to 4 for the
        // next round. A window of 0 uses the current loss directly.
        if (runWindow > 0)
        {
            if (rxLoss < runMin)
            {
                runMin = rxLoss;
                runCandidate = 1.0f;
                runCount = 0;
            }
            else
            {
                ++runCount;
            }
            if (runCount > runWindow / 2 && rxLoss < runCandidate) runCandidate = rxLoss;
            if (runCount > runWindow * 3 / 2)
            {
                runMin = runCandidate;
                runCandidate = 1.0f;
                runCount = runWindow / 2;
            }
            M = runMin;
        }

        peak.Measure(out);

        // The loss is released while the far end talks (unless overridden).
        float lossFactor;
        // gate becomes 0 only where speech releases a loss that stood at 0.5 or lower.
        Byte gate;
        if (holdCount > 0 && !farEndOverride)
        {
            lossFactor = 1.0f;
            gate = M > 0.5f;
        }
        else
        {
            lossFactor = M;
            gate = 1;
        }
        gateHistory[historyIndex] = gate;

        const float G = volume * lossFactor;
        const float u = std::max(peak.peak * G, c_PeakFloor);
        // With G at 2 and a peak of 20000, u is 40000; a threshold of -2 dB, about 26029, gives a
        // limiterGain of 0.651 and brings the peak to the threshold. The floor in u keeps the
        // division finite on silence.
        limiterGain = std::min(limiterThreshold / u, 1.0f);
        const float target = G * limiterGain;

        // Gain stage: the peak was measured on the undelayed frame, so the gain falls before
        // the peak reaches the output 64 samples later.
        std::copy(gainBuffer + c_FrameSize, gainBuffer + c_FrameSize + c_Lookahead, gainBuffer);
        std::copy(out, out + c_FrameSize, gainBuffer + c_Lookahead);
        for (int b = 0; b < c_FrameSize / 4; ++b)
        {
            // The gain moves once per four samples, which gives it 16 steps within the lookahead.
            // It may still be short of the target when the peak arrives, so the clamp stays
            // necessary.
            gain += r.gain * (target - gain);
            for (int i = 4 * b; i < 4 * b + 4; ++i) out[i] = std::clamp(gainBuffer[i] * gain, -32768.0f, 32767.0f);
        }
    }

    // Also sets the window of the running minimum in Process. A changed window restarts the
    // search, as the old count no longer fits; a delay that rounds to the same frame leaves it
    // running.
    float RxLimiter::LossAtDelayDb(int delaySamples)
    {
        const int k = DelayFrames(delaySamples);
        const int window = std::min(k, c_HistoryFrames);
        if (window != runWindow)
        {
            runWindow = window;
            runMin = runCandidate = 1.0f;
            runCount = 0;
        }
        return AmplitudeToDb(lossHistory[HistoryAt(historyIndex, k)]);
    }

    Byte RxLimiter::GateAtDelay(int delaySamples) const
    {
        return gateHistory[HistoryAt(historyIndex, DelayFrames(delaySamples))];
    }
}
