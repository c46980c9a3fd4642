// Dual-tone detector on the reference (stops adaptation on signalling tones) and the voiced
// speech detector on the clean near-end power (harmonic lines -> lag function -> pitch).

#include <algorithm>
#include <cmath>

#include "SBACP/TxChain.h"

namespace SBACP
{
    namespace
    {
        // The ratio applies to amplitudes, so 28 dB is 10^(28/20) = 25.12.
        constexpr float c_ToneMargin = 25.12f;   // 28 dB
        // Band 0 lies outside this range, which lets 0 mean "no tone" in the band fields and in
        // ScanPeak's result.
        constexpr int c_Lo = 6, c_Hi = 75;

        // Scans from `from` toward `to` (step +-1) keeping the running maximum; the candidate
        // (band of the last new strict maximum) counts only once a band 28 dB below that
        // maximum stops the scan.
        int ScanPeak(const float* m, int from, int to, int step)
        {
            float run = -1.0f;
            int cand = 0;
            for (int k = from; step > 0 ? k <= to : k >= to; k += step)
            {
                if (m[k] > run)
                {
                    run = m[k];
                    cand = k;
                }
                if (c_ToneMargin * m[k] < run) return cand;
            }
            return 0;
        }

        // Clips the range to c_Lo..c_Hi and gives 0 for an empty one, as when a peak in band 7
        // leaves 6..4 below it.
        float MaxOver(const float* m, int lo, int hi)
        {
            float v = 0.0f;
            for (int k = std::max(lo, c_Lo); k <= std::min(hi, c_Hi); ++k) v = std::max(v, m[k]);
            return v;
        }
    }

    void DualToneDetector::Construct()
    {
        rate = SmoothingCoef(0.5f);
        Reset();
    }

    void DualToneDetector::Reset()
    {
        std::fill(std::begin(magnitude), std::end(magnitude), 0.0f);
        peak1 = peak2 = floor = 0;
        peak1Band = peak2Band = 0;
    }

    Byte DualToneDetector::Process(const SubbandSpectrum& ref)
    {
        float* m = magnitude;
        int top = c_Lo;
        float run = 0.0f;
        bool dip = false;
        for (int k = c_Lo; k <= c_Hi; ++k)
        {
            m[k] = std::abs(ref.bin[k].re) + std::abs(ref.bin[k].im);
            if (m[k] > m[top]) top = k;
            run = std::max(run, m[k]);
            // The dip must lie above a louder band already passed on the way up; without one there
            // is no first peak.
            if (c_ToneMargin * m[k] < run) dip = true;
        }
        peak1Band = dip ? top : 0;

        if (peak1Band > 0)
        {
            const int p1 = peak1Band;
            // Walks down the flank of the main peak until the magnitude rises again, so the peak's
            // own skirt is not taken for a second tone; ending at 5 means nothing is left to scan.
            int j = p1 - 2;
            while (j > 5 && m[j] <= m[j + 1]) --j;
            const int below = j >= c_Lo ? ScanPeak(m, j, c_Lo, -1) : 0;
            j = p1 + 2;
            while (j < 76 && m[j] <= m[j - 1]) ++j;
            const int above = j <= c_Hi ? ScanPeak(m, j, c_Hi, +1) : 0;
            int p2 = 0;
            if (above > 0 && (below == 0 || m[above] > m[below])) p2 = above;
            else p2 = below;
            peak2Band = p2;
            // From here peak1Band is the lower band, not the louder one; the background ranges
            // below depend on that order.
            if (peak2Band > 0 && peak2Band < peak1Band) std::swap(peak1Band, peak2Band);
        }

        peak1 += ((peak1Band > 0 ? m[peak1Band] : 0.0f) - peak1) * rate;
        peak2 += ((peak2Band > 0 ? m[peak2Band] : 0.0f) - peak2) * rate;

        float background;
        if (peak1Band == 0)
        {
            background = MaxOver(m, c_Lo, c_Hi);
        }
        else
        {
            // Two bands on each side of a tone are left out of the background: tones at 20 and 40
            // leave 6..17, 23..37 and 43..75.
            background = MaxOver(m, c_Lo, peak1Band - 3);
            if (peak2Band > 0) background = std::max(background, MaxOver(m, peak1Band + 3, peak2Band - 3));
            background = std::max(background, MaxOver(m, std::max(peak1Band, peak2Band) + 3, c_Hi));
        }
        floor += (background - floor) * rate;

        if (!(peak1 > c_ToneMargin * floor)) peak1Band = 0;
        if (!(peak2 > c_ToneMargin * floor)) peak2Band = 0;
        return peak1Band > 0 || peak2Band > 0;
    }

