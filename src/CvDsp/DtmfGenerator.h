#pragma once

#include <string>

#include "CvDsp/BasicFreqGenerator.h"
#include "Utils/ManagedList.h"

namespace CvDsp
{
    struct DtmfGeneratorProfile
    {
        int power;      // dB of each of the two sines, -40 ... 10
        int tone;       // ms of tone per key, more than 70
        int pause;      // ms of silence after each tone, more than 25
        bool special;   // the detector's special grid instead of the standard one

        bool IsValid() const { return tone > 70 && pause > 25 && power <= 10; }
    };

    // Queues DTMF keys and plays them as 8000 Hz samples, one key after another: each a
    // row sine plus a column sine, then silence. All trigonometry happens in Add, so
    // pulling samples is cheap enough for an audio callback.
    class DtmfGenerator
    {
    public:
        static constexpr int c_samplesPerMs = 8;
        static constexpr int c_clamp = 0x7E00;
        static constexpr unsigned int c_tableSize = 512;

        explicit DtmfGenerator(const DtmfGeneratorProfile& profile);
        ~DtmfGenerator();

        DtmfGenerator(const DtmfGenerator&) = delete;
        DtmfGenerator& operator=(const DtmfGenerator&) = delete;

        // Keys among "0123456789*#ABCD" only; anything else is the caller's fault.
        void Add(const std::string& keys);
        int NextSample();
        int SamplesLeft() const;

        // Hz: standard columns, standard rows, special columns, special rows.
        static const int c_freqTable[16];

    private:
        class Gen;

        DtmfGeneratorProfile m_profile;
        Utils::ManagedList<Gen> m_genList;
    };
}
