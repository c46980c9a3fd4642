// The resampler's fixed-point steps. 32-bit sums wrap as two's complement (the filters are
// designed for it), which plain signed arithmetic would leave undefined.
#pragma once

#include <cstdint>

namespace Silk::ResamplerFixed
{
    inline std::int32_t Add(std::int32_t a, std::int32_t b)
    {
        // Add(2147483647, 1) gives -2147483648.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    }

    inline std::int32_t Sub(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    }

    inline std::int32_t Lshift(std::int32_t a, int shift)
    {
        // The shift must be 0 to 31.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << shift);
    }

    // (a * low 16 bits of b, signed) >> 16
    inline std::int32_t Smulwb(std::int32_t a, std::int32_t b)
    {
        // The 64-bit product cannot overflow. Only the low half of b counts, so 40000 acts as
        // -25536, and negative results round down.
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * static_cast<std::int16_t>(b)) >> 16);
    }

    inline std::int32_t Smlawb(std::int32_t acc, std::int32_t a, std::int32_t b)
    {
        return Add(acc, Smulwb(a, b));
    }

    inline std::int32_t Smulbb(std::int32_t a, std::int32_t b)
    {
        // Two 16-bit factors give at most 1 << 30, which fits in 32 bits.
        return static_cast<std::int32_t>(static_cast<std::int16_t>(a)) * static_cast<std::int16_t>(b);
    }

    inline std::int32_t Smlabb(std::int32_t acc, std::int32_t a, std::int32_t b)
    {
        return Add(acc, Smulbb(a, b));
    }

    inline std::int64_t Smulww(std::int32_t a, std::int32_t b)
    {
        // The result can reach 1 << 46, so it stays 64-bit and the caller has to narrow it.
        return (static_cast<std::int64_t>(a) * b) >> 16;
    }

    inline std::int32_t RshiftRound(std::int32_t a, int shift)
    {
        // Needs a shift of at least 1. Halves round upwards: 5 by 1 gives 3, -5 by 1 gives -2. The
        // 64-bit sum keeps the rounding term from overflowing.
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + (std::int64_t{1} << (shift - 1))) >> shift);
    }

    inline std::int16_t Sat16(std::int32_t a)
    {
        return static_cast<std::int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
    }
}
