// Subband echo canceller: one 16-tap complex NLMS filter per band with a delayed update,
// residual-echo estimate, step control, divergence and low-ERL checks, ERL/ERLE tracking.

#include <algorithm>
#include <cmath>
#include <iterator>

#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

namespace SBACP
{
    using namespace TxConst;

    namespace
    {
        inline float Power(const Complex& c) { return c.re * c.re + c.im * c.im; }

        template <class T, size_t N>
        void Fill(T (&a)[N], T v)
        {
            std::fill(std::begin(a), std::end(a), v);
        }
    }

    void EchoCanceller::Construct()
    {
        // The coefficients and the band selection are set here and not touched by Reset, so
        // Construct must run before the first frame.
        aSpk = SmoothingCoef(1.0f / 16);
        // About 0.871 per frame, so a residual-echo value without fresh echo falls by 0.6 dB each
        // frame.
        residualDecay = std::pow(10.0f, -0.06f);
        aDiverge = SmoothingCoef(0.25f);
        aErl = SmoothingCoef(0.025f);
        aFast = SmoothingCoef(0.05f);
        aSlow = SmoothingCoef(0.0125f);
        aRescue = SmoothingCoef(0.1f);
        forgetStep = std::pow(10.0f, 0.001f);
        std::fill(std::begin(sampled), std::end(sampled), Byte(0));
        // Marks every c_RescueStep-th band of a part; only these add to rescuePartEnergy in
        // Process.
        for (int p = 0; p < c_NumParts; ++p)
            for (int b = c_PartLow[p]; b < c_PartEdge[p]; b += c_RescueStep[p]) sampled[b] = 1;
    }

    void EchoCanceller::Reset(int numBands)
    {
        for (auto& band : taps) std::fill(std::begin(band), std::end(band), Complex{0, 0});
        for (auto& band : history) std::fill(std::begin(band), std::end(band), Complex{0, 0});
        historyIndex = 0;
        Fill(pending, Complex{0, 0});
        Fill(residualEcho, 0.0f);
        Fill(spkEnergy, 0.0f);
        spkHighBand = numBands;
        Fill(spkPartEnergy, 0.0f);
        Fill(micPartEnergy, 0.0f);
        Fill(outPartEnergy, 0.0f);
        Fill(errorPartEnergy, 0.0f);
        Fill(rescuePartEnergy, 0.0f);
        Fill(spkPartNoise, c_Minus70Db);
        Fill(outPartNoise, c_Minus70Db);
        Fill(stepSize, 0.0f);
        Fill(smoothSpk, 142.49907f);
        Fill(smoothMic, c_Minus70Db);
        Fill(smoothOut, c_Minus70Db);
        // The start values assume a strong echo: 100 is the upper limit of ERL, and ERLE 1 means
        // no reduction yet. The first residual estimates are therefore high, at 100 times the
        // reference power.
        Fill(erl, 100.0f);
        Fill(erle, 1.0f);
        Fill(divergePartRatio, 1.0f);
        divergeRatio = 1;
        divergeFlag = lowErlFlag = 0;
        fullBandSpkMean = 0;
        partsInUse = 6;
        forgetCounter = 0;
    }

    // Turns the sums over a part's bands into means and derives the step size from the mean ratio
    // of output to residual echo. A ratio of 4 gives 0.25, and ratios up to 1 give the full step
    // of 1.
    void EchoCanceller::FinishParts(const float* spk, const float* micS, const float* out, const float* ratio,
                                    const float* spkNoise, const float* outNoise, int lastCounted)
    {
        for (int p = 0; p < c_NumParts; ++p)
        {
            const float n = c_PartNorm[p];
            spkPartEnergy[p] = spk[p] * n;
            micPartEnergy[p] = micS[p] * n;
            outPartEnergy[p] = out[p] * n;
            spkPartNoise[p] = spkNoise[p] * n;
            outPartNoise[p] = outNoise[p] * n;
            const float r = ratio[p] * n;
            // A part cut away by the band limit has no ratio: it takes the upper bound.
            stepSize[p] = r > 0.0f ? std::min(1.0f, 1.0f / r) : 1.0f;
        }
        spkHighBand = std::max(70, lastCounted + 1);
    }

