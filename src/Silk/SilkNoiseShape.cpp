/*
 * Derives a frame's noise shaping and applies it to the input. NoiseShapeAnalysis windows the
 * signal per subframe, gets a shaping filter from its autocorrelation by Levinson-Durbin, and
 * writes gains, the AR1 and AR2 filters, and the low-frequency, tilt and harmonic values to
 * EncoderControl. Prefilter then needs that same control to turn the input into the weighted
 * signal. Both take their warping from ShapingWarping, which depends on the coding quality the
 * analysis has stored. Smoothed parameters and filter memories in EncoderState run on across
 * subframes and frames, so calls must follow signal order.
 */
#include "Silk/SilkNoiseShape.h"

#include "Silk/SilkBurg.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Silk
{
    namespace
    {
        constexpr float BgSnrDecrDb = 4.0f;
        constexpr float HarmSnrIncrDb = 2.0f;
        constexpr float SparseSnrIncrDb = 2.0f;
        constexpr float SparsenessThresholdQntOffs = 0.75f;
        constexpr float WarpingMultiplier = 0.01f;
        constexpr float ShapeWhiteNoiseFraction = 1e-5f;
        constexpr float BandwidthExpansion = 0.95f;
        constexpr float LowRateBandwidthExpansionDelta = 0.01f;
        constexpr float DeEsserCoefSwbDb = 2.0f;
        constexpr float DeEsserCoefWbDb = 1.0f;
        constexpr float SubfrSmthCoef = 0.4f;
        constexpr float LowFreqShaping = 3.0f;
        constexpr float LowQualityLowFreqShapingDecr = 0.5f;
        constexpr float HpNoiseCoef = 0.3f;
        constexpr float HarmHpNoiseCoef = 0.35f;
        constexpr float LowRateHarmonicBoost = 0.1f;
        constexpr float LowInputQualityHarmonicBoost = 0.1f;
        constexpr float HarmonicShaping = 0.3f;
        constexpr float HighRateOrLowQualityHarmonicShaping = 0.2f;
        constexpr float ShapeCoefLimit = 3.999f;
        // Wraps an index by masking, which works as long as PrefilterShapeBuf is a power of two.
        constexpr int PrefilterMask = PrefilterShapeBuf - 1;

        float Sigmoid(float x)
        {
            return 1.0f / (1.0f + std::exp(-x));
        }

        // Gain of the warped filter relative to the unwarped one.
        float WarpedGain(const float* coefs, float lambda, int order)
        {
            // Horner's rule evaluates the predictor at -lambda. Coefficients {0.5, 0.2} with
            // lambda 0.1 give g = 0.48 and a gain of 1 / 1.048, about 0.954; lambda 0 gives
            // exactly 1.
            lambda = -lambda;
            float g = coefs[order - 1];
            for (int i = order - 2; i >= 0; --i)
                g = lambda * g + coefs[i];
            return 1.0f / (1.0f - lambda * g);
        }

        // Sine rise, flat middle, cosine fall; computed once per frame, applied to each subframe.
        void SineWindowShape(float* g, int riseLen, int flatLen, int fallLen)
        {
            // n runs on through all three parts. The end points 0 and 1 are left out of the
            // slopes: a rise of 3 gives about 0.383, 0.707 and 0.924.
            int n = 0;
            for (int i = 0; i < riseLen; ++i, ++n)
                g[n] = std::sin(0.5f * std::numbers::pi_v<float> * (i + 1) / (riseLen + 1));
            for (int i = 0; i < flatLen; ++i, ++n)
                g[n] = 1.0f;
            for (int i = 0; i < fallLen; ++i, ++n)
                g[n] = std::cos(0.5f * std::numbers::pi_v<float> * (i + 1) / (fallLen + 1));
        }

        // x minus its warped prediction from the monic coefficients: a low-pass section makes
        // the first warped delay of the previous sample, all-pass sections the others (the
        // quantiser's shaping filter has the same form). state: the sections' last outputs,
        // then the last input sample (order + 1 values).
        void WarpedAnalysisFilter(float* state, float* res, const float* coef, const float* x, float lambda,
            int length, int order)
        {
            for (int n = 0; n < length; ++n)
            {
                // With lambda 0 this is just the previous sample and the sections below become
                // plain delays, so the filter turns into an ordinary prediction residual.
                float out = state[order] + lambda * state[0];
                float prevState = state[0];
                state[0] = out;
                double acc = static_cast<double>(coef[0]) * out;
                for (int j = 1; j < order; ++j)
                {
                    // Combines the preceding section's old output (prevState), its new output
                    // (out) and this section's own old output (state[j]). prevState has to be
                    // saved before state[j] is overwritten, or the next section would see the new
                    // value.
                    const float next = prevState + lambda * (state[j] - out);
                    prevState = state[j];
                    state[j] = next;
                    out = next;
                    acc += static_cast<double>(coef[j]) * next;
                }
                // Stored after the sections have run, so the prediction of x[n] uses past samples
                // alone.
                state[order] = x[n];
                res[n] = static_cast<float>(x[n] - acc);
            }
        }
    }

    // Keeps the shaping coefficients of the warped filters small enough for the quantiser's
    // fixed-point formats, by chirping both sets together.
    void LimitWarpedCoefs(float* c1, float* c2, float lambda, float limit, int order)
    {
        // Runs downwards because each step needs the already converted higher coefficient. With
        // lambda 0 this and the scaling below change nothing, and the limit applies to the plain
        // coefficients.
        for (int i = order - 1; i > 0; --i)
        {
            c1[i - 1] -= lambda * c1[i];
            c2[i - 1] -= lambda * c2[i];
        }
        float g1 = (1.0f - lambda * lambda) / (1.0f + lambda * c1[0]);
        float g2 = (1.0f - lambda * lambda) / (1.0f + lambda * c2[0]);
        for (int i = 0; i < order; ++i)
        {
            c1[i] *= g1;
            c2[i] *= g2;
        }

        for (int iter = 0; iter < 10; ++iter)
        {
            // Starts below any magnitude, so even an all-zero set selects an index.
            float maxAbs = -1.0f;
            int ind = 0;
            for (int i = 0; i < order; ++i)
            {
                const float t = std::max(std::fabs(c1[i]), std::fabs(c2[i]));
                if (t > maxAbs)
                {
                    maxAbs = t;
                    ind = i;
                }
            }
            if (maxAbs <= limit)
                return;
            // Undo the scaling, chirp, and convert back.
            for (int i = 1; i < order; ++i)
            {
                c1[i - 1] += lambda * c1[i];
                c2[i - 1] += lambda * c2[i];
            }
            // Each set has its own scale.
            for (int i = 0; i < order; ++i)
            {
                c1[i] /= g1;
                c2[i] /= g2;
            }
            // The chirp acts on coefficient ind as a power of ind + 1, so the excess is divided by
            // that. For maxAbs 5 at ind 1, limit 3.999 and the first round, it is 0.99 - 0.8 *
            // 1.001 / 10, about 0.91. Later rounds cut harder for the same excess.
            const float chirp = 0.99f - (0.8f + 0.1f * iter) * (maxAbs - limit) / (maxAbs * (ind + 1));
            BwExpanderFlp(c1, order, chirp);
            BwExpanderFlp(c2, order, chirp);
            for (int i = order - 1; i > 0; --i)
            {
                c1[i - 1] -= lambda * c1[i];
                c2[i - 1] -= lambda * c2[i];
            }
            // The chirp changed the coefficients, so the old scales no longer fit and would also
            // spoil the undo step of another round.
            g1 = (1.0f - lambda * lambda) / (1.0f + lambda * c1[0]);
            g2 = (1.0f - lambda * lambda) / (1.0f + lambda * c2[0]);
            for (int i = 0; i < order; ++i)
            {
                c1[i] *= g1;
                c2[i] *= g2;
            }
        }
    }

    // Must run after coding_quality is set. The disabled case returns an exact zero, which the
    // callers' comparisons with 0 rely on. A warping_Q16 of 16384 gives 0.25 plus up to 0.01 for
    // quality.
    float ShapingWarping(const EncoderState& s, const EncoderControl& c)
    {
        if (s.warping_Q16 <= 0)
            return 0.0f;
        return s.warping_Q16 / 65536.0f + WarpingMultiplier * c.coding_quality;
    }

    void WarpedAutocorrelation(double* corr, const float* x, float warping, int length, int order)
    {
        if (warping == 0.0f)
        {
            // Plain delays: ordinary autocorrelation, much cheaper. All lags at once, sample by
            // sample: each lag still sums in sample order, and the lags are vector lanes.
            double acc[MaxShapeLpcOrder + 1] = {};
            for (int n = 0; n < length; ++n)
            {
                const double xn = x[n];
                // Limits the lag to the samples already seen: those before the window count as
                // zero and x is not read below index 0.
                const int top = std::min(order, n);
                for (int j = 0; j <= top; ++j)
                    acc[j] += xn * x[n - j];
            }
            std::copy(acc, acc + order + 1, corr);
            return;
        }
        double state[MaxShapeLpcOrder + 1] = {};
        std::fill(corr, corr + order + 1, 0.0);
        for (int n = 0; n < length; ++n)
        {
            double u = x[n];
            corr[0] += u * u;
            for (int j = 0; j < order; ++j)
            {
                // state[j] holds the section's previous input and state[j + 1] its previous
                // output, which is overwritten only by the next step. The last section has no next
                // step, so its output is stored after the loop.
                const double next = state[j] + warping * (state[j + 1] - u);
                state[j] = u;
                u = next;
                corr[j + 1] += static_cast<double>(x[n]) * u;
            }
            state[order] = u;
        }
    }

    void WarpedAutocorrelations(double (*corr)[MaxShapeLpcOrder + 1], const float (*x)[MaxShapeWinLength],
        float warping, int length, int order)
    {
        // The subframes' chains side by side: each keeps its own arithmetic, in the same order
        // as one at a time, but four independent chains keep the pipeline (and vector lanes) busy.
        constexpr int S = NbSubframes;
        // Indexed by section first and subframe second, so the inner loops over k run through
        // adjacent memory. The results are turned round into corr at the end.
        double state[MaxShapeLpcOrder + 1][S] = {};
        double acc[MaxShapeLpcOrder + 1][S] = {};
        for (int n = 0; n < length; ++n)
        {
            double xn[S], u[S];
            for (int k = 0; k < S; ++k)
            {
                xn[k] = x[k][n];
                u[k] = xn[k];
                acc[0][k] += u[k] * u[k];
            }
            for (int j = 0; j < order; ++j)
                for (int k = 0; k < S; ++k)
                {
                    const double next = state[j][k] + warping * (state[j + 1][k] - u[k]);
                    state[j][k] = u[k];
                    u[k] = next;
                    acc[j + 1][k] += xn[k] * u[k];
                }
            for (int k = 0; k < S; ++k)
                state[order][k] = u[k];
        }
        for (int k = 0; k < S; ++k)
            for (int j = 0; j <= order; ++j)
                corr[k][j] = acc[j][k];
    }

    // Solves for the predictor one order at a time and returns the remaining energy. For corr =
    // {1, 0.5} and order 1, the coefficient is 0.5 and the energy 1 - 0.25 = 0.75.
    float LevinsonDurbin(float* a, const float* corr, int order)
    {
        // The floor keeps the division below defined. All-zero input yields zero coefficients and
        // an energy of 1e-9 instead of 0 / 0.
        const float minNrg = 1e-12f * corr[0] + 1e-9f;
        float nrg = std::max(corr[0], minNrg);
        std::fill(a, a + order, 0.0f);
        for (int m = 0; m < order; ++m)
        {
            float acc = corr[m + 1];
            for (int i = 0; i < m; ++i)
                acc -= a[i] * corr[m - i];
            const float rc = acc / nrg;
            nrg = std::max(nrg * (1.0f - rc * rc), minNrg);
            // The update reads the old coefficients from both ends, so writing into a directly
            // would mix old and new values.
            float tmp[MaxShapeLpcOrder];
            for (int i = 0; i < m; ++i)
                tmp[i] = a[i] - rc * a[m - 1 - i];
            std::memcpy(a, tmp, sizeof(float) * m);
            a[m] = rc;
        }
        return nrg;
    }

    // Runs the Levinson recursion backwards: the last coefficient is the reflection coefficient of
    // that order, and removing it leaves the next lower predictor. The result is the product of 1
    // - rc * rc, so a single coefficient of 0.5 gives 0.75. Zero signals a filter that is unstable
    // or too close to it.
    float LpcInversePredGainFlp(const float* a, int order)
    {
        double A[MaxShapeLpcOrder > MaxLpcOrder ? MaxShapeLpcOrder : MaxLpcOrder];
        for (int i = 0; i < order; ++i)
            A[i] = a[i];
        double invGain = 1.0;
        for (int m = order - 1; m >= 0; --m)
        {
            const double rc = A[m];
            if (rc > 0.9999 || rc < -0.9999)
                return 0.0f;
            const double mult = 1.0 - rc * rc;
            invGain *= mult;
            double tmp[MaxShapeLpcOrder];
            for (int n = 0; n < m; ++n)
                tmp[n] = (A[n] + rc * A[m - 1 - n]) / mult;
            for (int n = 0; n < m; ++n)
                A[n] = tmp[n];
        }
        return static_cast<float>(invGain);
    }

    // x must have la_shape readable samples before it, since the first window starts there.
    // pitchRes is read for frames that are not voiced.
    void NoiseShapeAnalysis(EncoderState& s, EncoderControl& c, const float* pitchRes, const float* x)
    {
        ShapeState& sh = s.sShape;
        const float act = s.speech_activity;
        const int order = s.shapingLPCOrder;

        // Target SNR of the shaping, and what the coding quality makes of it.
        float snr = s.SNR_dB - 0.05f * s.BufferedInChannel_ms;
        if (act > 0.5f)
            snr -= s.LBRR_SNR_comp;
        c.current_SNR_dB = snr;
        c.input_quality = 0.5f * (s.input_quality_bands_Q15[0] + s.input_quality_bands_Q15[1]) / 32768.0f;
        // Quality is 0.5 at 18 dB and about 0.88 at 26 dB.
        c.coding_quality = Sigmoid(0.25f * (snr - 18.0f));
        float snrAdj = snr - BgSnrDecrDb * c.coding_quality * (0.5f + 0.5f * c.input_quality) * (1.0f - act) * (1.0f - act);
        // Noisy input that is not voiced is pulled towards 15 dB, where the correction is zero: at
        // 20 dB and input quality 0 it takes off 2 dB.
        if (c.sigtype == SigTypeVoiced)
            snrAdj += HarmSnrIncrDb * c.pitchCorr;
        else
            snrAdj += (-0.4f * snr + 6.0f) * (1.0f - c.input_quality);

        if (c.sigtype == SigTypeVoiced)
        {
            c.QuantOffsetType = 0;
            c.sparseness = 0.0f;
        }
        else
        {
            // Peaky residual energy over 2 ms blocks means a sparse, click-like excitation.
            const int nSamples = 2 * s.fs_kHz;
            const int nSegs = 10;
            float var = 0.0f, prev = 0.0f;
            for (int k = 0; k < nSegs; ++k)
            {
                // Adding nSamples keeps the logarithm finite for a silent block and flattens
                // differences between very quiet ones.
                const float e = static_cast<float>(std::log2(EnergyFlp(pitchRes + k * nSamples, nSamples) + nSamples));
                if (k > 0)
                    var += std::fabs(e - prev);
                prev = e;
            }
            // var sums nine steps between neighbouring blocks. A sum of 5 gives a sparseness of
            // 0.5, and the threshold of 0.75 is passed at about 7.75.
            c.sparseness = Sigmoid(0.4f * (var - 5.0f));
            c.QuantOffsetType = c.sparseness > SparsenessThresholdQntOffs ? 0 : 1;
            snrAdj += SparseSnrIncrDb * (c.sparseness - 0.5f);
        }

        // Strongly predictable signals get more bandwidth expansion: a prediction gain of 1000
        // makes strength 1 and halves the base from 0.95 to 0.475.
        const float strength = 0.001f * c.predGain;
        const float bwExp2base = BandwidthExpansion / (1.0f + strength * strength);
        const float delta = LowRateBandwidthExpansionDelta * (1.0f - 0.75f * c.coding_quality);
        // AR1 is made from the already expanded AR2, so its total chirp is bwExp2 * bwExp1 =
        // bwExp2base - delta. With base 0.95 and delta 0.01, AR2 ends at 0.96 and AR1 at 0.94.
        const float bwExp1 = (bwExp2base - delta) / (bwExp2base + delta);
        const float bwExp2 = bwExp2base + delta;
        const float warping = ShapingWarping(s, c);

        float win[NbSubframes][MaxShapeWinLength];
        const float* xShape = x - s.la_shape;
        const int flatLen = s.subfr_length;
        const int slope = (s.shapeWinLength - flatLen) / 2;
        double corrD[NbSubframes][MaxShapeLpcOrder + 1];
        float shape[MaxShapeWinLength];
        // The fall takes whatever the rise leaves, so the three parts add up to shapeWinLength
        // even when the difference is odd.
        SineWindowShape(shape, slope, flatLen, s.shapeWinLength - flatLen - slope);
        for (int k = 0; k < NbSubframes; ++k)
            for (int n = 0; n < s.shapeWinLength; ++n)
                win[k][n] = xShape[k * s.subfr_length + n] * shape[n];
        if (warping != 0.0f)
            WarpedAutocorrelations(corrD, win, warping, s.shapeWinLength, order);
        else
            for (int k = 0; k < NbSubframes; ++k)
                WarpedAutocorrelation(corrD[k], win[k], warping, s.shapeWinLength, order);
        for (int k = 0; k < NbSubframes; ++k)
        {
            float corr[MaxShapeLpcOrder + 1];
            for (int i = 0; i <= order; ++i)
                corr[i] = static_cast<float>(corrD[k][i]);
            // Adds a small white noise floor, 50 dB below the signal, to keep the recursion well
            // conditioned.
            corr[0] += corr[0] * ShapeWhiteNoiseFraction;

            float* ar2 = &c.AR2[k * MaxShapeLpcOrder];
            float* ar1 = &c.AR1[k * MaxShapeLpcOrder];
            // Clears the full slot, so entries beyond the order in use do not keep values from an
            // earlier frame.
            std::fill(ar2, ar2 + MaxShapeLpcOrder, 0.0f);
            std::fill(ar1, ar1 + MaxShapeLpcOrder, 0.0f);
            const float nrg = LevinsonDurbin(ar2, corr, order);
            c.Gains[k] = std::sqrt(nrg);
            // Uses the coefficients as solved, so it has to come before the bandwidth expansion.
            if (s.warping_Q16 > 0)
                c.Gains[k] *= WarpedGain(ar2, warping, order);

            BwExpanderFlp(ar2, order, bwExp2);
            std::memcpy(ar1, ar2, sizeof(float) * order);
            BwExpanderFlp(ar1, order, bwExp1);

            // Measured before LimitWarpedCoefs, which converts and rescales the coefficients. An
            // unstable AR1 returns 0 and would be a divisor here, so that case falls back to 1. A
            // ratio of 0.5 gives 0.65.
            const float pre2 = LpcInversePredGainFlp(ar2, order);
            const float pre1 = LpcInversePredGainFlp(ar1, order);
            c.GainsPre[k] = pre1 > 0.0f ? 1.0f - 0.7f * (1.0f - pre2 / pre1) : 1.0f;

            LimitWarpedCoefs(ar1, ar2, warping, ShapeCoefLimit, order);
        }

        // Gains: scale to the SNR, with a floor against idle-channel noise.
        const float gainMult = std::pow(2.0f, -0.16f * snrAdj);
        const float gainAdd = std::pow(2.0f, 0.16f * 4.0f); // 2^0.64
        for (int k = 0; k < NbSubframes; ++k)
        {
            // gainMult halves the gain for every 6.25 dB of target SNR. The floor is about 1.56
            // plus 1/256 of the running average, which moves slowly and just while there is speech
            // activity.
            c.Gains[k] = c.Gains[k] * gainMult + gainAdd + 0.00390625f * sh.avgGain;
            sh.avgGain += 0.001f * act * (c.Gains[k] - sh.avgGain);
        }

        float gainPreMult = 1.05f + 0.1f * c.coding_quality;
        // The tilt is zero or negative here, so essStrength cannot turn negative for activity and
        // sparseness within 0 to 1, and the factor can just lower the gain.
        if (c.input_tilt <= 0.0f && c.sigtype == SigTypeUnvoiced)
        {
            const float essStrength = -c.input_tilt * act * (1.0f - c.sparseness);
            if (s.fs_kHz == 24)
                gainPreMult *= std::pow(2.0f, -0.16f * DeEsserCoefSwbDb * essStrength);
            else if (s.fs_kHz == 16)
                gainPreMult *= std::pow(2.0f, -0.16f * DeEsserCoefWbDb * essStrength);
        }
        for (float& g : c.GainsPre)
            g *= gainPreMult;

        // Ranges from 1.5 at band quality 0 to 3 at quality 1.
        const float lfStrength = LowFreqShaping * (1.0f + LowQualityLowFreqShapingDecr * (c.input_quality_bands[0] - 1.0f));
        float tilt;
        if (c.sigtype == SigTypeVoiced)
        {
            for (int k = 0; k < NbSubframes; ++k)
            {
                // The lower bound of 1 avoids dividing by a zero lag. At 16 kHz and lag 100, b is
                // 0.0125 + 0.03 = 0.0425; with lfStrength 3 the MA value is -0.9575 and the AR
                // value 0.83.
                const float b = 0.2f / s.fs_kHz + 3.0f / std::max(c.pitchL[k], 1);
                c.LF_MA_shp[k] = b - 1.0f;
                c.LF_AR_shp[k] = 1.0f - b - b * lfStrength;
            }
            tilt = -HpNoiseCoef - (1.0f - HpNoiseCoef) * HarmHpNoiseCoef * act;
        }
        else
        {
            const float b = 1.3f / s.fs_kHz;
            for (int k = 0; k < NbSubframes; ++k)
            {
                c.LF_MA_shp[k] = b - 1.0f;
                c.LF_AR_shp[k] = 1.0f - b - 0.6f * b * lfStrength;
            }
            tilt = -HpNoiseCoef;
        }

        float harmBoost = LowRateHarmonicBoost * (1.0f - c.coding_quality) * c.pitchCorr +
            LowInputQualityHarmonicBoost * (1.0f - c.input_quality);
        // Stays 0 for frames that are not voiced; the smoothing below then fades the previous gain
        // out instead of cutting it.
        float harmShapeGain = 0.0f;
        if (c.sigtype == SigTypeVoiced)
            harmShapeGain = (HarmonicShaping + HighRateOrLowQualityHarmonicShaping *
                (1.0f - (1.0f - c.coding_quality) * c.input_quality)) * std::sqrt(c.pitchCorr);

        for (int k = 0; k < NbSubframes; ++k)
        {
            // Closes 40 % of the gap per subframe: a step from 0 to 1 gives 0.4, 0.64, 0.784 and
            // so on, continuing into the next frame.
            sh.HarmBoost_smth += SubfrSmthCoef * (harmBoost - sh.HarmBoost_smth);
            sh.HarmShapeGain_smth += SubfrSmthCoef * (harmShapeGain - sh.HarmShapeGain_smth);
            sh.Tilt_smth += SubfrSmthCoef * (tilt - sh.Tilt_smth);
            c.HarmBoost[k] = sh.HarmBoost_smth;
            c.HarmShapeGain[k] = sh.HarmShapeGain_smth;
            c.Tilt[k] = sh.Tilt_smth;
        }
    }

    void Prefilter(EncoderState& s, const EncoderControl& c, float* xw, const float* x)
    {
        PrefilterState& P = s.sPrefilt;
        const int sfl = s.subfr_length;
        const float warping = ShapingWarping(s, c);
        // Frames that are not voiced keep the lag of the frame before, so the harmonic gain still
        // fading out acts on the pitch it belonged to.
        int lag = P.lagPrev;
        float stRes[MaxSubframeLength];
        for (int k = 0; k < NbSubframes; ++k)
        {
            if (c.sigtype == SigTypeVoiced)
                lag = c.pitchL[k];
            const float hsg = c.HarmShapeGain[k] * (1.0f - c.HarmBoost[k]);
            const float fir[3] = {SKP_Silk_HarmShapeFIR_FLP[0] * hsg, SKP_Silk_HarmShapeFIR_FLP[1] * hsg,
                SKP_Silk_HarmShapeFIR_FLP[2] * hsg};
            const float tilt = c.Tilt[k];
            const float lfMa = c.LF_MA_shp[k];
            const float lfAr = c.LF_AR_shp[k];

            WarpedAnalysisFilter(P.sAR_shp, stRes, &c.AR1[k * MaxShapeLpcOrder], x + k * sfl, warping, sfl,
                s.shapingLPCOrder);

            const float b0 = c.GainsPre[k];
            const float b1 = -c.GainsPre[k] * (c.HarmBoost[k] * hsg + 0.05f + 0.1f * c.coding_quality);
            float* w = xw + k * sfl;
            // The first sample needs the last residual of the previous subframe, kept in sHarmHP,
            // so the two-tap filter runs on without a break.
            w[0] = b0 * stRes[0] + b1 * P.sHarmHP;
            for (int j = 1; j < sfl; ++j)
                w[j] = b0 * stRes[j] + b1 * stRes[j - 1];
            P.sHarmHP = stRes[sfl - 1];

            for (int i = 0; i < sfl; ++i)
            {
                float nLtp = 0.0f;
                if (lag > 0)
                {
                    // The buffer fills downwards, with the newest value at sLTP_shp_buf_idx, one
                    // sample back. The three taps therefore lie at delays lag - 1, lag and lag +
                    // 1, centred on the pitch lag.
                    const int idx = lag + P.sLTP_shp_buf_idx;
                    nLtp = fir[0] * P.sLTP_shp[(idx - 2) & PrefilterMask] + fir[1] * P.sLTP_shp[(idx - 1) & PrefilterMask] +
                        fir[2] * P.sLTP_shp[idx & PrefilterMask];
                }
                // Both feedback terms need the states of the previous sample, so they are computed
                // before the states are updated.
                const float nTilt = P.sLF_AR_shp * tilt;
                const float nLf = P.sLF_AR_shp * lfAr + P.sLF_MA_shp * lfMa;
                P.sLF_AR_shp = w[i] - nTilt;
                P.sLF_MA_shp = P.sLF_AR_shp - nLf;
                // Steps back before writing; from 0 the mask wraps -1 to the top of the buffer.
                P.sLTP_shp_buf_idx = (P.sLTP_shp_buf_idx - 1) & PrefilterMask;
                P.sLTP_shp[P.sLTP_shp_buf_idx] = P.sLF_MA_shp;
                // The harmonic part is subtracted from the output alone. The value stored above
                // excludes it, so it does not feed back into the buffer.
                w[i] = P.sLF_MA_shp - nLtp;
            }
        }
        P.lagPrev = c.pitchL[NbSubframes - 1];
    }
}
