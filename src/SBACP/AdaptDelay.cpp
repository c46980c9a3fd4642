// Adaptive reference delay: sections of shadow filter pairs over overlapping delay ranges,
// a smoothed tap-energy profile of the best section, the first delay reaching half of its
// maximum, and a phase check of the taps for the half-frame ambiguity.

#include "SBACP/AdaptDelay.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "SBACP/TxChain.h"

namespace SBACP
{
    using namespace TxConst;

    namespace
    {
        // Squared magnitude; levels and ratios below are therefore powers, where a factor of 10 is
        // 10 dB.
        inline float Power(const Complex& c) { return c.re * c.re + c.im * c.im; }

        template <class T, size_t N>
        void Fill(T (&a)[N], T v)
        {
            std::fill(std::begin(a), std::end(a), v);
        }

        template <class T, size_t N, size_t M>
        void Fill2(T (&a)[N][M], T v)
        {
            for (auto& row : a) std::fill(std::begin(row), std::end(row), v);
        }
    }

    void AdaptDelay::Construct()
    {
        delay = 0;
        maxDelay = 32;
        numSections = 8;
        freeze = 0;
        fft.Init(c_Bands, c_Bands);
        a8 = SmoothingCoef(1.0f / 8);
        a2 = SmoothingCoef(0.5f);
        erlFall = SmoothingCoef(0.1f);
        // The two factors are applied once per frame: 10^0.006 raises a power by 0.06 dB, and
        // 10^-0.06 lowers it by 0.6 dB.
        erlRise = std::pow(10.0f, 0.006f);
        peakDecay = std::pow(10.0f, -0.06f);
        // Equal indices mean delay 0. They are set here because Reset leaves them alone; the read
        // index must stay `delay` frames behind the write index, modulo the ring.
        ringWrite = ringRead = 0;
        Reset();
    }

    void AdaptDelay::Reset()
    {
        delayChange = 0;
        delayUpdate = 0;
        // The freeze command froze the estimator together with the canceller; a restart
        // releases both, or the estimator would stay frozen with no sign of it.
        freeze = 0;
        for (auto& f : ring) std::fill(std::begin(f.bin), std::end(f.bin), Complex{0, 0});
        Fill2(history, Complex{0, 0});
        historyIndex = 0;
        for (auto& s : back) Fill2(s, Complex{0, 0});
        for (auto& s : fore) Fill2(s, Complex{0, 0});
        Fill2(pending, Complex{0, 0});
        Fill2(sectionPower, 0.0f);
        Fill(micPart, 0.0f);
        Fill2(spkPart, 0.0f);
        Fill2(backPart, 0.0f);
        Fill2(forePart, 0.0f);
        Fill2(smoothRef, 0.0f);
        Fill2(smoothMic, 0.0f);
        // 100 is the upper clamp of the measured ratio in Process. Starting there makes the
        // expected echo large, so double talk is not declared before the estimate has come down.
        Fill2(backPartErl, 100.0f);
        Fill2(echoPeak, 0.0f);
        // An error ratio of 1 means the filter removes nothing, which is true of zeroed taps.
        Fill2(backPartErle, 1.0f);
        Fill2(forePartErle, 1.0f);
        Fill(backErle, 1.0f);
        Fill(foreErle, 1.0f);
        Fill(backForeRatio, 1.0f);
        Fill(foreBackRatio, 1.0f);
        Fill(doubleTalk, Byte(0));
        Fill(backTapsReset, Byte(0));
        Fill(foreTapsReset, Byte(0));
        Fill(tapsUpdate, Byte(0));
        Fill(bestSectionRatio, 0.0f);
        bestSection = 0;
        Fill(profile, 0.0f);
        tapsDelay = 0;
        // With 0 the first increase of the delay is accepted even if it is a single frame;
        // afterwards Process sets 1.
        increaseHysteresis = 0;
    }

    void AdaptDelay::SetSearchRange(int maxDelayFrames)
    {
        maxDelay = std::clamp(maxDelayFrames, 0, 32);
        // Section s covers delays 4s to 4s + 7, so neighbours overlap by four. A range of 4 gives
        // one section (0..7), 5 gives two (0..11), and 32 gives eight (0..35).
        numSections = maxDelay < 5 ? 1 : (maxDelay - 1) / 4 + 1;
    }

