// Ping delay: marks the receive frames that carried the burst, then finds the burst in the
// microphone with two Goertzel detectors and counts the frames in between.

#include <algorithm>
#include <cmath>
#include <iterator>

#include "SBACP/SbacpBlocks.h"

namespace SBACP
{
    namespace
    {
        constexpr float c_MarkThreshold = 5242.8804f;   // sum of |x|: mean magnitude above 32.77
        constexpr float c_MinTonePower = 536.8709f;     // -60 dB of 2^29
        // Lowers a stored power by 0.6 dB per frame, so a peak has lost 6 dB after ten frames.
        const float c_PeakDecay = std::pow(10.0f, -0.06f);
        constexpr double c_Pi = 3.14159265358979323846;

        float GoertzelCoef(int bin) { return static_cast<float>(2.0 * std::cos(2.0 * c_Pi * bin / 160.0)); }

        float GoertzelPower(const float* y, float c)
        {
            float s1 = 0, s2 = 0;
            for (int n = 0; n < c_FrameSize; ++n)
            {
                const float s = y[n] + c * s1 - s2;
                s2 = s1;
                s1 = s;
            }
            // The factor is 2 / 160^2: a sine of amplitude A centred on the bin yields A^2 / 2,
            // its mean power, which makes the result comparable with power in Detect.
            return (s1 * s1 + s2 * s2 - c * s1 * s2) * 7.8125e-05f;
        }
    }

    void Ping::ResetProcessing()
    {
        std::fill(std::begin(marks), std::end(marks), Byte(0));
        rxIndex = txIndex = 0;
        hpX = hpY = 0;
        std::fill(std::begin(filtered), std::end(filtered), 0.0f);
        power = psd1 = psd2 = peakPsd1 = peakPsd2 = 0;
        markState = 0;
        counter = -1;
    }

    void Ping::MarkPlayed(const float* played)
    {
        rxIndex = (rxIndex + 1) % c_MarkFrames;
        float sum = 0;
        for (int n = 0; n < c_FrameSize; ++n) sum += std::abs(played[n]);
        marks[rxIndex] = sum > c_MarkThreshold;
    }

    void Ping::StartCheck()
    {
        // Moves like rxIndex: after equal numbers of calls both point at the same slot.
        txIndex = (txIndex + 1) % c_MarkFrames;
        const Byte mark = marks[txIndex];
        // Only the first marked frame of a burst starts the count; markState keeps the following
        // ones from restarting it.
        if (mark && !markState)
        {
            detect = timeout = 0;
            counter = 0;
        }
        markState = mark;
    }

    Byte Ping::Detect(const float* mic)
    {
        float sum = 0;
        for (int n = 0; n < c_FrameSize; ++n)
        {
            const float y = 0.91034997f * (mic[n] - hpX) + 0.8207f * hpY;
            hpX = mic[n];
            hpY = y;
            filtered[n] = y;
            sum += y * y;
        }
        power = sum * 0.00625f;
        psd1 = GoertzelPower(filtered, GoertzelCoef(bin1));
        psd2 = GoertzelPower(filtered, GoertzelCoef(bin2));
        // The peaks fade and are compared before this frame is merged into them; otherwise psd1
        // could never exceed four times its own peak.
        peakPsd1 *= c_PeakDecay;
        peakPsd2 *= c_PeakDecay;

        // Both tones must have risen by more than 6 dB and carry a quarter of the frame's power.
        const float tones = psd1 + psd2;
        detect = counter >= minDelay && counter <= maxDelay && tones > c_MinTonePower && peakPsd1 < 0.25f * psd1 &&
                 peakPsd2 < 0.25f * psd2 && tones > 0.25f * power;
        peakPsd1 = std::max(peakPsd1, psd1);
        peakPsd2 = std::max(peakPsd2, psd2);

        if (detect)
        {
            // The first Detect after the start sees counter 0, so a hit on the sixth sees 5 and
            // reports 4.
            audioDelay = std::max(counter - 1, 0);
            counter = -1;
        }
        else if (counter > maxDelay)
        {
            // With maxDelay = 20 a hit at 20 still counts; the next call sees 21 and gives up with
            // delay 0.
            timeout = 1;
            audioDelay = 0;
            counter = -1;
        }
        // -1 means that no measurement is running, and the counter stays there until StartCheck
        // sets it to 0.
        if (counter >= 0) ++counter;
        return detect;
    }
}
