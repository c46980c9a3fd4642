/*
 * Cuts the incoming samples into fixed blocks, measures the energy at eight frequencies and turns
 * steady row and column pairs into keys. dtmf_rx runs the filters and has each full block judged;
 * accepted keys collect in the state and go to the callback at the end of the call. Filter
 * memories, block position and key history live in the state, so a block may span several calls.
 * The table must be filled before dtmf_rx_init, and dtmf_rx_configure comes after it.
 */
#include "CvDsp/DtmfReceiver.h"

#include <algorithm>
#include <cmath>

#include "ESS/Assert.h"

namespace CvDsp
{
    namespace
    {
        const char c_keyLayout[] = "123A456B789C*0#D";
        // No other tone of a group may come within 8 dB of the best one; fixed, unlike the twist.
        const std::int64_t c_relativePeak = 6460;

        // Keeps the low 32 bits; the arithmetic is done in 64 bits so that it does not overflow a
        // signed type.
        std::int32_t Wrap32(std::int64_t v)
        {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        }

        // Energy of filter k at the end of a block; the filter starts a new one.
        std::int32_t GoertzelResult(GoertzelBank& g, int k)
        {
            const std::int32_t c = g.coef[k], y1 = g.y1[k], y2 = g.y2[k];
            // One last filter step with a zero input; the energy is then d² + y1² - d·y1·2cos, the
            // coefficient being 2cos in Q14. Clearing the memories afterwards means each filter
            // can be read only once per block.
            const auto d = static_cast<std::int16_t>(((y1 * c) >> 14) - y2);
            const std::int64_t inner = std::int64_t(d) * d + std::int64_t(y1) * (y1 - ((std::int32_t(d) * c) >> 14));
            g.y1[k] = 0;
            g.y2[k] = 0;
            return Wrap32(2 * std::int64_t(Wrap32(inner)));
        }

        // Runs n samples (all within one block) through the eight filters. The loop over the
        // filters has no branches, so the compiler keeps it in vector registers.
        void GoertzelProcess(GoertzelBank& g, const std::int16_t* amp, int n)
        {
            for (int i = 0; i < n; ++i)
            {
                // Reduces samples to -256 ... 255, leaving the 16-bit memories room to grow over a
                // block.
                const std::int32_t x = amp[i] >> 7;
                for (int k = 0; k < 8; ++k)
                {
                    // The sum wraps to 16 bits, as the filter memories are 16-bit.
                    const auto y = static_cast<std::int16_t>(((std::int32_t(g.y1[k]) * g.coef[k]) >> 14) + x - g.y2[k]);
                    g.y2[k] = g.y1[k];
                    g.y1[k] = y;
                }
            }
            g.taken += n;
        }

        int BestOf(const std::int64_t (&e)[4])
        {
            int best = 0;
            // Equal energies keep the lower index.
            for (int i = 1; i < 4; ++i)
                if (e[i] > e[best]) best = i;
            return best;
        }

        bool OthersBelow(const std::int64_t (&e)[4], int best)
        {
            // 6460/1024 is about 6.31, or 8 dB: with a best energy of 6460 the others may reach
            // 1024 but not 1025.
            for (int i = 0; i < 4; ++i)
                if (i != best && e[i] * c_relativePeak > e[best] * 1024) return false;
            return true;
        }

        void StoreKey(dtmf_rx_state_t* s, char key)
        {
            // The array has one char more than the key limit, so the terminator fits even after
            // the 128th key. Further keys are only counted.
            if (s->currentDigits < DTMF_MAX_STORED_KEYS)
            {
                s->digits[s->currentDigits++] = key;
                s->digits[s->currentDigits] = '\0';
            }
            else
            {
                ++s->lostDigits;
            }
        }

        void AnalyzeGoetzelResult(dtmf_rx_state_t* s)
        {
            std::int64_t row[4], col[4];
            for (int i = 0; i < 4; ++i)
            {
                row[i] = GoertzelResult(s->filters, GoertzelBank::c_rows + i);
                col[i] = GoertzelResult(s->filters, GoertzelBank::c_cols + i);
            }
            s->filters.taken = 0;
            const int bestRow = BestOf(row);
            const int bestCol = BestOf(col);

            char hit = 0;
            // Both tones must reach the threshold and be balanced. With the default twists and a
            // row energy of 100000, the column passes from 15852 to 251171. The products need 64
            // bits.
            if (row[bestRow] >= s->threshold && col[bestCol] >= s->threshold &&
                col[bestCol] * 1024 < s->reverseTwist * row[bestRow] &&
                s->normalTwist * col[bestCol] > row[bestRow] * 1024 &&
                OthersBelow(col, bestCol) && OthersBelow(row, bestRow))
            {
                // Row 1 and column 2 give index 6, the key '6'.
                hit = c_keyLayout[bestRow * 4 + bestCol];
            }

            // A key needs two blocks in a row to start and two without it to end.
            if (hit != s->inDigit && s->lastHit != s->inDigit)
            {
                // While '5' is held, one block without it only changes lastHit, and a returning
                // '5' is not stored again. Two blocks of '6' replace it directly. A '6' followed
                // by a '7' ends the '5' with no new key, and that '7' does not count towards its
                // own two blocks.
                const char value = (hit != 0 && hit == s->lastHit) ? hit : 0;
                if (value != 0) StoreKey(s, value);
                s->inDigit = value;
                s->lastHit = value;
            }
            else
            {
                s->lastHit = hit;
            }
        }
    }

