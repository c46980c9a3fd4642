#pragma once

// What the far end received, laid out on the sender's timeline: each decoded frame goes to
// the place its RTP timestamp gives, gaps (silence suppression, loss) stay silent. Bounded,
// so a wild timestamp cannot grow it past the call's length.

#include <cstdint>
#include <string>
#include <vector>

namespace CallPeer
{
    class Recording
    {
    public:
        Recording(unsigned rate, std::size_t maxSamples) : m_rate(rate), m_max(maxSamples) {}

        // Samples from `pos` on; the part outside [0, max) is dropped.
        void Place(std::int64_t pos, const std::vector<std::int16_t>& samples);

        const std::vector<std::int16_t>& Samples() const { return m_samples; }
        unsigned Rate() const { return m_rate; }
        // A mono 16-bit WAV file; throws the writer's errors.
        void Write(const std::string& path) const;

    private:
        unsigned m_rate;
        std::size_t m_max;
        std::vector<std::int16_t> m_samples;
    };
}
