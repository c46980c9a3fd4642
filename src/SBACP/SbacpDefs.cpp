/*
 * Turns amplitudes, powers and smoothing exponents into decibels and coefficients; zero or
 * negative levels come out as -120 dB.
 */
#include "SBACP/SbacpDefs.h"

#include <algorithm>
#include <cmath>

namespace SBACP
{
    float AmplitudeToDb(float x)
    {
        return 20.0f * std::log10(std::clamp(x, 1e-6f, 1e6f));
    }

    float PowerToDb(float x)
    {
        return 10.0f * std::log10(std::clamp(x, 1e-12f, 1e12f));
    }

    float SmoothingCoef(float exponent)
    {
        // Computed in double, because the subtraction from 1 loses digits when the exponent is
        // small.
        return static_cast<float>(1.0 - std::exp(-static_cast<double>(exponent)));
    }
}
