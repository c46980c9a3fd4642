// Clock skew: follows the phase of the test tone in one microphone subband; the phase advance
// left over per frame, divided by pi * bin, is the rate difference of the two clocks.

#include <algorithm>
#include <cmath>

#include "SBACP/SbacpBlocks.h"

namespace SBACP
{
    namespace
    {
        constexpr float c_MinLevel = 119.37297f;   // -70 dB of a full-scale subband amplitude

        // Bin k of the bank's 161 bins: element 0 packs bin 0 (re) and bin 160 (im); bins outside
        // the spectrum (a neighbour of the top bins) count as silent.
        Complex BinAt(const SubbandSpectrum& s, int k)
        {
            if (k > 0 && k < c_NumSubbands) return s.bin[k];
            if (k == 0) return {s.bin[0].re, 0.0f};
            if (k == c_NumSubbands) return {s.bin[0].im, 0.0f};
            return {0.0f, 0.0f};
        }

        float Level(Complex x) { return std::abs(x.re) + std::abs(x.im); }
    }

    void ClockSkew::ResetProcessing()
    {
        previous = accumulator = {0, 0};
        count = 0;
        peakDetect = 0;
    }

    void ClockSkew::Process(const SubbandSpectrum& mic)
    {
        const Complex x = BinAt(mic, bin);
        const float h = Level(x);
        const float neighbour = std::max(Level(BinAt(mic, bin + 2)), Level(BinAt(mic, bin - 2)));
        const Byte hadPeak = peakDetect;
        peakDetect = h > c_MinLevel && neighbour < h * threshold;
        if (peakDetect && hadPeak)
        {
            ++count;
            accumulator.re += x.re * previous.re + x.im * previous.im;
            accumulator.im += x.im * previous.re - x.re * previous.im;
        }
        previous = x;

        update = 0;
        // ">=": the averaging time may be shortened by command while a period runs.
        if (count >= frames)
        {
            const float angle = std::atan2(accumulator.im, accumulator.re);
            delta = angle / static_cast<float>(bin) * 160.0f / 502.65485f;
            update = 1;
            count = 0;
            accumulator = {0, 0};
        }
    }
}
