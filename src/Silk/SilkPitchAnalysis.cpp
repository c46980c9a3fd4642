/*
 * Decides whether a frame is voiced and, if it is, finds the lags of its four subframes.
 * FindPitchLags windows the end of the buffer, derives an LPC filter from it, filters the whole
 * buffer into a residual and hands that to PitchCore. There each stage narrows the lag range for
 * the next, and a failed test ends the search as unvoiced. The previous frame's lag and
 * correlation steer the choice: LTPCorr is read for the search and overwritten after it, while
 * prevLag is only read here, so frames must be analysed in order.
 */
#include "Silk/SilkPitchAnalysis.h"

#include "Silk/SilkBurg.h"
#include "Silk/SilkNoiseShape.h"
#include "Silk/SilkPitchResamplers.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Silk
{
    namespace
    {
        constexpr int Fs4 = 4;            // kHz of the first stage
        constexpr int Frame4 = 40 * Fs4;  // 40 ms at 4 kHz
        constexpr int Frame8 = 40 * 8;    // 40 ms at 8 kHz
        constexpr int Sf8 = 5 * 8;        // subframe at 8 kHz
        // Lags run from 2 to 18 ms at every rate, so a lag converts between stages by scaling
        // alone: 8 ... 72 samples at 4 kHz, 16 ... 144 at 8 kHz.
        constexpr int MinLag4 = 2 * Fs4;
        constexpr int MaxLag4 = 18 * Fs4;
        constexpr int MinLag8 = 2 * 8;
        constexpr int MaxLag8 = 18 * 8;
        constexpr float ShortLagBias = 0.2f;
        constexpr float PrevLagBias = 0.2f;
        constexpr float FlatContourBias = 0.05f;
        constexpr int MaxCandidates = 4 + 2 * SKP_Silk_PITCH_EST_MAX_COMPLEX;

        // Two all-pass branches averaged: a half-band low-pass with decimation by 2. The shared
        // tables hold the odd-sample branch under the 0 name (A20*), so callers pass A21* first:
        // swapped, the pair passes the upper half-band instead.
        void Down2Flp(float* out, const float* in, int len, const float* c0, const float* c1, int nSec)
        {
            // The filter memory starts at zero on each call, so a call handles one self-contained
            // block and cannot continue an earlier one.
            float s0[2] = {}, s1[2] = {};
            for (int k = 0; k < len / 2; ++k)
            {
                float a = in[2 * k];
                for (int j = 0; j < nSec; ++j)
                {
                    // One first-order all-pass section at the halved rate, (c + z^-1) / (1 + c
                    // z^-1). The output is taken before the state is overwritten because both need
                    // the old state.
                    const float y = s0[j] + c0[j] * (a - s0[j]);
                    s0[j] = a + c0[j] * (a - s0[j]);
                    a = y;
                }
                float b = in[2 * k + 1];
                for (int j = 0; j < nSec; ++j)
                {
                    const float y = s1[j] + c1[j] * (b - s1[j]);
                    s1[j] = b + c1[j] * (b - s1[j]);
                    b = y;
                }
                out[k] = 0.5f * (a + b);
            }
        }

        // Accumulates in double, so that long sums of squared samples at 16-bit scale do not lose
        // the small terms.
        double Dot(const float* a, const float* b, int n)
        {
            double acc = 0.0;
            for (int i = 0; i < n; ++i)
                acc += static_cast<double>(a[i]) * b[i];
            return acc;
        }

        // Dot(t, t - lag, n) and Dot(t - lag, t - lag, n) for every lag in [lo, hi] (stored from
        // index 0): each sum runs in index order as Dot's does, but all lags at once, so the
        // lags are vector lanes instead of one serial chain each.
        void LagDots(double* cc, double* ee, const float* t, int n, int lo, int hi)
        {
            const int m = hi - lo + 1;
            std::fill(cc, cc + m, 0.0);
            std::fill(ee, ee + m, 0.0);
            for (int i = 0; i < n; ++i)
            {
                const double ti = t[i];
                // b[-j] is t[i - lo - j], the sample lo + j back: with lo = 8, i = 0 and j = 2 it
                // reads t[-10]. The caller must therefore have hi valid samples in front of t.
                const float* b = t + i - lo;
                for (int j = 0; j < m; ++j)
                {
                    const double bj = b[-j];
                    cc[j] += ti * bj;
                    ee[j] += bj * bj;
                }
            }
        }

        // Rounds first and clamps afterwards, while the value is still a long: 40000.0 becomes
        // 32767 instead of wrapping in the cast.
        std::int16_t Sat16(float v)
        {
            return static_cast<std::int16_t>(std::clamp(std::lrintf(v), -32768L, 32767L));
        }

        // The defaults are the complete unvoiced answer, so PitchCore can return early at any
        // stage. Test voiced before using corr: a search that fails in stage 3 leaves the stage 2
        // correlation in it.
        struct PitchResult
        {
            bool voiced = false;
            int lags[NbSubframes] = {};
            int lagIndex = 0;
            int contourIndex = 0;
            float corr = 0.0f;
        };

        // Three stages: coarse lags at 4 kHz, contour search at 8 kHz, refinement at the
        // internal rate. `frame` is 40 ms of residual at fs.
        PitchResult PitchCore(const float* frame, int fs, int prevLag, float prevCorr, float thr1, float thr2,
            int complexity)
        {
            PitchResult res;
            // Complexity 2 selects the half-band filters with two sections per branch; lower
            // settings use one section.
            const bool coarse = complexity == 2;
            float x8[Frame8];
            const int n = 40 * fs;
            if (fs == 16)
            {
                if (coarse)
                    Down2Flp(x8, frame, n, A21c_FLP, A20c_FLP, 2);
                else
                    Down2Flp(x8, frame, n, A21cst_FLP, A20cst_FLP, 1);
            }
            else if (fs == 8)
                std::memcpy(x8, frame, sizeof(float) * Frame8);
            else
            {
                // The converters for 12 and 24 kHz work on 16-bit samples, hence the detour. Both
                // give exactly Frame8 outputs: 480 inputs at 2/3 or 960 inputs at 1/3 make 320.
                // Any rate other than 8, 12 or 16 takes the 24 kHz path.
                std::int16_t in16[40 * 24], out16[Frame8];
                for (int i = 0; i < n; ++i)
                    in16[i] = Sat16(frame[i]);
                // Eight values cover the larger of the two converter states; the 2/3 converter
                // uses six of them.
                std::int32_t S[8] = {};
                if (fs == 12)
                    ResamplerDown2_3(S, out16, in16, n);
                else
                    ResamplerDown3(S, out16, in16, n);
                for (int i = 0; i < Frame8; ++i)
                    x8[i] = out16[i];
            }
            float x4[Frame4];
            if (coarse)
                Down2Flp(x4, x8, Frame8, A21c_FLP, A20c_FLP, 2);
            else
                Down2Flp(x4, x8, Frame8, A21cst_FLP, A20cst_FLP, 1);
            // Adds each sample's predecessor, a low-pass with its zero at 2 kHz. It must run from
            // the end downwards so that x4[i - 1] is still unfiltered; upwards it would turn into
            // a running sum.
            for (int i = Frame4 - 1; i > 0; --i)
                x4[i] += x4[i - 1];

            // Stage 1: normalised correlations of two 10 ms blocks of the current 20 ms.
            float C[MaxLag4 + 1] = {};
            const int blk = 10 * Fs4;
            for (int b = 0; b < 2; ++b)
            {
                // The first block starts at sample 80, so the longest lag of 72 still reads inside
                // x4, from sample 8 on.
                const float* t = x4 + 20 * Fs4 + b * blk;
                double cc[MaxLag4 - MinLag4 + 1], e[MaxLag4 - MinLag4 + 1];
                LagDots(cc, e, t, blk, MinLag4, MaxLag4);
                // Only the lagged block's energy normalises here; the current signal's energy
                // comes in with the eTarget test below. The constant keeps the divisor at 400 or
                // more, so near-silent history cannot inflate a correlation.
                for (int d = MinLag4; d <= MaxLag4; ++d)
                    C[d] += static_cast<float>(cc[d - MinLag4] / std::sqrt(e[d - MinLag4] + 160000.0));
            }
            // A slight slope in favour of short lags, since a periodic signal also correlates at
            // multiples of its period: lag 8 keeps 99.8 % of its value, lag 72 about 98.2 %.
            for (int d = MinLag4; d <= MaxLag4; ++d)
                C[d] *= 1.0f - d / 4096.0f;

            const int nCand = 4 + 2 * complexity;
            int all[MaxLag4 - MinLag4 + 1];
            for (int d = MinLag4; d <= MaxLag4; ++d)
                all[d - MinLag4] = d;
            const int nAll = MaxLag4 - MinLag4 + 1;
            // Only the first nCand entries end up sorted, best first. They are the largest values
            // rather than separate peaks, so neighbouring lags may all be among them.
            std::partial_sort(all, all + nCand, all + nAll, [&C](int a, int b) { return C[a] > C[b]; });
            const int* cand = all;
            const int nc = nCand;
            const float best = C[cand[0]];
            const double eTarget = Dot(x4 + 20 * Fs4, x4 + 20 * Fs4, 20 * Fs4);
            // Too little correlation for the signal's energy means unvoiced. With eTarget =
            // 1599000 the right side is 100000, so best must reach about 316. The sign is tested
            // separately because squaring would hide it.
            if (best <= 0.0f || best * best < (1000.0 + eTarget) / 16.0)
                return res;
            int lags8[MaxCandidates];
            int nl = 0;
            for (int i = 0; i < nc; ++i)
            {
                // The list is sorted in descending order, so the first candidate that falls short
                // ends the loop. With thr1 = 0.7 and best = 500, values of 350 or less are
                // dropped.
                if (C[cand[i]] <= thr1 * best)
                    break;
                lags8[nl++] = 2 * cand[i];
            }

            // Stage 2: four 5 ms subframes, contours of lag offsets.
            const int nContours = complexity > 0 ? PITCH_EST_NB_CBKS_STAGE2_EXT : PITCH_EST_NB_CBKS_STAGE2;
            const float* t8 = x8 + 20 * 8;
            // Normalised correlation per subframe for the lags around each candidate that the
            // contours reach (neighbouring candidates' spans overlap: same values again).
            float nc8[NbSubframes][MaxLag8 + 1];
            double eT8[NbSubframes];
            for (int k = 0; k < NbSubframes; ++k)
            {
                // Starting at lag offset 0, the range grows to the smallest and largest offset any
                // contour uses in this subframe. It sets how far the correlations below must
                // reach.
                eT8[k] = Dot(t8 + k * Sf8, t8 + k * Sf8, Sf8);
                int offLo = 0, offHi = 0;
                for (int cIx = 0; cIx < nContours; ++cIx)
                {
                    offLo = std::min<int>(offLo, SKP_Silk_CB_lags_stage2[k][cIx]);
                    offHi = std::max<int>(offHi, SKP_Silk_CB_lags_stage2[k][cIx]);
                }
                for (int i = 0; i < nl; ++i)
                {
                    // nc8 is not initialised, so this span must cover each lag the contour search
                    // reads: candidate - 1 to candidate + 1 plus the contour offsets, with the
                    // same clamp as there. Widening the search means widening this too.
                    const int lo = std::clamp(lags8[i] - 1 + offLo, MinLag8, MaxLag8);
                    const int hi = std::clamp(lags8[i] + 1 + offHi, MinLag8, MaxLag8);
                    double cc[MaxLag8 - MinLag8 + 1], ee[MaxLag8 - MinLag8 + 1];
                    LagDots(cc, ee, t8 + k * Sf8, Sf8, lo, hi);
                    for (int lag = lo; lag <= hi; ++lag)
                    {
                        const double c = cc[lag - lo];
                        // A squared normalised correlation between 0 and 1. Negative correlations
                        // count as 0, because squaring would make an inverted match look like a
                        // good one; the small constant keeps the divisor above zero.
                        nc8[k][lag] = c > 0.0 ? static_cast<float>(c * c / (eT8[k] * ee[lag - lo] + 1.0 / 8388608.0)) : 0.0f;
                    }
                }
            }
            float bestScore = -1e30f;
            int bestD = 0, bestContour = 0;
            float bestV = 0.0f;
            for (int i = 0; i < 3 * nl; ++i)
            {
                // Each coarse candidate and its two neighbours at 8 kHz.
                const int d = std::clamp(lags8[i / 3] + i % 3 - 1, MinLag8, MaxLag8);
                float v = -1.0f;
                int vc = 0;
                // The contour is picked on correlation alone, and a tie keeps the lower index. The
                // lag biases below only rank the different values of d.
                for (int cIx = 0; cIx < nContours; ++cIx)
                {
                    float sum = 0.0f;
                    for (int k = 0; k < NbSubframes; ++k)
                    {
                        const int lag = std::clamp(d + SKP_Silk_CB_lags_stage2[k][cIx], MinLag8, MaxLag8);
                        sum += nc8[k][lag];
                    }
                    if (sum > v)
                    {
                        v = sum;
                        vc = cIx;
                    }
                }
                v = std::max(v, 0.0f);
                const float lagLog = std::log2(static_cast<float>(d));
                // Doubling the lag costs 0.2 * 4 = 0.8 out of a possible correlation sum of 4, so
                // a multiple of the true period has to match clearly better to win.
                float score = v - ShortLagBias * NbSubframes * lagLog;
                if (prevLag > 0)
                {
                    // prevLag is in samples at the internal rate and must be brought to 8 kHz
                    // before the comparison: 150 at 12 kHz becomes 100.
                    float prev8 = static_cast<float>(prevLag);
                    if (fs == 12)
                        prev8 = prevLag * 2.0f / 3.0f;
                    else if (fs == 16)
                        prev8 = prevLag / 2.0f;
                    else if (fs == 24)
                        prev8 = prevLag / 3.0f;
                    const float delta = lagLog - std::log2(prev8);
                    // The penalty grows with the distance in octaves but levels off below 0.8 *
                    // prevCorr, so a real pitch jump can still win. One octave costs about 0.53 *
                    // prevCorr; after an unvoiced frame prevCorr is 0 and the pull vanishes.
                    score -= PrevLagBias * NbSubframes * prevCorr * delta * delta / (delta * delta + 0.5f);
                }
                // The voicing test uses the unbiased v, a sum of four squared correlations, so the
                // threshold is squared and multiplied by 4: thr2 = 0.5 asks for v above 1. The
                // biases only affect which passing lag wins.
                if (v > NbSubframes * thr2 * thr2 && score > bestScore)
                {
                    bestScore = score;
                    bestD = d;
                    bestContour = vc;
                    bestV = v;
                }
            }
            // Valid lags start at 16, so 0 can stand for no lag having passed.
            if (bestD == 0)
                return res;

            res.voiced = true;
            // Turns the mean of the squares back into a correlation: v = 2.56 gives 0.8.
            res.corr = std::sqrt(bestV / NbSubframes);
            if (fs == 8)
            {
                for (int k = 0; k < NbSubframes; ++k)
                    res.lags[k] = bestD + SKP_Silk_CB_lags_stage2[k][bestContour];
                // At 8 kHz stage 2 is already at the final rate. The index counts from the
                // shortest lag, so lag 50 is sent as 34.
                res.lagIndex = bestD - MinLag8;
                res.contourIndex = bestContour;
                return res;
            }

            // Stage 3 at the internal rate around the scaled lag.
            int lag = fs == 12 ? (bestD * 3 + 1) / 2 : fs == 16 ? bestD * 2 : bestD * 3;
            const int minLag = PITCH_EST_MIN_LAG_MS * fs;
            const int maxLag = PITCH_EST_MAX_LAG_MS * fs;
            lag = std::clamp(lag, minLag, maxLag);
            const int sf = 5 * fs;
            const float* t = frame + 20 * fs;
            const int nCb = SKP_Silk_cbk_sizes_stage3[complexity];
            const int cbOff = SKP_Silk_cbk_offsets_stage3[complexity];
            // Correlation and energy per subframe for every lag the search can reach.
            constexpr int MaxLagFs = PITCH_EST_MAX_LAG_MS * 24;
            double cc3[NbSubframes][MaxLagFs + 1], ee3[NbSubframes][MaxLagFs + 1];
            const int lagLo = std::max(lag - 2, minLag), lagHi = std::min(lag + 2, maxLag);
            for (int k = 0; k < NbSubframes; ++k)
            {
                int offLo = SKP_Silk_CB_lags_stage3[k][cbOff], offHi = offLo;
                for (int j = 1; j < nCb; ++j)
                {
                    offLo = std::min<int>(offLo, SKP_Silk_CB_lags_stage3[k][cbOff + j]);
                    offHi = std::max<int>(offHi, SKP_Silk_CB_lags_stage3[k][cbOff + j]);
                }
                // The tables are indexed by the lag itself. Clipping can leave the range empty, in
                // which case nothing is written; the search rejects lags outside minLag ... maxLag
                // before it reads, so unfilled entries are not used.
                const int lo = std::max(lagLo + offLo, minLag), hi = std::min(lagHi + offHi, maxLag);
                if (lo <= hi)
                    LagDots(&cc3[k][lo], &ee3[k][lo], t + k * sf, sf, lo, hi);
            }
            float bestVal = -1.0f;
            int bestLag = 0, bestC = 0;
            for (int L = lagLo; L <= lagHi; ++L)
            {
                for (int j = 0; j < nCb; ++j)
                {
                    const int cIx = cbOff + j;
                    if (L + SKP_Silk_CB_lags_stage3[0][cIx] > maxLag)
                        continue;
                    double cc = 0.0, e = 0.0;
                    bool ok = true;
                    for (int k = 0; k < NbSubframes; ++k)
                    {
                        const int lk = L + SKP_Silk_CB_lags_stage3[k][cIx];
                        if (lk < minLag || lk > maxLag)
                        {
                            ok = false;
                            break;
                        }
                        // Unlike stage 2, correlation and energy are summed over all four
                        // subframes before dividing, so loud subframes weigh more. The current
                        // signal's energy is left out because it is the same for each choice.
                        cc += cc3[k][lk];
                        e += ee3[k][lk];
                    }
                    if (!ok || cc <= 0.0)
                        continue;
                    // Contours cost more the further their index lies from 17, and more so at
                    // short lags: for lag 100 and index 20 the weight is 1 - 0.0005 * 9 = 0.9955.
                    const float w = 1.0f - FlatContourBias / lag * (cIx - 17) * (cIx - 17);
                    const float val = static_cast<float>(cc * cc / (e + 1.0 / 8388608.0)) * w;
                    if (val > bestVal)
                    {
                        bestVal = val;
                        bestLag = L;
                        bestC = cIx;
                    }
                }
            }
            // Stage 2 has already set voiced, so it must be withdrawn when no lag and contour pair
            // fits the range with a positive correlation.
            if (bestLag == 0)
            {
                res.voiced = false;
                return res;
            }
            for (int k = 0; k < NbSubframes; ++k)
                res.lags[k] = bestLag + SKP_Silk_CB_lags_stage3[k][bestC];
            res.lagIndex = bestLag - minLag;
            // The contour index includes cbOff, so it addresses the full stage 3 table whatever
            // the complexity.
            res.contourIndex = bestC;
            return res;
        }
    }

    void FindPitchLags(EncoderState& s, EncoderControl& c, float* res, const float* xBuf)
    {
        const int bufLen = 2 * s.frame_length + s.la_pitch;
        const int win = s.pitch_LPC_win_length;
        const int order = s.pitchEstimationLPCOrder;
        const float* xw = xBuf + bufLen - win;

        // A 24 ms window with 2 ms sine flanks over the end of the buffer.
        float wsig[MaxPitchLpcWin];
        const int flank = s.la_pitch;
        for (int i = 0; i < win; ++i)
        {
            float g = 1.0f;
            // The flanks mirror each other and reach neither 0 nor 1. With a flank of 32 the first
            // and last samples get about 0.048, and the ones next to the flat part about 0.999.
            if (i < flank)
                g = std::sin(0.5f * std::numbers::pi_v<float> * (i + 1) / (flank + 1));
            else if (i >= win - flank)
                g = std::cos(0.5f * std::numbers::pi_v<float> * (i - (win - flank) + 1) / (flank + 1));
            wsig[i] = xw[i] * g;
        }
        double corrD[MaxFindPitchLpcOrder + 1];
        WarpedAutocorrelation(corrD, wsig, 0.0f, win, order);
        float corr[MaxFindPitchLpcOrder + 1];
        for (int i = 0; i <= order; ++i)
            corr[i] = static_cast<float>(corrD[i]);
        // Lifting the zero-lag term by 0.1 % acts like a faint noise floor and keeps the recursion
        // well conditioned; the tiny constant keeps it above zero for an all-zero window.
        corr[0] = corr[0] * 1.001f + 1e-9f;
        float a[MaxFindPitchLpcOrder];
        const float resNrg = LevinsonDurbin(a, corr, order);
        // The floor of 1 on the residual energy prevents a division by zero or a huge gain on
        // near-silent input.
        c.predGain = corr[0] / std::max(resNrg, 1.0f);
        BwExpanderFlp(a, order, 0.99f);
        LpcAnalysisFilterFlp(res, a, xBuf, bufLen, order);

        // A lower value makes voiced easier to reach. Order 16 with full speech activity and the
        // other two terms at 0 gives 0.45 - 0.064 - 0.1 = 0.286.
        const float thr = 0.45f - 0.004f * order - 0.1f * s.speech_activity + 0.15f * s.prev_sigtype -
            0.1f * c.input_tilt;

        const PitchResult p = PitchCore(res, s.fs_kHz, s.prevLag, s.LTPCorr, s.pitchEstimationThreshold, thr,
            s.pitchEstimationComplexity);
        if (p.voiced)
        {
            c.sigtype = SigTypeVoiced;
            std::copy(p.lags, p.lags + NbSubframes, c.pitchL);
            c.lagIndex = p.lagIndex;
            c.contourIndex = p.contourIndex;
            c.pitchCorr = p.corr;
            s.LTPCorr = p.corr;
        }
        else
        {
            c.sigtype = SigTypeUnvoiced;
            std::fill(c.pitchL, c.pitchL + NbSubframes, 0);
            c.lagIndex = 0;
            c.contourIndex = 0;
            c.pitchCorr = 0.0f;
            // Clearing the correlation removes the pull towards the old lag in the next frame's
            // search.
            s.LTPCorr = 0.0f;
        }
    }
}