    // Runs once per frame. The filters come first, then their error measurements, the choice of a
    // section and the delay, and the ring last, so that a new delay already applies to the
    // reference returned by this call.
    const SubbandSpectrum* AdaptDelay::Process(const SubbandSpectrum& mic, const SubbandSpectrum& ref,
                                               const float* spkPartNoise)
    {
        const int sections = std::clamp(numSections, 1, c_Sections);
        // The history length is a power of two, so masking with 63 wraps an index without a
        // division.
        constexpr int H = c_History - 1;

        // 1. Microphone part means, parts 0..4.
        for (int p = 0; p < 5; ++p)
        {
            float s = 0.0f;
            for (int b = c_PartLow[p]; b < c_PartEdge[p]; ++b) s += Power(mic.bin[b]);
            micPart[p] = s * c_PartNorm[p];
        }
        // 2.
        historyIndex = (historyIndex + H) & H;
        const int idx = historyIndex;
        for (int b = 2; b < c_Bands; ++b) history[b][idx] = ref.bin[b];

        // 3. Shadow pairs per section.
        for (int s = 0; s < sections; ++s)
        {
            for (int p = 0; p < 5; ++p)
            {
                const float noise = std::clamp(spkPartNoise[p], 14252.262f, 1425226.1f);
                // Step size numerator: 0.125 * 0.3 = 0.0375 when the reference stands more than 10
                // dB above the noise, 0.00375 otherwise. smoothRef is still last frame's value
                // here, since it is updated in step 4. Freezing makes it 0, so no new correction
                // is formed.
                float num = freeze ? 0.0f : 0.125f;
                num *= smoothRef[s][p] > 10.0f * noise ? 0.3f : 0.03f;
                float refSum = 0, backSum = 0, foreSum = 0;
                for (int b = c_PartLow[p]; b < c_PartEdge[p]; ++b)
                {
                    const Complex* hist = history[b];
                    const Complex Xs = hist[(idx + 4 * s) & H];
                    const float xp = Power(Xs);
                    refSum += xp;
                    float& pw = sectionPower[s][b];
                    pw += (xp - pw) * a8;
                    // Dividing by the smoothed reference power makes the adaptation independent of
                    // level. Below the threshold the step is 0, as a tiny divisor would blow up
                    // the taps.
                    const float mu = pw > c_Minus60Db ? num / (pw + c_Minus80Db) : 0.0f;

                    Complex* bt = back[s][b];
                    const Complex* ft = fore[s][b];
                    // The correction computed in the last frame is applied only now, because that
                    // frame's double-talk verdict was not known until its filters had run. It is
                    // discarded if the verdict was positive.
                    const Complex U = doubleTalk[s] ? Complex{0, 0} : pending[s][b];
                    for (int m = 0; m < c_Taps; ++m)
                    {
                        // The extra + 1 reaches the reference frames that produced the pending
                        // error, as the history has moved on by one since. The product is the
                        // error times the conjugated reference.
                        const Complex& r = hist[(idx + 4 * s + 1 + m) & H];
                        bt[m].re += U.re * r.re + U.im * r.im;
                        bt[m].im += U.im * r.re - U.re * r.im;
                    }
                    // Both filters predict the echo from the same reference. The background taps
                    // adapt, while the foreground taps change only by a copy or a reset.
                    Complex yb{0, 0}, yf{0, 0};
                    for (int m = 0; m < c_Taps; ++m)
                    {
                        const Complex& r = hist[(idx + 4 * s + m) & H];
                        yb.re += bt[m].re * r.re - bt[m].im * r.im;
                        yb.im += bt[m].re * r.im + bt[m].im * r.re;
                        yf.re += ft[m].re * r.re - ft[m].im * r.im;
                        yf.im += ft[m].re * r.im + ft[m].im * r.re;
                    }
                    const Complex D = mic.bin[b];
                    const Complex Eb{D.re - yb.re, D.im - yb.im};
                    backSum += Power(Eb);
                    foreSum += Power(Complex{D.re - yf.re, D.im - yf.im});
                    pending[s][b] = Complex{mu * Eb.re, mu * Eb.im};
                }
                spkPart[s][p] = refSum * c_PartNorm[p];
                backPart[s][p] = backSum * c_PartNorm[p];
                forePart[s][p] = foreSum * c_PartNorm[p];
            }
        }

        // 4.-5. Section measurements and the shadow bookkeeping.
        bool sectionActive[c_Sections] = {};
        for (int s = 0; s < sections; ++s)
        {
            float dtSum = 0, backSum = 0, foreSum = 0, bfSum = 0, fbSum = 0;
            bool candidate = true;
            for (int p = 0; p < 5; ++p)
            {
                smoothRef[s][p] += (spkPart[s][p] - smoothRef[s][p]) * a8;
                const bool active = !freeze && smoothRef[s][p] > c_Minus60Db;
                if (active)
                {
                    sectionActive[s] = true;
                    // The microphone level is followed only while the reference is active;
                    // otherwise near-end sound in pauses would be taken for echo.
                    smoothMic[s][p] += (micPart[p] - smoothMic[s][p]) * a8;
                }
                const float erl = std::clamp((smoothMic[s][p] + c_Minus100Db) / (smoothRef[s][p] + c_Minus100Db),
                                             0.0001f, 100.0f);
                float& be = backPartErl[s][p];
                if (active)
                {
                    // Follows the low side of the microphone-to-reference ratio: it creeps up 0.06
                    // dB per frame but falls with the smoothing coefficient, so a passing near-end
                    // talker hardly raises it.
                    if (be <= erl) be *= erlRise;
                    else be += (erl - be) * erlFall;
                }
                // Expected echo power, held at its peak and decaying by 0.6 dB per frame, so that
                // echo trailing behind a loud reference is still accounted for.
                echoPeak[s][p] = std::max(echoPeak[s][p] * peakDecay, be * spkPart[s][p]);
                dtSum += micPart[p] / std::max(echoPeak[s][p], c_Minus90Db);
                const float i = 1.0f / std::max(micPart[p], c_Minus90Db);
                // Error power over microphone power, so smaller is better. Inactive parts drift
                // back to 1 and also count as 1 in the section's mean.
                backPartErle[s][p] += ((active ? backPart[s][p] * i : 1.0f) - backPartErle[s][p]) * a2;
                forePartErle[s][p] += ((active ? forePart[s][p] * i : 1.0f) - forePartErle[s][p]) * a2;
                backSum += active ? backPartErle[s][p] : 1.0f;
                foreSum += active ? forePartErle[s][p] : 1.0f;
                const float bErr = std::max(backPart[s][p], c_Minus100Db);
                const float fErr = std::max(forePart[s][p], c_Minus100Db);
                bfSum += bErr / fErr;
                fbSum += fErr / bErr;
                const float g = active ? 0.8912f : 1.0f;
                // One failing part is enough to bar the copy. In an active part the background
                // error must not exceed the microphone power and must be at least 0.5 dB below the
                // foreground error (factor 0.8912).
                if (!(backPart[s][p] <= micPart[p] && backPart[s][p] <= g * forePart[s][p])) candidate = false;
            }
            backErle[s] = backSum * 0.2f;
            foreErle[s] = foreSum * 0.2f;
            backForeRatio[s] = bfSum * 0.2f;
            foreBackRatio[s] = fbSum * 0.2f;
            // The mean over five parts must exceed 10, so one part at 60 with the others near 0
            // gives 12 and is sufficient.
            doubleTalk[s] = dtSum * 0.2f > 10.0f;
            // An error averaging 100 times (20 dB) the microphone power marks a diverged filter.
            backTapsReset[s] = backErle[s] > 100.0f;
            foreTapsReset[s] = foreErle[s] > 100.0f;
            tapsUpdate[s] = candidate && !backTapsReset[s] && !foreTapsReset[s] && !doubleTalk[s] &&
                            backForeRatio[s] < 0.944f && foreBackRatio[s] > 1.122f;
            if (backTapsReset[s])
            {
                Fill2(back[s], Complex{0, 0});
                // The smoothed ratios go back to 1 with the taps; left high, they could trigger
                // the reset again in the following frames.
                Fill(backPartErle[s], 1.0f);
            }
            if (foreTapsReset[s])
            {
                Fill2(fore[s], Complex{0, 0});
                Fill(forePartErle[s], 1.0f);
            }
            // tapsUpdate excludes both resets, so taps just zeroed above are not copied into the
            // foreground.
            if (tapsUpdate[s])
                for (int b = 0; b < c_Bands; ++b) std::copy(std::begin(back[s][b]), std::end(back[s][b]), fore[s][b]);
        }

        // 6. Best section: an active, converged section 2 dB better than the best so far.
        float lowest = 0.6309f;
        for (int s = 0; s < sections; ++s)
        {
            // The current section compared with itself gives 1, above the 0.6309 (-2 dB) limit, so
            // it stays unless another is clearly better.
            const int best = std::min(bestSection, sections - 1);
            float r = 0.0f;
            for (int p = 0; p < 5; ++p)
                r += std::max(forePart[s][p], c_Minus100Db) / std::max(forePart[best][p], c_Minus100Db);
            bestSectionRatio[s] = r * 0.2f;
            if (sectionActive[s] && foreErle[s] < 0.5f && bestSectionRatio[s] < lowest)
            {
                bestSection = s;
                lowest = bestSectionRatio[s];
            }
        }
        // Keeps the index inside the running sections after the search range has been narrowed.
        bestSection = std::min(bestSection, sections - 1);

        // 7.
        Byte valid = sectionActive[bestSection] && foreErle[bestSection] < 0.6309f;
        delayChange = 0;

        // 8. Delay from the best section's taps.
        while (valid)
        {
            const int best = bestSection;
            float sums[c_Taps] = {};
            for (int b = 2; b < c_Bands; ++b)
            {
                // Each band is scaled by its strongest tap, so loud bands do not dominate the
                // delay profile. The floor avoids dividing by zero when a band's taps are all
                // zero.
                float mx = 1e-10f;
                for (int m = 0; m < c_Taps; ++m) mx = std::max(mx, Power(fore[best][b][m]));
                const float inv = 1.0f / mx;
                for (int m = 0; m < c_Taps; ++m) sums[m] += Power(fore[best][b][m]) * inv;
            }
            float top = 0.0f;
            for (float& v : sums)
            {
                // 78 is the number of bands summed (2..79), which keeps the mean at 1 or below.
                v *= 1.0f / 78.0f;
                top = std::max(top, v);
            }
            if (!(top > 0.0f))
            {
                tapsPhaseRatio = 1;
                valid = 0;
                break;
            }
            const int used = std::min(4 * sections + 4, c_Profile);
            float pmax = 0.0f;
            for (int d = 0; d < used; ++d)
            {
                // Delays outside the best section are drawn towards 0, so the peak of a formerly
                // best section fades out instead of vanishing at once.
                const float target = d >= 4 * best && d < 4 * best + c_Taps ? sums[d - 4 * best] : 0.0f;
                profile[d] += (target - profile[d]) * a8;
                pmax = std::max(pmax, profile[d]);
            }
            const int maxIndex = std::min(maxDelay, used - 1);
            int first = -1;
            // Looks for the onset, not the peak: with 0.1, 0.2, 0.6, 1.0 the result is 2, not 3.
            // The maximum also covers delays beyond maxDelay, so a peak out there can leave
            // nothing found.
            for (int d = 0; d <= maxIndex; ++d)
                if (profile[d] > pmax * 0.5f)
                {
                    first = d;
                    break;
                }
            if (first < 0)
            {
                tapsPhaseRatio = 1;
                valid = 0;
                break;
            }
            // Where within the frame the taps put the echo onset: late or early half.
            const int sec = std::min(first / 4, c_Sections - 1), tap = first - 4 * sec;
            // Bands 0 and 1 have no taps in use and must be zeroed. The inverse transform turns
            // the onset tap's values across the bands into 80 samples, whose halves are compared.
            // With eight sections, delay 13 is tap 1 of section 3, and 32 is tap 4 of section 7.
            work[0] = Complex{0, 0};
            work[1] = Complex{0, 0};
            for (int b = 2; b < c_Bands; ++b) work[b] = fore[sec][b][tap];
            fft.Inverse(samples, work);
            float early = 0, late = 0;
            for (int n = 0; n < 40; ++n)
                early += samples[n].re * samples[n].re + samples[n].im * samples[n].im;
            for (int n = 40; n < 80; ++n)
                late += samples[n].re * samples[n].re + samples[n].im * samples[n].im;
            tapsPhaseRatio = late / std::max(early, 8e-9f);
            int candidate;
            // Above 4 the late half holds over 80 % of the energy, below 0.25 the early half does.
            // For an onset at 6, a ratio of 5 gives delay 5 and 0.1 gives 6; between the limits
            // the previous tapsDelay stands and the frame is not counted as reliable.
            if (tapsPhaseRatio > 4.0f)
                tapsDelay = candidate = std::max(first - 1, 0);
            else if (tapsPhaseRatio < 0.25f)
                tapsDelay = candidate = first;
            else
            {
                candidate = tapsDelay;
                valid = 0;
            }
            // A reliable shorter delay is taken at once, a longer one only beyond the hysteresis.
            // At delay 5 with hysteresis 1, 4 and 7 are accepted and 6 is ignored, so the delay
            // does not flutter.
            if ((valid && candidate < delay) || candidate > delay + increaseHysteresis)
            {
                delay = std::clamp(candidate, 0, 32);
                // Adding the whole ring first keeps the value from going negative. With 160 values
                // per frame, delay 5 and ringWrite 320 give (28 * 160 + 320) % 5280 = 4800, slot
                // 30, five behind slot 2.
                ringRead = ((c_RingFrames - delay) * c_NumSubbands + ringWrite) % c_RingSize;
                delayChange = 1;
                increaseHysteresis = 1;
            }
            break;
        }
        delayUpdate = valid;

        // 9. Ring.
        SubbandSpectrum& slot = ring[ringWrite / c_NumSubbands];
        // The store must precede the use of the result: at delay 0 both indices name the same
        // slot. At delay 32 the result is the slot the next call overwrites, which is why the
        // pointer lasts no longer.
        slot = ref;
        const SubbandSpectrum* result = &ring[ringRead / c_NumSubbands];
        ringWrite = (ringWrite + c_NumSubbands) % c_RingSize;
        ringRead = (ringRead + c_NumSubbands) % c_RingSize;
        return result;
    }
}
