#pragma once

// Test signals for the DTMF tests and benchmark: tone pairs, the generator's output, white
// and speech-like noise, all at 8000 Hz and reproducible from a seed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CvDsp/DtmfDetector.h"
#include "CvDsp/DtmfGenerator.h"

namespace DtmfTest
{
    using Samples = std::vector<std::int16_t>;

    constexpr double c_pi = 3.14159265358979323846;
    constexpr int c_rate = 8000;

    inline std::int16_t Clip(double v)
    {
        return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }

    // Row sine plus column sine, each with its own peak amplitude.
    inline Samples Tone(double rowHz, double colHz, double rowAmp, double colAmp, int count)
    {
        Samples s(static_cast<std::size_t>(count));
        for (int n = 0; n < count; ++n)
            s[static_cast<std::size_t>(n)] = Clip(rowAmp * std::sin(2 * c_pi * rowHz * n / c_rate) +
                                                  colAmp * std::sin(2 * c_pi * colHz * n / c_rate));
        return s;
    }

    inline Samples Silence(int count)
    {
        return Samples(static_cast<std::size_t>(count), 0);
    }

    inline Samples& Append(Samples& to, const Samples& more)
    {
        to.insert(to.end(), more.begin(), more.end());
        return to;
    }

    // The generator's whole output for the keys.
    inline Samples Generated(const std::string& keys, bool special, int power = -28, int toneMs = 180, int pauseMs = 40)
    {
        CvDsp::DtmfGenerator gen(CvDsp::DtmfGeneratorProfile{power, toneMs, pauseMs, special});
        gen.Add(keys);
        Samples s;
        s.reserve(static_cast<std::size_t>(gen.SamplesLeft()));
        while (gen.SamplesLeft() > 0) s.push_back(static_cast<std::int16_t>(gen.NextSample()));
        return s;
    }

    inline double MeanPower(const Samples& s)
    {
        double sum = 0;
        for (auto v : s) sum += double(v) * v;
        return s.empty() ? 0 : sum / double(s.size());
    }

    // Adds Gaussian white noise of the given power.
    inline Samples WithNoise(const Samples& s, double noisePower, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> dist(0.0, std::sqrt(noisePower));
        Samples out(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = Clip(s[i] + dist(rng));
        return out;
    }

    inline Samples WhiteNoise(int count, double rms, unsigned seed)
    {
        return WithNoise(Silence(count), rms * rms, seed);
    }

    // Noise with speech's long-term spectrum (a peak near 500 Hz, falling about 6 dB per
    // octave above it) switched on and off at a syllable rate, with level changes between
    // syllables: the usual stand-in for talk in talk-off checks.
    inline Samples SpeechLikeNoise(int count, double rms, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> white(0.0, 1.0);
        std::uniform_real_distribution<double> uni(0.0, 1.0);
        // Two-pole resonator at 500 Hz, then a one-pole low-pass for the slope above.
        const double r = 0.9, theta = 2 * c_pi * 500.0 / c_rate;
        const double a1 = 2 * r * std::cos(theta), a2 = -r * r;
        double y1 = 0, y2 = 0, lp = 0;
        Samples out(static_cast<std::size_t>(count));
        double gain = 1.0;
        int segLeft = 0;
        bool on = true;
        for (int n = 0; n < count; ++n)
        {
            if (segLeft-- <= 0)
            {
                on = uni(rng) < 0.7;
                gain = 0.3 + 1.4 * uni(rng);
                segLeft = static_cast<int>(c_rate * (0.08 + 0.25 * uni(rng)));
            }
            const double y = white(rng) + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            lp = 0.6 * lp + 0.4 * y;
            out[static_cast<std::size_t>(n)] = Clip(on ? lp * gain * rms * 0.25 : 0.0);
        }
        return out;
    }

    inline std::string Detect(const Samples& s, bool special)
    {
        CvDsp::DtmfDetector det(CvDsp::DtmfDetectorProfile{8, 8, -26, special, 8000});
        std::string keys;
        for (auto v : s)
        {
            det.AddSample(v);
            keys += det.PopDetected();
        }
        return keys;
    }

    const std::string c_allKeys = "123A456B789C*0#D";
    const double c_stdRows[4] = {697, 770, 852, 941};
    const double c_stdCols[4] = {1209, 1336, 1477, 1633};
    const double c_spcRows[4] = {1721, 1817, 2047, 2154};
    const double c_spcCols[4] = {2301, 2467, 2643, 2891};
}