    // Filters each band, replaces the microphone bin by the error where that lowers its power, and
    // prepares the tap update for the next frame. UpdateMeasures relies on the part energies and
    // step sizes left here.
    void EchoCanceller::Process(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        const TxProcessor& tx = e.tx;
        const int nb = tx.numBands;
        const Byte frozen = tx.freeze || tx.dualToneDetected;
        const Byte rescue = tx.rescueFlag[0];
        const float* refNoise = tx.chain.bandStats.reference.P;
        const float* micNoise = tx.chain.bandStats.microphone.P;

        mic.bin[0] = mic.bin[1] = Complex{0, 0};
        // The index runs backwards through the ring, so (idx + m) is the reference from m frames
        // ago. After index 0 comes 15, and m = 1 then wraps to 0, the previous frame.
        historyIndex = (historyIndex + c_Taps - 1) % c_Taps;
        const int idx = historyIndex;
        float spk[6] = {}, micS[6] = {}, out[6] = {}, err[6] = {}, ratio[6] = {}, spkN[6] = {}, outN[6] = {};
        Fill(rescuePartEnergy, 0.0f);
        int lastCounted = -1;
        // The limit comes from the previous frame, because this frame's value is known only after
        // the last band.
        const int h = spkHighBand;
        float plateau = 0.0f;

        for (int p = 0; p < c_NumParts; ++p)
        {
            const int hi = PartHigh(p, nb);
            for (int k = c_PartLow[p]; k < hi; ++k)
            {
                const Complex X = ref.bin[k];
                const Complex D = mic.bin[k];
                const float xp = Power(X);
                spk[p] += xp;
                spkEnergy[k] += (xp - spkEnergy[k]) * aSpk;
                spkN[p] += refNoise[k];

                float mu0 = 0.0f;
                bool adapt = false;
                if (!frozen && spkEnergy[k] > c_Minus60Db)
                {
                    // Counts a band by its level alone, even if it is too close to the noise to
                    // adapt.
                    lastCounted = k;
                    mu0 = 0.021875f / (spkEnergy[k] + c_Minus80Db);
                    // Outside a rescue, adaptation needs the smoothed reference at more than 10
                    // times its noise.
                    adapt = spkEnergy[k] > 10.0f * refNoise[k];
                }

                // Delayed update with the regressor of the previous frame, then the output.
                Complex* w = taps[k];
                const Complex* hist = history[k];
                // UpdateMeasures clears the taps when it sets divergeFlag; dropping the pending
                // step keeps an error of the old taps from entering the new ones.
                const Complex U = divergeFlag ? Complex{0, 0} : pending[k];
                if (U.re != 0.0f || U.im != 0.0f)
                {
                    for (int m = 0; m < c_Taps; ++m)
                    {
                        // The pending error belongs to the previous frame, so tap m takes the
                        // reference from m + 1 frames ago. For the last tap this is slot idx,
                        // which still holds the oldest value.
                        const Complex& r = hist[(idx + 1 + m) & (c_Taps - 1)];
                        w[m].re += U.re * r.re + U.im * r.im;
                        w[m].im += U.im * r.re - U.re * r.im;
                    }
                }
                // Tap 0 takes X directly, because the current reference is not yet in the history.
                Complex Y{w[0].re * X.re - w[0].im * X.im, w[0].re * X.im + w[0].im * X.re};
                for (int m = 1; m < c_Taps; ++m)
                {
                    const Complex& r = hist[(idx + m) & (c_Taps - 1)];
                    Y.re += w[m].re * r.re - w[m].im * r.im;
                    Y.im += w[m].re * r.im + w[m].im * r.re;
                }
                echoEstimate[k] = Y;

                const Complex E{D.re - Y.re, D.im - Y.im};
                const float ep = Power(E), dp = Power(D);
                // The output power can't exceed the microphone power, since the microphone bin
                // stays in place when the error is not smaller.
                const float op = std::min(dp, ep);
                if (ep < dp) mic.bin[k] = E;
                micS[p] += dp;
                err[p] += ep;
                out[p] += op;
                outN[p] += micNoise[k];
                if (sampled[k]) rescuePartEnergy[p] += ep;

                // With an ERLE above 0.5 the filter has removed less than 3 dB, so the estimate
                // uses reference power times ERL; otherwise it uses the filter's own echo
                // estimate.
                const float fresh = erle[p] > 0.5f ? erl[p] * xp : erle[p] * Power(Y);
                float R = std::max(residualDecay * residualEcho[k], fresh);
                // The four bands below h set a minimum for themselves and all bands above. With h
                // = 70, bands 66 to 69 build the maximum that bands from 70 up can't go below.
                if (k >= h - 4 && k < h) plateau = std::max(plateau, R);
                if (k >= h - 4) R = std::max(R, plateau);
                residualEcho[k] = R;

                // The floors prevent a division by zero and make the ratio 1 when both powers are
                // below them.
                const float Rb = std::max(R, c_Minus90Db), ob = std::max(op, c_Minus90Db);
                ratio[p] += ob / Rb;
                // Output well above the expected residual echo is not echo alone, so the step
                // shrinks: four times the residual gives a quarter of mu0.
                const float mu = adapt ? mu0 * std::min(1.0f, Rb / ob) : 0.0f;

                // A rescue skips both the noise check and the reduction, but a frozen frame still
                // has mu0 = 0. The low-ERL flag comes last and stops adaptation in either case.
                float step = rescue ? mu0 : mu;
                if (lowErlFlag) step = 0.0f;
                pending[k] = Complex{step * E.re, step * E.im};
                // Must come after the tap update, which still needs the oldest reference in this
                // slot.
                history[k][idx] = X;
            }
        }
        std::copy(std::begin(err), std::end(err), errorPartEnergy);
        for (int p = 0; p < c_NumParts; ++p) errorPartEnergy[p] *= c_PartNorm[p];
        FinishParts(spk, micS, out, ratio, spkN, outN, lastCounted);
    }

