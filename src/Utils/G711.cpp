#include "Utils/G711.h"

namespace Utils
{
    std::int16_t AlawToLinear(std::uint8_t a)
    {
        // Even bits are inverted on the line.
        a ^= 0x55;
        int t = (a & 0x0F) << 4;
        const int seg = (a & 0x70) >> 4;
        if (seg == 0)
            t += 8;
        else
            t = (t + 0x108) << (seg - 1);
        return static_cast<std::int16_t>((a & 0x80) ? t : -t);
    }

    std::int16_t MulawToLinear(std::uint8_t u)
    {
        // All bits are inverted on the line; 0x84 is the encoder's bias.
        u = static_cast<std::uint8_t>(~u);
        int t = ((u & 0x0F) << 3) + 0x84;
        t <<= (u & 0x70) >> 4;
        return static_cast<std::int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
    }
}
