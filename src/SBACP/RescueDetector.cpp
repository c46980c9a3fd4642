// Shadow filter pair on a sparse band set (background adapting, foreground a proven copy)
// and the rescue decision that speeds up the main canceller after an echo-path change.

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

        // Lower/upper band of part p cut to the band limit (the first part starts at 2).
        inline int PartLo(int p, int nb) { return std::min(p == 0 ? 2 : c_PartEdge[p - 1], nb); }
    }

    // Builds the table of sampled bands, part after part, so that part p owns the run of band[]
    // that starts at partFirst[p]. The run lengths must match c_SampledCount, because
    // RunShadowFilters walks the runs by that count and averages with it. Two factors act on power
    // values once per call: erlRise is 0.06 dB up, peakDecay 0.6 dB down.
    void RescueDetector::Construct()
    {
        int i = 0;
        for (int p = 0; p < c_NumParts; ++p)
        {
            partFirst[p] = i;
            for (int b = c_PartLow[p]; b < c_PartEdge[p]; b += c_RescueStep[p]) band[i++] = b;
        }
        a8 = SmoothingCoef(1.0f / 8);
        a2 = SmoothingCoef(0.5f);
        erlFall = SmoothingCoef(0.1f);
        erlRise = std::pow(10.0f, 0.006f);
        peakDecay = std::pow(10.0f, -0.06f);
        numParts = 6;
    }

    // Starts from neutral ratios, with taps and pending steps at zero. backPartErl begins at 100,
    // the top of its range, so the expected echo is overrated until the tracker has come down and
    // early echo is less likely to count as double talk. foreUntrained stays set until the first
    // copy.
    void RescueDetector::Reset(int numBands)
    {
        for (auto& b : history) std::fill(std::begin(b), std::end(b), Complex{0, 0});
        for (auto& b : back) std::fill(std::begin(b), std::end(b), Complex{0, 0});
        for (auto& b : fore) std::fill(std::begin(b), std::end(b), Complex{0, 0});
        index = 0;
        Fill(pending, Complex{0, 0});
        Fill(refPower, 0.0f);
        highBand = numBands;
        Fill(refPart, 0.0f);
        Fill(micPart, 0.0f);
        Fill(backPart, 0.0f);
        Fill(forePart, 0.0f);
        Fill(rescuePart, 0.0f);
        Fill(smoothRef, 0.0f);
        Fill(smoothMic, 0.0f);
        Fill(backPartErl, 100.0f);
        Fill(echoPeak, 0.0f);
        echoPeakRatio = 0;
        backDoubleTalk = 0;
        Fill(backRatio, 1.0f);
        Fill(foreRatio, 1.0f);
        backErle = foreErle = backForeRatio = foreBackRatio = 1;
        Fill(rescuePartRatio, 1.0f);
        rescueRatio = 1;
        backTapsReset = foreTapsReset = foreTapsUpdate = 0;
        foreUntrained = 1;
        Fill(rescuePartFlag, Byte(0));
    }

    // Runs both filters on the sampled bands of one frame, then judges them part by part. The
    // foreground never adapts by itself and gets new taps only through the copy near the end, so a
    // background led astray does not spoil it. Must run before Decide, which reads the energies,
    // ratios and flags left here.
    void RescueDetector::RunShadowFilters(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        const TxProcessor& tx = e.tx;
        const EchoCanceller& ec = tx.chain.ec;
        const int nb = tx.numBands;
        const Byte freeze = tx.freeze;
        const Byte frozen = tx.freeze || tx.dualToneDetected;

        // The ring runs backwards: the newest frame goes to index and older ones lie above it. The
        // masks further down need c_Taps to be a power of two.
        index = (index + c_Taps - 1) % c_Taps;
        numParts = 0;
        for (int p = 0; p < c_NumParts; ++p)
            if (PartLo(p, nb) < std::min(c_PartEdge[p], nb)) numParts = p + 1;
        numParts = std::min(numParts, ec.partsInUse);
        Fill(refPart, 0.0f);
        Fill(micPart, 0.0f);
        Fill(backPart, 0.0f);
        Fill(forePart, 0.0f);
        int high = 0;

        for (int p = 0; p < numParts; ++p)
        {
            const int hi = std::min(c_PartEdge[p], nb);
            for (int k = partFirst[p]; k < partFirst[p] + c_SampledCount[p] && band[k] < hi; ++k)
            {
                const int b = band[k];
                const Complex X = ref.bin[b];
                const Complex D = mic.bin[b];
                const float xp = Power(X);
                refPart[p] += xp;
                refPower[k] += (xp - refPower[k]) * a8;
                float mu = 0.0f;
                if (!frozen && refPower[k] > c_Minus60Db)
                {
                    high = b;
                    mu = 0.0625f / (refPower[k] + c_Minus80Db);
                }
                // pending holds the step computed in the previous frame. Waiting one frame lets
                // backDoubleTalk, known only at the end of that frame, still cancel the step.
                const Complex U = backDoubleTalk ? Complex{0, 0} : pending[k];
                Complex* bt = back[k];
                const Complex* ft = fore[k];
                const Complex* hist = history[k];
                // The step is error times conjugate reference, taken with the reference as it
                // stood when that error arose, hence index + 1. For the last tap this lands on
                // slot index, which still holds the oldest frame. X must therefore not be stored
                // before both loops are done, and the filter loop takes X directly for tap 0.
                for (int m = 0; m < c_Taps; ++m)
                {
                    const Complex& r = hist[(index + 1 + m) & (c_Taps - 1)];
                    bt[m].re += U.re * r.re + U.im * r.im;
                    bt[m].im += U.im * r.re - U.re * r.im;
                }
                Complex yb{0, 0}, yf{0, 0};
                for (int m = 0; m < c_Taps; ++m)
                {
                    const Complex& r = m == 0 ? X : hist[(index + m) & (c_Taps - 1)];
                    yb.re += bt[m].re * r.re - bt[m].im * r.im;
                    yb.im += bt[m].re * r.im + bt[m].im * r.re;
                    yf.re += ft[m].re * r.re - ft[m].im * r.im;
                    yf.im += ft[m].re * r.im + ft[m].im * r.re;
                }
                const float dp = Power(D);
                micPart[p] += dp;
                const Complex Eb{D.re - yb.re, D.im - yb.im};
                const Complex Ef{D.re - yf.re, D.im - yf.im};
                backPart[p] += Power(Eb);
                forePart[p] += Power(Ef);
                // No adaptation where the microphone stands 20 dB above the reference.
                pending[k] = dp <= 100.0f * refPower[k] ? Complex{mu * Eb.re, mu * Eb.im} : Complex{0, 0};
                history[k][index] = X;
            }
        }
        for (int p = 0; p < c_NumParts; ++p)
        {
            // Divides by the full sampled count even where the band limit cuts a part short.
            // Decide scales rescuePartEnergy by the same counts, which keeps the two comparable.
            const float inv = 1.0f / static_cast<float>(c_SampledCount[p]);
            refPart[p] *= inv;
            micPart[p] *= inv;
            backPart[p] *= inv;
            forePart[p] *= inv;
        }
        highBand = std::max(70, high + 1);

        float peakSum = 0, backSum = 0, foreSum = 0, bfSum = 0, fbSum = 0;
        bool candidate = true;
        for (int p = 0; p < numParts; ++p)
        {
            smoothRef[p] += (refPart[p] - smoothRef[p]) * a8;
            const bool active = !freeze && smoothRef[p] > c_Minus60Db;
            smoothMic[p] += (micPart[p] - smoothMic[p]) * (active ? a8 : 0.0f);
            const float erl =
                std::clamp((smoothMic[p] + c_Minus100Db) / (smoothRef[p] + c_Minus100Db), 0.0001f, 100.0f);
            if (active)
            {
                // Follows the lower envelope of the microphone to reference ratio. Near-end speech
                // raises that ratio, but at 0.06 dB a frame the estimate needs about 167 frames to
                // climb 10 dB.
                if (backPartErl[p] <= erl) backPartErl[p] *= erlRise;
                else backPartErl[p] += (erl - backPartErl[p]) * erlFall;
            }
            echoPeak[p] = std::max(echoPeak[p] * peakDecay, backPartErl[p] * ec.spkPartEnergy[p]);
            peakSum += micPart[p] / std::max(echoPeak[p], c_Minus90Db);

            const float i = 1.0f / std::max(micPart[p], c_Minus90Db);
            const float rb = active ? std::max(backPart[p], c_Minus90Db) * i : 1.0f;
            const float rf = active ? std::max(forePart[p], c_Minus90Db) * i : 1.0f;
            backRatio[p] += (rb - backRatio[p]) * a2;
            foreRatio[p] += (rf - foreRatio[p]) * a2;
            backSum += active ? backRatio[p] : 1.0f;
            foreSum += active ? foreRatio[p] : 1.0f;

            const float be = std::max(backPart[p], c_Minus100Db), fe = std::max(forePart[p], c_Minus100Db);
            bfSum += be / fe;
            fbSum += fe / be;
            const float g = active ? 0.8912f : 1.0f;
            // Every part in use has a veto. An active part needs a background residual no higher
            // than the microphone and at least 0.5 dB below the foreground; an inactive one only
            // has to be no worse than either.
            if (!(backPart[p] <= micPart[p] && backPart[p] <= g * forePart[p])) candidate = false;
        }
        for (int p = numParts; p < c_NumParts; ++p)
        {
            echoPeak[p] *= peakDecay;
            backRatio[p] += (1.0f - backRatio[p]) * a2;
            foreRatio[p] += (1.0f - foreRatio[p]) * a2;
        }
        // With no part in use the divisor is 1 and the means become 0; foreBackRatio then misses
        // 1.122, so no copy happens.
        const float inv = 1.0f / static_cast<float>(std::max(numParts, 1));
        echoPeakRatio = peakSum * inv;
        backErle = backSum * inv;
        foreErle = foreSum * inv;
        backForeRatio = bfSum * inv;
        foreBackRatio = fbSum * inv;

        backDoubleTalk = echoPeakRatio > 10.0f;
        backTapsReset = backErle > 100.0f;
        foreTapsReset = foreErle > 100.0f;
        // Besides the veto, the mean ratios must show a gain in both directions. If the background
        // leaves 0.8 of the foreground energy in every part, the means are 0.8 and 1.25 and both
        // pass.
        foreTapsUpdate = candidate && !backTapsReset && !foreTapsReset && !backDoubleTalk &&
                         backForeRatio < 0.944f && foreBackRatio > 1.122f;
        if (backTapsReset)
        {
            for (auto& b : back) std::fill(std::begin(b), std::end(b), Complex{0, 0});
            Fill(backRatio, 1.0f);
        }
        if (foreTapsReset)
        {
            for (auto& b : fore) std::fill(std::begin(b), std::end(b), Complex{0, 0});
            Fill(foreRatio, 1.0f);
        }
        if (foreTapsUpdate)
            for (int k = 0; k < c_NumSampled; ++k) std::copy(std::begin(back[k]), std::end(back[k]), fore[k]);
        foreUntrained = (foreUntrained && !foreTapsUpdate) || foreTapsReset;
    }

    // Compares the energy that the canceller reports in rescuePartEnergy with the foreground
    // residual and raises rescueFlag[0] when it is much higher. The flag's old value is read
    // through the reference before it is rewritten, since it helps to pick the threshold.
    void RescueDetector::Decide(SbacpEngine& e)
    {
        TxProcessor& tx = e.tx;
        const EchoCanceller& ec = tx.chain.ec;
        const int nb = tx.numBands;
        Byte& rescue = tx.rescueFlag[0];

        for (int p = 0; p < c_NumParts; ++p)
            rescuePart[p] = ec.rescuePartEnergy[p] / static_cast<float>(c_SampledCount[p]);

        // Parts whose middle lies below the highest band with reference power.
        numParts = 0;
        for (int p = 0; p < c_NumParts; ++p)
        {
            const int lo = PartLo(p, nb), hi = std::min(c_PartEdge[p], nb);
            if (lo < hi && hi - lo < 2 * (highBand - lo)) ++numParts;
        }
        numParts = std::max(1, std::min(numParts, ec.partsInUse));

        bool ongoing = false;
        float sum = 0.0f;
        for (int p = 0; p < numParts; ++p)
        {
            const float t = (foreUntrained || backPartErl[p] < 0.001f) ? 1.585f : 1.0f;
            const bool active = !tx.freeze && smoothRef[p] > c_Minus60Db && foreRatio[p] <= t;
            // After a copy in this frame forePart still comes from the old taps, while backPart
            // shows what the copied ones achieve, so the lower one counts.
            const float s = foreTapsUpdate ? std::min(forePart[p], backPart[p]) : forePart[p];
            const float bound = std::max(s, c_Minus90Db);
            const float ratio = (!active || bound == rescuePart[p]) ? 1.0f : rescuePart[p] / bound;
            rescuePartRatio[p] += (ratio - rescuePartRatio[p]) * a2;
            if (!active) rescuePartRatio[p] = 1.0f;
            // Hysteresis per part: the flag is set above 10 and holds until the ratio is down to
            // 4. An inactive part was put to 1 just before and so drops its flag at once.
            rescuePartFlag[p] = !backDoubleTalk && rescuePartRatio[p] > (rescuePartFlag[p] ? 4.0f : 10.0f);
            if (rescuePartFlag[p]) ongoing = true;
            sum += rescuePartRatio[p];
        }
        for (int p = numParts; p < c_NumParts; ++p)
        {
            rescuePartRatio[p] += (1.0f - rescuePartRatio[p]) * a2;
            rescuePartFlag[p] = 0;
        }
        rescueRatio = sum / static_cast<float>(numParts);
        // One flagged part halves the threshold. With four parts at ratios 11, 1, 1 and 1 the mean
        // is 3.5, short of 4, yet the flagged first part lowers the bar to 2 and the rescue
        // starts.
        rescue = !backDoubleTalk && rescueRatio > ((rescue || ongoing) ? 2.0f : 4.0f);
    }
}