    // Keeps the part measures and the residual-echo estimate going without filtering. The estimate
    // rests on ERL and reference power alone, and taps and history stay as they are.
    void EchoCanceller::ProcessBypass(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        const TxProcessor& tx = e.tx;
        const int nb = tx.numBands;
        const Byte frozen = tx.freeze || tx.dualToneDetected;
        const float* refNoise = tx.chain.bandStats.reference.P;
        const float* micNoise = tx.chain.bandStats.microphone.P;

        mic.bin[0] = mic.bin[1] = Complex{0, 0};
        float spk[6] = {}, micS[6] = {}, ratio[6] = {}, spkN[6] = {}, outN[6] = {};
        int lastCounted = -1;
        const int h = spkHighBand;
        float plateau = 0.0f;
        for (int p = 0; p < c_NumParts; ++p)
        {
            const int hi = PartHigh(p, nb);
            for (int k = c_PartLow[p]; k < hi; ++k)
            {
                const float xp = Power(ref.bin[k]);
                const float dp = Power(mic.bin[k]);
                spk[p] += xp;
                spkN[p] += refNoise[k];
                if (!frozen && spkEnergy[k] > c_Minus60Db) lastCounted = k;
                float R = std::max(residualDecay * residualEcho[k], erl[p] * xp);
                if (k >= h - 4 && k < h) plateau = std::max(plateau, R);
                if (k >= h - 4) R = std::max(R, plateau);
                residualEcho[k] = R;
                micS[p] += dp;
                outN[p] += micNoise[k];
                ratio[p] += std::max(dp, c_Minus90Db) / std::max(R, c_Minus90Db);
            }
        }
        // The microphone energies also serve as output energies, since nothing was subtracted; the
        // measured ERLE therefore moves towards 1.
        FinishParts(spk, micS, micS, ratio, spkN, outN, lastCounted);
    }

