/*
 * Turns 19 point gains in dB into one linear gain per band, easing between neighbouring points
 * along a raised cosine. Init has to run first: it builds the window that SetGains reads, then
 * applies the default curve. Bands 0 and 1 lie below the first point and keep gain 0.
 */
#include "SBACP/Equalizer.h"

#include <algorithm>
#include <cmath>

namespace SBACP
{
    const int Equalizer::c_PointBand[c_Points] = {2, 3, 4, 5, 6, 8, 10, 13, 16, 20,
                                                  25, 32, 40, 50, 63, 80, 100, 125, 160};
    const float Equalizer::c_DefaultGainDb[c_Points] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 1.1f, 2.4f, 4.0f, 4.4f, 5.0f, 6.0f, 6.0f};

    void Equalizer::Init()
    {
        for (int i = 0; i + 1 < c_Points; ++i)
        {
            // Weight 0 at the lower point, rising towards 1 at the upper: between points 6 and 8,
            // band 7 gets 0.5.
            const int b = c_PointBand[i], d = c_PointBand[i + 1] - b;
            for (int c = 0; c < d && b + c < 160; ++c)
                m_window[b + c] = (1.0f - std::cos(static_cast<float>(c) * 3.1415927f / static_cast<float>(d))) / 2.0f;
        }
        SetGains(c_DefaultGainDb);
    }

    void Equalizer::SetGains(const float* gainsDb)
    {
        for (int i = 0; i < c_Points; ++i) m_gainDb[i] = std::clamp(gainsDb[i], -12.0f, 12.0f);
        for (int i = 0; i + 1 < c_Points; ++i)
        {
            const float a = std::pow(10.0f, m_gainDb[i] / 20.0f);
            const float e = std::pow(10.0f, m_gainDb[i + 1] / 20.0f);
            const int end = std::min(c_PointBand[i + 1], 160);
            for (int k = c_PointBand[i]; k < end; ++k) m_q[k] = a + (e - a) * m_window[k];
        }
    }

    float Equalizer::PointFrequency(int index)
    {
        return static_cast<float>(c_PointBand[index]) * 16000.0f / 320.0f;
    }
}
