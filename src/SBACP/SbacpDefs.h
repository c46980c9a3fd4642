#pragma once

#include <cstdint>
#include <limits>

namespace SBACP
{
    // A setter's value as an integer within [lo, hi], whatever the value: huge ones, infinities
    // and NaN (taken as lo) included, with no out-of-range float-to-integer conversion.
    inline int ClampToInt(double v, int lo = std::numeric_limits<int>::min(), int hi = std::numeric_limits<int>::max())
    {
        if (!(v >= lo)) return lo;
        if (v >= hi) return hi;
        return static_cast<int>(v);
    }

    constexpr int c_SampleRate = 16000;
    constexpr int c_FrameSize = 160;          // samples per 10 ms frame
    constexpr int c_NumSubbands = 160;        // complex values of a SubbandSpectrum

    using Byte = std::uint8_t;

    // A complex single-precision value, stored interleaved {re, im}.
    struct Complex
    {
        float re;
        float im;
    };

    // One frame of one channel in the subband domain: element k (1..159) is bin k
    // of the unscaled 320-point DFT, element 0 packs {X[0], X[160]}.
    struct SubbandSpectrum
    {
        alignas(32) Complex bin[c_NumSubbands];

        float* Floats() { return &bin[0].re; }
        const float* Floats() const { return &bin[0].re; }
    };
    static_assert(sizeof(SubbandSpectrum) == 1280);

    // 20*log10(x) with x clamped to [1e-6, 1e6], single precision.
    float AmplitudeToDb(float x);
    // 10*log10(x) with x clamped to [1e-12, 1e12], single precision.
    float PowerToDb(float x);

    // x <- x + (target - x) * a, a = 1 - e^(-1/tau): the coefficient for tau frames.
    float SmoothingCoef(float exponent);   // 1 - e^(-exponent), rounded to float
}