    // Expects the part energies of the current frame. The order matters: the low-ERL check may
    // change the rescue and divergence flags, which the taps clear and TrackErlErle then read.
    void EchoCanceller::UpdateMeasures(SbacpEngine& e, Byte delayChanged)
    {
        TxProcessor& tx = e.tx;
        RescueDetector& rd = tx.chain.rescue;
        Byte& rescue = tx.rescueFlag[0];

        // 1. Divergence of the error against the microphone, part by part.
        if (divergeFlag) Fill(divergePartRatio, 1.0f);
        divergeFlag = 0;
        divergeRatio = 0;
        // An untrained shadow pair lowers the limit from 100 to 10, so divergence is declared
        // sooner.
        const float limit = rd.foreUntrained ? 10.0f : 100.0f;
        for (int p = 0; p < c_NumParts; ++p)
        {
            float r = (errorPartEnergy[p] + c_Minus100Db) / (micPartEnergy[p] + c_Minus100Db);
            // A small step size marks output beyond the expected echo and weakens the ratio: 20 at
            // step 0.25 counts as 5. During a rescue the ratio counts in full.
            if (!rescue) r *= stepSize[p];
            divergePartRatio[p] += (r - divergePartRatio[p]) * aDiverge;
            if (divergePartRatio[p] > limit) divergeFlag = 1;
            divergeRatio = std::max(divergeRatio, divergePartRatio[p]);
        }
        // 2. A new reference delay invalidates the taps.
        if (delayChanged) divergeFlag = 1;

        // 3. Low ERL: no measurable echo path while the shadow pair is untrained.
        if (rd.foreUntrained) Fill(rd.rescuePartFlag, Byte(0));
        float L = 0.0f;
        for (int p = 0; p < 5; ++p) L = std::max(L, erl[p]);
        // The limit is a power ratio of 0.0025, about -26 dB, and the loudest of the five lower
        // parts must stay below it.
        if ((rescue || divergeFlag) && L < 0.0025f && rd.foreUntrained)
        {
            rescue = 0;
            divergeFlag = 1;
            // Stays set, holding every step at zero, until a rescue without these conditions or a
            // reset clears it.
            lowErlFlag = 1;
        }
        else if (rescue)
        {
            lowErlFlag = 0;
        }

        // 4. Taps clear.
        if (divergeFlag)
            for (int k = 2; k < tx.numBands; ++k) std::fill(std::begin(taps[k]), std::end(taps[k]), Complex{0, 0});

        // 5. ERL and ERLE.
        TrackErlErle(e);
    }

