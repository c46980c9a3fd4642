#pragma once

#include <cstdint>
#include <vector>

#include "Utils/IBasicInterface.h"

namespace CvDsp
{
    // Maps an oscillator's table value to the stored sample (a gain, a format change).
    class ISampleConvert : public Utils::IBasicInterface
    {
    public:
        virtual int Convert(int value) const = 0;
    };

    // A table-driven sine oscillator at 8000 Hz with a 16.16 fixed-point phase: the table is
    // built once, so pulling a sample is a look-up and an addition.
    template <class T>
    class BasicFreqGenerator
    {
    public:
        static constexpr int c_sampleRate = 8000;

        BasicFreqGenerator(int freq, int power, const ISampleConvert& convert, unsigned int tableSize);
        virtual ~BasicFreqGenerator() = default;

        T NextSample();

        static bool ValidateParams(int freq, int power);

        unsigned int TableSize() const { return m_sinTableSize; }
        const std::vector<T>& Table() const { return m_table; }
        std::uint32_t Step() const { return m_step; }

        // The peak of one sine at the given power: 16128 (0x3F00) times sqrt(2) at 0 dB.
        static float Amplitude(int power);

    private:
        unsigned int m_sinTableSize;
        std::vector<T> m_table;
        std::uint32_t m_step;
        std::uint32_t m_phase;
    };

    extern template class BasicFreqGenerator<int>;

    // The oscillator with the table values stored unchanged.
    class LineFreqGenerator : public BasicFreqGenerator<int>
    {
    public:
        LineFreqGenerator(int freq, int power, unsigned int tableSize)
            : BasicFreqGenerator<int>(freq, power, Identity(), tableSize)
        {
        }

    private:
        class Conv : public ISampleConvert
        {
        public:
            int Convert(int value) const override { return value; }
        };
        static const ISampleConvert& Identity();
    };
}
