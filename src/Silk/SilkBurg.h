#pragma once

// Burg's method in its modified covariance form over stacked subframes: the encoder's
// short-term predictor estimate.

namespace Silk
{
    // Prediction coefficients a (x[n] ~ sum a[k] x[n-1-k]) of order D from nbSubfr blocks of
    // subfrLength samples each; returns the residual energy. A white-noise fraction keeps
    // the estimate well conditioned; all-zero input gives 1e-9 and a zero filter.
    float BurgModified(float* a, const float* x, int subfrLength, int nbSubfr, float whiteNoiseFrac, int D);

    // Coefficient i multiplied by chirp^(i+1).
    void BwExpanderFlp(float* a, int order, float chirp);

    // Residual x[n] - sum a[k] x[n-1-k]; the first `order` outputs are zero.
    void LpcAnalysisFilterFlp(float* r, const float* a, const float* x, int length, int order);

    // Energy of x in double precision.
    double EnergyFlp(const float* x, int length);
}
