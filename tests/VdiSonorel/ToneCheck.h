#pragma once

// Which share of a signal's energy lies at one frequency (Goertzel): about 1 for a pure
// sine at that frequency, about 0.5 for each tone of a two-tone key, near 0 elsewhere.

#include <cmath>
#include <cstdint>
#include <vector>

namespace ToneCheck
{
    inline double ToneShare(const std::vector<std::int16_t>& s, double rate, double freq)
    {
        if (s.empty()) return 0.0;
        const double w = 2.0 * M_PI * freq / rate;
        const double coeff = 2.0 * std::cos(w);
        double s1 = 0.0, s2 = 0.0, energy = 0.0;
        for (std::int16_t x : s)
        {
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += static_cast<double>(x) * x;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        return energy > 0.0 ? 2.0 * power / (static_cast<double>(s.size()) * energy) : 0.0;
    }

    // G.711 u-law to linear, for RTP payloads.
    inline std::int16_t Ulaw(std::uint8_t u)
    {
        u = static_cast<std::uint8_t>(~u);
        const int t = ((u & 0x0f) << 3) + 0x84;
        const int v = (t << ((u & 0x70) >> 4)) - 0x84;
        return static_cast<std::int16_t>((u & 0x80) ? -v : v);
    }

    inline std::uint8_t ToUlaw(std::int16_t pcm)
    {
        const int bias = 0x84, clip = 32635;
        int sign = (pcm >> 8) & 0x80;
        int v = sign ? -static_cast<int>(pcm) : pcm;
        if (v > clip) v = clip;
        v += bias;
        int exponent = 7;
        for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
        const int mantissa = (v >> (exponent + 3)) & 0x0f;
        return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
    }
}
