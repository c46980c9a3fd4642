#pragma once

// pjmedia's resampler on mono 20 ms frames: the far-end file to the codec's rate, the
// decoded audio to the DTMF detector's 8 kHz. Equal rates pass samples through.

#include <cstdint>
#include <vector>

#include <pjmedia.h>

namespace CallPeer
{
    class RateConverter
    {
    public:
        // Both rates must be multiples of 50 Hz (whole 20 ms frames); throws PeerError.
        RateConverter(pj_pool_t* pool, unsigned rateIn, unsigned rateOut);

        unsigned InFrame() const { return m_rateIn / 50; }
        unsigned OutFrame() const { return m_rateOut / 50; }

        // Any number of samples; whole frames are converted as they fill, the rest waits
        // for the next call.
        std::vector<std::int16_t> Push(const std::int16_t* samples, std::size_t count);
        // All of a signal, its last frame padded with silence.
        std::vector<std::int16_t> ConvertAll(const std::vector<std::int16_t>& samples);

    private:
        unsigned m_rateIn;
        unsigned m_rateOut;
        pjmedia_resample* m_resample = nullptr;
        std::vector<std::int16_t> m_pending;
    };
}