    // Updates ERL and ERLE from smoothed energies, part by part, then the number of parts in use
    // and the full-band averages weighted by reference energy.
    void EchoCanceller::TrackErlErle(SbacpEngine& e)
    {
        TxProcessor& tx = e.tx;
        const RescueDetector& rd = tx.chain.rescue;
        const Byte rescue = tx.rescueFlag[0];
        const Byte frozen = tx.freeze || tx.dualToneDetected;
        const bool aec = tx.enable[AEC_ENABLE] != 0;

        for (int p = 0; p < c_NumParts; ++p)
        {
            const bool scaled = aec && !rd.rescuePartFlag[p];
            float alpha = aErl;
            if (scaled) alpha *= stepSize[p];
            if (spkPartEnergy[p] <= 10.0f * spkPartNoise[p]) alpha = 0.0f;
            // Comes after the noise check so that a rescue measures even with a weak reference;
            // only `frozen` still prevents it.
            if (rescue) alpha = aRescue;

            if (frozen || alpha <= 0.0f)
            {
                if (forgetCounter == 0)
                {
                    // Without a measurement, ERLE drifts back towards 1 by 0.01 dB once every
                    // forgetPeriod frames.
                    erle[p] = std::min(1.0f, erle[p] * forgetStep);
                    // Solves the ERLE formula below for smoothOut, so the next measurement
                    // continues from the relaxed value instead of jumping back.
                    smoothOut[p] = (smoothMic[p] + c_Minus100Db) * erle[p] - c_Minus100Db;
                }
            }
            else
            {
                smoothSpk[p] += (spkPartEnergy[p] - smoothSpk[p]) * alpha;
                smoothMic[p] += (micPartEnergy[p] - smoothMic[p]) * alpha;
                // Subtracts the noise from the microphone energy, not below zero, so that noise
                // isn't taken for echo. The result is held between -40 and +20 dB.
                const float erlNow = std::clamp((std::max(smoothMic[p] - outPartNoise[p], 0.0f) + c_Minus100Db) /
                                                    (smoothSpk[p] + c_Minus100Db),
                                                0.0001f, 100.0f);
                smoothOut[p] += (outPartEnergy[p] - smoothOut[p]) * alpha;
                const float erleNow =
                    std::clamp((smoothOut[p] + c_Minus100Db) / (smoothMic[p] + c_Minus100Db), 0.001f, 1.0f);
                if (!rescue)
                {
                    float beta = aSlow;
                    if (scaled) beta *= stepSize[p];
                    // Rises use beta, which the step size can reduce, and falls use aFast in full;
                    // ERLE below follows the same pattern.
                    erl[p] += (erlNow - erl[p]) * (erlNow > erl[p] ? beta : aFast);
                    erle[p] += (erleNow - erle[p]) * (erleNow <= erle[p] ? aFast : beta);
                }
                else
                {
                    erl[p] += (erlNow - erl[p]) * aRescue;
                    erle[p] += (erleNow - erle[p]) * aRescue;
                }
            }
            if (divergeFlag)
            {
                // The taps were just cleared, so the output equals the microphone signal and ERLE
                // must restart at 1.
                smoothOut[p] = smoothMic[p];
                erle[p] = 1.0f;
            }
        }
        // Advances after the loop, so all parts see the same count in a frame.
        if (++forgetCounter >= tx.forgetPeriod) forgetCounter = 0;

        // Parts in use: the top part counts only with reference energy of its own.
        fullBandSpkMean = (3 * spkPartEnergy[0] + 5 * spkPartEnergy[1] + 10 * spkPartEnergy[2] +
                           20 * spkPartEnergy[3] + 40 * spkPartEnergy[4]) * 0.0125f;
        partsInUse = spkPartEnergy[5] > std::max(fullBandSpkMean * 1e-5f, c_Minus90Db) ? 6 : 5;

        if (frozen) return;
        bool active = rescue != 0;
        // Full-band values move only in a rescue or when a part in use has reference energy above
        // 10 times its noise.
        for (int p = 0; p < partsInUse && !active; ++p) active = spkPartEnergy[p] > 10.0f * spkPartNoise[p];
        if (!active) return;
        // An unused top part can't measure its own echo path, so its ERL is held at or below that
        // of the part beneath it. At least five parts are in use, so p - 1 is valid.
        for (int p = partsInUse; p < c_NumParts; ++p) erl[p] = std::min(erl[p], erl[p - 1]);
        float total = 0.0f;
        for (int p = 0; p < c_NumParts; ++p) total += smoothSpk[p];
        float sumErl = 0.0f, sumErle = 0.0f;
        for (int p = 0; p < c_NumParts; ++p)
        {
            const float w = (smoothSpk[p] + c_Minus100Db) / (total + c_Minus100Db);
            sumErl += w * erl[p];
            sumErle += w * erle[p];
        }
        tx.fullBandERL[0] += (sumErl - tx.fullBandERL[0]) * aSlow;
        tx.fullBandERLE[0] += (sumErle - tx.fullBandERLE[0]) * aSlow;
    }
}
