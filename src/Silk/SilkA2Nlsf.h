#pragma once

// Prediction coefficients to normalised line spectral frequencies (0 ... 1, 1 = half the
// sampling rate), ascending.

namespace Silk
{
    // a: x[n] ~ sum a[k] x[n-1-k], even order up to 16. Scans the unit circle on the decoder's
    // cosine grid, refines each root by bisection and interpolation; widens the filter's
    // bandwidth and retries when roots are missing, and falls back to evenly spaced values.
    void A2NlsfFlp(float* nlsf, const float* a, int order);
}
