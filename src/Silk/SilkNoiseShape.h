#pragma once

// How much and with which spectrum the quantisation noise may rise: the shaping filters,
// gains, tilt, low-frequency and harmonic shaping of one frame; and the prefilter that
// applies them to the input for the quantiser.

#include "Silk/SilkEncoder.h"

namespace Silk
{
    // Analyses the frame at s.x_buf + frame_length (its shaping look-ahead follows it) with the
    // pitch residual `pitchRes` of the frame. Fills the shaping fields, gains, coding and input
    // quality, sparseness and, for unvoiced frames, the offset type of ctrl.
    void NoiseShapeAnalysis(EncoderState& s, EncoderControl& ctrl, const float* pitchRes, const float* x);

    // Weighted signal of the frame x (frame_length samples) into xw.
    void Prefilter(EncoderState& s, const EncoderControl& ctrl, float* xw, const float* x);

    // All-pass coefficient of the frame's warped shaping filters (0 when warping is off); the
    // analysis, the prefilter and the quantiser must use the same value.
    float ShapingWarping(const EncoderState& s, const EncoderControl& ctrl);

    // Converts both warped coefficient sets to the monic form the prefilter and the quantiser
    // use, chirping both alike until no coefficient exceeds `limit` (at most 10 rounds).
    void LimitWarpedCoefs(float* c1, float* c2, float lambda, float limit, int order);

    // Autocorrelation of order `order` over warped delays (plain delays when warping is 0).
    void WarpedAutocorrelation(double* corr, const float* x, float warping, int length, int order);
    // The same for each subframe's window at once (warping not 0).
    void WarpedAutocorrelations(double (*corr)[MaxShapeLpcOrder + 1], const float (*x)[MaxShapeWinLength],
        float warping, int length, int order);

    // Levinson-Durbin on corr[0 .. order]: prediction coefficients, returns the residual energy.
    float LevinsonDurbin(float* a, const float* corr, int order);

    // Inverse prediction gain of a predictor (x[n] ~ sum a[k] x[n-1-k]); 0 when unstable.
    float LpcInversePredGainFlp(const float* a, int order);
}
