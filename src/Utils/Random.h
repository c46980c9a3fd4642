#pragma once

#include <cstdint>

namespace Utils
{
    // A linear congruential generator. Every new generator gives the same sequence, so
    // runs repeat exactly; one owner per generator.
    class Random
    {
    public:
        explicit Random(std::uint32_t seed = 1) : m_seed(seed) {}

        // A number in [0, n); 0 for n = 0.
        std::uint32_t Next(std::uint32_t n);

        std::uint32_t Seed() const { return m_seed; }

    private:
        std::uint32_t m_seed;
    };
}
