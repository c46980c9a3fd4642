#pragma once

namespace SBACP
{
    // 19-point graphic equaliser of the transmit spectrum.
    class Equalizer
    {
    public:
        static constexpr int c_Points = 19;
        static const int c_PointBand[c_Points];          // band number of each point (x 50 Hz)
        static const float c_DefaultGainDb[c_Points];

        void Init();
        // Clamps each gain to [-12, 12] dB, stores them and recomputes q(k).
        void SetGains(const float* gainsDb);
        const float* GainsDb() const { return m_gainDb; }
        // Frequency of a point for printing: band x 16000 / 320 Hz.
        static float PointFrequency(int index);
        // Linear gain of subband k (2..159).
        float Gain(int k) const { return m_q[k]; }
        const float* Gains() const { return m_q; }

    private:
        float m_gainDb[c_Points] = {};
        float m_q[160] = {};
        float m_window[160] = {};
    };
}
