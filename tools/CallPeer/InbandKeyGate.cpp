#include "CallPeer/InbandKeyGate.h"

#include <algorithm>
#include <cmath>

#include "CvDsp/DtmfDetector.h"

namespace CallPeer
{
    namespace
    {
        constexpr unsigned c_rate = 8000;
        constexpr std::size_t c_block = 160;
        constexpr double c_rows[] = {697, 770, 852, 941};
        constexpr double c_cols[] = {1209, 1336, 1477, 1633};

        // Power of one frequency over the block, scaled so that a sine of amplitude A over
        // the whole block gives about A * A * n * n / 4.
        double Goertzel(const std::int16_t* x, std::size_t n, double hz)
        {
            const double c = 2 * std::cos(2 * M_PI * hz / c_rate);
            double s1 = 0, s2 = 0;
            for (std::size_t i = 0; i < n; ++i)
            {
                const double s0 = x[i] + c * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            return s1 * s1 + s2 * s2 - c * s1 * s2;
        }

        double Strongest(const std::int16_t* x, std::size_t n, const double (&hz)[4])
        {
            double best = 0;
            for (double f : hz) best = std::max(best, Goertzel(x, n, f));
            return best;
        }

        // Whether the c_block samples at x are a block that a key dominates.
        bool KeyBlock(const std::int16_t* x)
        {
            double energy = 0;
            for (std::size_t i = 0; i < c_block; ++i) energy += static_cast<double>(x[i]) * x[i];
            if (energy <= 0) return false;
            // A sine's energy over the block is A * A * n / 2: its Goertzel power over that
            // times n / 2 is its share, 1 for a pure tone.
            const double share = (Strongest(x, c_block, c_rows) + Strongest(x, c_block, c_cols)) / (energy * c_block / 2);
            return share >= c_keyToneShare;
        }
    }

    std::vector<std::int16_t> KeepKeyBlocks(const std::vector<std::int16_t>& samples)
    {
        std::vector<std::int16_t> out(samples.size(), 0);
        for (std::size_t at = 0; at + c_block <= samples.size(); at += c_block)
        {
            const std::int16_t* x = samples.data() + at;
            if (KeyBlock(x)) std::copy(x, x + c_block, out.begin() + static_cast<long>(at));
        }
        return out;
    }

    std::string ReadKeys(const std::vector<std::int16_t>& samples)
    {
        CvDsp::DtmfDetector detector(CvDsp::DtmfDetectorProfile{8, 8, -26, false, 8000});
        std::string keys;
        // Whether a block was left out since the last key was found.
        bool leftOut = false;
        for (std::size_t at = 0; at < samples.size(); at += c_block)
        {
            const std::size_t n = std::min(c_block, samples.size() - at);
            const bool keep = n == c_block && KeyBlock(samples.data() + at);
            for (std::size_t i = 0; i < n; ++i)
            {
                detector.AddSample(keep ? samples[at + i] : std::int16_t(0));
                for (char key : detector.PopDetected())
                {
                    if (!leftOut && !keys.empty() && keys.back() == key) continue;
                    keys.push_back(key);
                    leftOut = false;
                }
            }
            if (!keep) leftOut = true;
        }
        return keys;
    }
}
