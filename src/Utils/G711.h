#pragma once

#include <cstdint>

namespace Utils
{
    // G.711 expansions to 16-bit linear: A-law reaches +-32256, mu-law +-32124.
    std::int16_t AlawToLinear(std::uint8_t a);
    std::int16_t MulawToLinear(std::uint8_t u);
}
