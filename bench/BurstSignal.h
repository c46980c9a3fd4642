#pragma once

// The timed burst of the latency benchmark: a 1 kHz tone that starts sharply after a quiet
// stretch, and the detector that finds where such a tone begins in a stream of samples.

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace BurstSignal
{
    constexpr double c_toneHz = 1000.0;
    constexpr double c_amplitude = 12000.0;
    constexpr int c_burstMs = 200;

    // Sample i (from the burst's start) of the burst at the rate; 0 past its end.
    inline short Sample(std::int64_t i, unsigned rate)
    {
        if (i < 0 || i >= static_cast<std::int64_t>(rate) * c_burstMs / 1000) return 0;
        return static_cast<short>(c_amplitude * std::sin(2 * M_PI * c_toneHz * static_cast<double>(i) / rate));
    }

    // Finds onsets: the first sample above the threshold after at least quietMs below it.
    class OnsetDetector
    {
    public:
        OnsetDetector(unsigned rate, int threshold = 600, int quietMs = 400)
            : m_quietNeeded(static_cast<std::int64_t>(rate) * quietMs / 1000), m_threshold(threshold)
        {
        }

        // The position in samples of an onset within the block, or -1.
        int Feed(const short* samples, int count)
        {
            int found = -1;
            for (int i = 0; i < count; ++i)
            {
                if (std::abs(static_cast<int>(samples[i])) >= m_threshold)
                {
                    if (m_quiet >= m_quietNeeded && found < 0) found = i;
                    m_quiet = 0;
                }
                else
                {
                    ++m_quiet;
                }
            }
            return found;
        }

    private:
        const std::int64_t m_quietNeeded;
        const int m_threshold;
        std::int64_t m_quiet = 0;
    };
}
