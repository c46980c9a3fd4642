/*
 * Turns a string of keys into a queue of Gen objects, one per key, each holding its two
 * oscillators and the counts of tone and pause samples still to play. NextSample draws from the
 * front one and removes it once both counts reach zero. Pulling from an empty queue fails an
 * assertion, so callers check SamplesLeft first.
 */
#include "CvDsp/DtmfGenerator.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace CvDsp
{
    const int DtmfGenerator::c_freqTable[16] = {
        1209, 1336, 1477, 1633,     // standard columns
        697, 770, 852, 941,         // standard rows
        2301, 2467, 2643, 2891,     // special columns
        1721, 1817, 2047, 2154,     // special rows
    };

    namespace
    {
        const char* const c_keypad[4] = {"123A", "456B", "789C", "*0#D"};

        struct DtmfPos
        {
            int row;
            int col;
            bool special;

            // The row and column index the frequency table: '6' is in row 1, column 2, so 770 and
            // 1477 Hz on the standard grid, 1817 and 2643 Hz on the special one.
            DtmfPos(char key, bool isSpecial) : row(-1), col(-1), special(isSpecial)
            {
                for (int r = 0; r < 4; ++r)
                {
                    const std::string line = c_keypad[r];
                    const auto c = line.find(key);
                    if (c == std::string::npos) continue;
                    row = r;
                    col = static_cast<int>(c);
                    return;
                }
                ESS_HALT("Wrong character");
            }

            int ColFreq() const { return DtmfGenerator::c_freqTable[(special ? 8 : 0) + col]; }
            int RowFreq() const { return DtmfGenerator::c_freqTable[(special ? 12 : 4) + row]; }
        };
    }

    class DtmfGenerator::Gen
    {
    public:
        Gen(const DtmfPos& pos, const DtmfGeneratorProfile& prof)
        {
            // IsValid sets no lower limit for the power; the oscillators' own check refuses
            // anything below -40.
            ESS_ASSERT(prof.IsValid());
            m_gens.Add(new LineFreqGenerator(pos.ColFreq(), prof.power, c_tableSize));
            m_gens.Add(new LineFreqGenerator(pos.RowFreq(), prof.power, c_tableSize));
            m_toneLeft = prof.tone * c_samplesPerMs;
            m_pauseLeft = prof.pause * c_samplesPerMs;
        }

        int NextSample()
        {
            if (m_toneLeft > 0)
            {
                --m_toneLeft;
                const int sum = m_gens[0]->NextSample() + m_gens[1]->NextSample();
                // At 0 dB each sine peaks near 22808, so the sum can reach about 45616, beyond 16
                // bits; it is cut at 32256.
                return std::clamp(sum, -c_clamp, c_clamp);
            }
            if (m_pauseLeft > 0)
            {
                --m_pauseLeft;
                return 0;
            }
            ESS_HALT("No samples");
        }

        int Left() const { return m_toneLeft + m_pauseLeft; }

    private:
        Utils::ManagedList<LineFreqGenerator> m_gens;
        int m_toneLeft = 0;
        int m_pauseLeft = 0;
    };

    DtmfGenerator::DtmfGenerator(const DtmfGeneratorProfile& profile) : m_profile(profile), m_genList(true, false)
    {
    }

    DtmfGenerator::~DtmfGenerator() = default;

    void DtmfGenerator::Add(const std::string& str)
    {
        // Checks the whole string before the first key is queued.
        ESS_ASSERT(std::string::npos == str.find_first_not_of("0123456789*#ABCD"));
        for (char key : str) m_genList.Add(new Gen(DtmfPos(key, m_profile.special), m_profile));
    }

    int DtmfGenerator::NextSample()
    {
        ESS_ASSERT(!m_genList.IsEmpty());
        Gen* front = m_genList.Front();
        const int sample = front->NextSample();
        // Removing a key together with its last sample means the front entry always has one left,
        // so Gen never reaches its halt. A new entry cannot start empty, as IsValid demands a
        // positive tone and pause.
        if (front->Left() == 0) m_genList.DoDelete(0, true);
        return sample;
    }

    int DtmfGenerator::SamplesLeft() const
    {
        int left = 0;
        // A fresh key with 100 ms of tone and 50 ms of pause counts 1200 samples.
        for (unsigned int i = 0; i < m_genList.Size(); ++i) left += m_genList[i]->Left();
        return left;
    }
}
