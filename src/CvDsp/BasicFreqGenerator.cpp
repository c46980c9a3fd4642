/*
 * Precomputes one sine period, scaled by the power and passed through the converter, then plays it
 * by stepping a fixed-point phase through the table. The constructor does the trigonometry and
 * derives the step from the frequency; NextSample only reads the table and advances the phase. The
 * constructor's check that the step is smaller than the table is what lets NextSample wrap with a
 * single subtraction.
 */
#include "CvDsp/BasicFreqGenerator.h"

#include <cmath>

#include "ESS/Assert.h"

namespace CvDsp
{
    template <class T>
    bool BasicFreqGenerator<T>::ValidateParams(int freq, int power)
    {
        return freq >= 300 && freq <= 3000 && power >= -40 && power <= 10;
    }

    template <class T>
    float BasicFreqGenerator<T>::Amplitude(int power)
    {
        // The rounding steps are part of the signal other components were tuned against,
        // so each stays in the precision it has always had.
        const float exponent = static_cast<float>(power * 0.05);
        // Decibels of amplitude: a power of -20 gives exponent -1 and ratio 0.1, so a peak of
        // about 2281.
        const float ratio = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
        const float scaled = ratio * 16128.0f;
        return scaled * 1.4142135f;
    }

    template <class T>
    BasicFreqGenerator<T>::BasicFreqGenerator(int freq, int power, const ISampleConvert& convert,
                                              unsigned int tableSize)
        : m_sinTableSize(tableSize), m_step(0), m_phase(0)
    {
        ESS_ASSERT(ValidateParams(freq, power));
        const float amplitude = Amplitude(power);
        const float w = 6.283184f / static_cast<float>(m_sinTableSize);
        m_table.resize(m_sinTableSize);
        for (unsigned int i = 0; i < m_sinTableSize; ++i)
        {
            const float angle = static_cast<float>(i) * w;
            const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
            m_table[i] = static_cast<T>(convert.Convert(static_cast<int>(s * amplitude)));
        }

        // Table entries per sample: 697 Hz with 512 entries gives 44.608, stored as 44 in the high
        // half and 39845 in the low half.
        const double step = m_sinTableSize / (8000.0 / freq);
        ESS_ASSERT((step > 1) && (step < m_sinTableSize));
        const double whole = std::floor(step);
        const auto frac = static_cast<std::uint32_t>((step - whole) * 65536.0);
        m_step = frac | (static_cast<std::uint32_t>(whole) << 16);
    }

    template <class T>
    T BasicFreqGenerator<T>::NextSample()
    {
        // Rounds to the nearer table entry; exactly half-way keeps the lower one.
        unsigned int index = m_phase >> 16;
        if ((m_phase & 0xFFFFu) > 0x8000u) ++index;
        // The table holds one full period, so rounding up past the last entry (phase 511.75 of
        // 512) means entry 0.
        if (index == m_sinTableSize) index = 0;

        m_phase += m_step;
        // Phase and step are each below the table size, so their sum fits 32 bits for tables of up
        // to 32768 entries.
        if ((m_phase >> 16) >= m_sinTableSize) m_phase -= m_sinTableSize << 16;
        return m_table[index];
    }

    // The member definitions live in this file, so another sample type needs its own instantiation
    // here.
    template class BasicFreqGenerator<int>;

    const ISampleConvert& LineFreqGenerator::Identity()
    {
        static const Conv conv;
        return conv;
    }
}