    std::int16_t GoertzelCoefficient(float freq, int sampleRate)
    {
        const float ratio = freq / static_cast<float>(sampleRate);
        const auto angle = static_cast<float>(static_cast<double>(ratio) * 6.283185307179586);
        const auto c = static_cast<float>(std::cos(static_cast<double>(angle)));
        // Scaling the cosine by nearly 2^15 yields 2cos in Q14: 697 Hz at 8000 gives 27977, about
        // 1.708. With 32766 even a cosine of 1 fits 16 bits.
        return static_cast<std::int16_t>(static_cast<int>(c * 32766.0f));
    }

    dtmf_rx_state_t* dtmf_rx_init(dtmf_rx_state_t* s, DtmfKeyCallback callback, void* user, int sampleRate)
    {
        ESS_ASSERT(s != nullptr);
        ESS_ASSERT(s->table.IsValid());
        s->callback = callback;
        s->callbackData = user;
        s->normalTwist = 6460;
        s->reverseTwist = 2572;
        s->threshold = 10438;
        s->filters = GoertzelBank();
        for (int i = 0; i < 4; ++i)
        {
            s->filters.coef[GoertzelBank::c_rows + i] = GoertzelCoefficient(s->table.rows[i], sampleRate);
            s->filters.coef[GoertzelBank::c_cols + i] = GoertzelCoefficient(s->table.cols[i], sampleRate);
        }
        s->lastHit = 0;
        s->inDigit = 0;
        s->current_sample = 0;
        s->lostDigits = 0;
        s->currentDigits = 0;
        s->digits[0] = '\0';
        return s;
    }

    void dtmf_rx_configure(dtmf_rx_state_t* s, int twist, int reverseTwist, int threshold)
    {
        auto ratio = [](int db) {
            // The twists compare energies, hence the division by 10: 4 dB gives 2572/1024, about
            // 2.51.
            const auto p = static_cast<float>(std::pow(10.0, static_cast<double>(static_cast<float>(db / 10.0))));
            return static_cast<std::int64_t>(p * 1024.0f);
        };
        if (twist >= 0) s->normalTwist = ratio(twist);
        if (reverseTwist >= 0) s->reverseTwist = ratio(reverseTwist);
        if (threshold > -99)
        {
            // Here the divisor is 20, so raising the threshold by 20 dB multiplies the limit by
            // 10.
            const float exponent = (static_cast<float>(threshold) - 3.14f) / 20.0f;
            const auto p = static_cast<float>(std::pow(10.0f, exponent));
            s->threshold = static_cast<std::int32_t>(p * 2363411.25f);
        }
    }

    int dtmf_rx(dtmf_rx_state_t* s, const std::int16_t amp[], int blockSize)
    {
        if (blockSize <= 0) return 0;
        int processed = 0;
        while (processed < blockSize)
        {
            // Stops at the block's end: with 100 samples taken and 10 arriving, 2 complete the
            // block and 8 start the next.
            const int n = std::min(blockSize - processed, DTMF_SAMPLES_PER_BLOCK - s->current_sample);
            GoertzelProcess(s->filters, amp + processed, n);
            processed += n;
            s->current_sample += n;
            ESS_ASSERT(s->current_sample <= DTMF_SAMPLES_PER_BLOCK);
            if (s->current_sample == DTMF_SAMPLES_PER_BLOCK)
            {
                s->current_sample = 0;
                AnalyzeGoetzelResult(s);
            }
        }
        ESS_ASSERT(processed == blockSize);

        if (s->currentDigits > 0 && s->callback != nullptr)
        {
            s->digits[s->currentDigits] = '\0';
            // The keys lie in the state's own buffer, which is emptied right after, so the
            // callback must copy them. Without a callback they stay stored until the buffer is
            // full.
            s->callback(s->callbackData, s->digits, s->currentDigits);
            s->currentDigits = 0;
            s->digits[0] = '\0';
        }
        return 0;
    }
}
