#include "Utils/Random.h"

namespace Utils
{
    std::uint32_t Random::Next(std::uint32_t n)
    {
        m_seed = m_seed * 134775813u + 1u;
        // The high word of seed x n scales the seed into the range without a division.
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_seed) * n) >> 32);
    }
}
