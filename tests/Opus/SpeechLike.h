/*
 * Makes repeatable test signals and measures the pitch of decoded sound, so codec tests need no
 * audio files. Tests generate samples with Tone or SpeechLike, pass them through a codec, and
 * compare the result by frequency or against another run. The functions keep no state between
 * calls.
 */
#pragma once

// Deterministic speech-like test audio: voiced syllables (a gliding pitch with decaying
// harmonics under a 4 Hz envelope), short pauses and a little noise; and tones.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace TestSupport
{
    inline std::vector<short> SpeechLike(unsigned rate, double seconds, unsigned seed = 7)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, 60.0);
        const std::size_t n = static_cast<std::size_t>(rate * seconds);
        std::vector<short> out(n);
        double phase = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(i) / rate;
            const double pitch = 140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t) + 15.0 * std::sin(2 * M_PI * 3.1 * t);
            // The phase is summed step by step, so the gliding pitch causes no jumps in the
            // waveform.
            phase += 2 * M_PI * pitch / rate;
            // Four half sines a second: each 250 ms syllable starts and ends at 0 and peaks in its
            // middle.
            const double syllable = std::sin(M_PI * std::fmod(t * 4.0, 1.0));
            // The last 0.2 s of every 1.5 s; only the noise remains there.
            const bool pause = std::fmod(t, 1.5) > 1.3;
            double v = 0.0;
            // Harmonics stop below half the sample rate, as higher ones would alias.
            for (int h = 1; h <= 12 && h * pitch < rate / 2.0; ++h) v += std::sin(h * phase) / (h * 0.8);
            v *= pause ? 0.0 : 3500.0 * syllable * syllable;
            v += noise(rng);
            // Clamped before the cast, so the value fits a short.
            out[i] = static_cast<short>(std::lround(std::max(-32000.0, std::min(32000.0, v))));
        }
        return out;
    }

    inline std::vector<short> Tone(unsigned rate, double hz, std::size_t samples, double amplitude = 8000.0)
    {
        std::vector<short> out(samples);
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<short>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
        return out;
    }

    // The frequency of the strongest zero-crossing rate estimate: crossings / 2 / seconds.
    inline double ZeroCrossingHz(const std::vector<short>& s, unsigned rate)
    {
        // Zero counts as positive, so touching it from above is no crossing. A cycle has two
        // crossings: 880 in one second give 440 Hz.
        std::size_t crossings = 0;
        for (std::size_t i = 1; i < s.size(); ++i)
            if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        return s.empty() ? 0.0 : crossings / 2.0 / (static_cast<double>(s.size()) / rate);
    }
}