    // ---- SpeechDetector

    void SpeechDetector::Construct()
    {
        transform.Init(c_NumSubbands, 80);
        Reset();
    }

    void SpeechDetector::Reset()
    {
        pitchPeriod = 0;
        hangover = 0;
        speechDetect = 0;
    }

    float SpeechDetector::FindPitch(int lo, int hi, float previous) const
    {
        // Keeps lag[n - 1] and lag[n + 1] within 39..214.
        lo = std::clamp(lo, 40, 213);
        hi = std::clamp(hi, 40, 213);
        float best = 0.0f;
        int n = 0;
        for (int t = lo; t <= hi; ++t)
            if (lag[t] > best)
            {
                best = lag[t];
                n = t;
            }
        // A maximum on the outer limit may be a mere slope, so it is returned as the exact limit,
        // which Process rejects.
        if (n == 40 || n == 213) return static_cast<float>(n);
        if (n == 0 || best < 0.4f * lag[0]) return 0.0f;
        const float g = lag[n - 1] + lag[n + 1] - 2.0f * lag[n];
        if (g >= 0.0f) return 0.0f;
        // Vertex of the parabola through three points: neighbours 0.8 and 0.9 around 1.0 give g =
        // -0.3 and move the lag by +0.17.
        const float tau = static_cast<float>(n) + 0.5f * (lag[n - 1] - lag[n + 1]) / g;
        // A pitch close to the previous one passes at 0.4 of lag[0]; a new one needs 0.5.
        const float need = std::abs(tau - previous) < 2.0f ? 0.4f : 0.5f;
        return best >= lag[0] * need ? tau : 0.0f;
    }

    Byte SpeechDetector::Process(const float* P, Byte lowBand)
    {
        peakSpectrum[0] = peakSpectrum[1] = peakSpectrum[158] = peakSpectrum[159] = 0.0f;
        // Subtracting the mean of the bands two away keeps peaks and removes the flat part: 10
        // between 2 and 4 leaves 7, equal bands leave 0.
        for (int k = 2; k < 158; ++k) peakSpectrum[k] = std::max(0.0f, P[k] - 0.5f * (P[k - 2] + P[k + 2]));
        transform.Transform(out, peakSpectrum);
        for (int n = 0; n < c_NumSubbands; ++n)
        {
            lag[2 * n] = out[n].re;
            lag[2 * n + 1] = out[n].im;
        }

        const float T = pitchPeriod;
        float tau = FindPitch(40, 213, T);
        if (tau > 0.0f && T > 0.0f)
        {
            // Corrects octave jumps toward the previous pitch: with T = 60 and tau = 120 the
            // search is repeated over 30..90, which FindPitch narrows to 40..90.
            if (tau / 2 > 40.0f && std::abs(tau - T) > std::abs(tau / 2 - T))
                tau = FindPitch(static_cast<int>(std::floor(0.25f * tau)), static_cast<int>(std::floor(0.75f * tau)), T);
            else if (2 * tau < 213.0f && std::abs(tau - T) > std::abs(2 * tau - T))
                tau = FindPitch(static_cast<int>(std::floor(1.5f * tau)), static_cast<int>(std::floor(2.5f * tau)), T);
        }
        bool detected;
        if (tau == 40.0f || tau == 213.0f)
        {
            tau = 0.0f;
            detected = false;
        }
        else
        {
            // After a frame without pitch T is 0 and the test fails, so a detection needs two
            // successive frames with close pitches.
            detected = tau > 0.0f && std::abs(tau - T) < 2.0f;
        }
        pitchPeriod = tau;
        // The count drops in the same frame, so one detection holds speechDetect for 9 frames, its
        // own included.
        if (lowBand && detected) hangover = 10;
        if (hangover > 0) --hangover;
        speechDetect = hangover > 0;
        return speechDetect;
    }
}
