#pragma once

// Fixed-point DTMF receiver: eight Goertzel filters over blocks of 102 samples; a block is
// judged for one key, and a key is accepted when two blocks in a row show it.

#include <cstdint>
#include <vector>

namespace CvDsp
{
    // The block length whatever the rate; the rate only enters the filter coefficients.
    constexpr int DTMF_SAMPLES_PER_BLOCK = 102;
    constexpr int DTMF_MAX_STORED_KEYS = 128;

    // The grid's frequencies in Hz: four columns (high group), four rows (low group).
    struct DtmfFreqTable
    {
        std::vector<float> cols;
        std::vector<float> rows;

        bool IsValid() const { return cols.size() == 4 && rows.size() == 4; }
    };

    // The eight filters side by side, rows 0-3 then columns 0-3, so that one sample updates
    // all of them with a few vector instructions.
    struct GoertzelBank
    {
        static constexpr int c_rows = 0;
        static constexpr int c_cols = 4;

        std::int16_t coef[8] = {};
        std::int16_t y1[8] = {};
        std::int16_t y2[8] = {};
        std::int32_t samplesPerBlock = DTMF_SAMPLES_PER_BLOCK;
        std::int32_t taken = 0;
    };

    using DtmfKeyCallback = void (*)(void* user, const char* keys, int count);

    struct dtmf_rx_state_t
    {
        DtmfKeyCallback callback = nullptr;
        void* callbackData = nullptr;
        std::int64_t normalTwist = 0;
        std::int64_t reverseTwist = 0;
        std::int32_t threshold = 0;
        GoertzelBank filters;
        char lastHit = 0;
        char inDigit = 0;
        std::int32_t current_sample = 0;
        std::int32_t lostDigits = 0;
        std::int32_t currentDigits = 0;
        char digits[DTMF_MAX_STORED_KEYS + 1] = {};
        DtmfFreqTable table;
    };

    // The filter coefficient of frequency f at the given rate, in Q14.
    std::int16_t GoertzelCoefficient(float freq, int sampleRate);

    // Prepares a state whose table is filled; defaults: twist about 8 dB, reverse twist about
    // 4 dB, threshold 10438.
    dtmf_rx_state_t* dtmf_rx_init(dtmf_rx_state_t* s, DtmfKeyCallback callback, void* user, int sampleRate);
    // A negative twist, or a threshold of -99 dB or less, keeps the value in place.
    void dtmf_rx_configure(dtmf_rx_state_t* s, int twist, int reverseTwist, int threshold);
    // Feeds samples; the callback gets the keys accepted in this call, once, at the end.
    int dtmf_rx(dtmf_rx_state_t* s, const std::int16_t amp[], int samples);
}
