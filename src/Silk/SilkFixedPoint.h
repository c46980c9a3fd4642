#pragma once

// Fixed-point primitives of the SILK codec. The decoder is bit-exact only if every product
// keeps exactly these truncations, so each helper states its rounding. Sums that may wrap
// on corrupt input wrap on purpose (two's complement), computed through unsigned values.

#include <cstdint>

namespace Silk
{
    inline std::int32_t AddWrap(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    }

    inline std::int32_t SubWrap(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    }

    inline std::int32_t MulWrap(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
    }

    // Left shift with wrap-around (as the reference's _ovflw shifts).
    inline std::int32_t ShlWrap(std::int32_t a, int shift)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << shift);
    }

    // (a32 * b16) >> 16, b taken as its low 16 bits. The floor of the full product equals
    // the published split form (high half times b plus the low half's product >> 16).
    inline std::int32_t SMULWB(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * static_cast<std::int16_t>(b)) >> 16);
    }

    inline std::int32_t SMLAWB(std::int32_t acc, std::int32_t a, std::int32_t b)
    {
        return AddWrap(acc, SMULWB(a, b));
    }

    // (a32 * (b32 >> 16)) >> 16.
    inline std::int32_t SMULWT(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * (b >> 16)) >> 16);
    }

    inline std::int32_t SMULBB(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>(static_cast<std::int16_t>(a)) * static_cast<std::int16_t>(b);
    }

    inline std::int32_t SMLABB(std::int32_t acc, std::int32_t a, std::int32_t b)
    {
        return AddWrap(acc, SMULBB(a, b));
    }

    inline std::int32_t RSHIFT_ROUND(std::int32_t a, int shift)
    {
        return shift == 1 ? (a >> 1) + (a & 1) : ((a >> (shift - 1)) + 1) >> 1;
    }

    inline std::int64_t RSHIFT_ROUND64(std::int64_t a, int shift)
    {
        return shift == 1 ? (a >> 1) + (a & 1) : ((a >> (shift - 1)) + 1) >> 1;
    }

    // (a32 * b32) >> 16 with the reference's split rounding.
    inline std::int32_t SMULWW(std::int32_t a, std::int32_t b)
    {
        return AddWrap(SMULWB(a, b), MulWrap(a, RSHIFT_ROUND(b, 16)));
    }

    inline std::int32_t SMLAWW(std::int32_t acc, std::int32_t a, std::int32_t b)
    {
        return AddWrap(acc, SMULWW(a, b));
    }

    // (a32 * b32) >> 16 of the full 64-bit product, no rounding split (the resampler's ratio checks).
    inline std::int64_t SMULWW64(std::int32_t a, std::int32_t b)
    {
        return (static_cast<std::int64_t>(a) * b) >> 16;
    }

    // (a32 * b32) >> 32.
    inline std::int32_t SMMUL(std::int32_t a, std::int32_t b)
    {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * b) >> 32);
    }

    inline std::int32_t Limit(std::int32_t a, std::int32_t lim1, std::int32_t lim2)
    {
        if (lim1 > lim2)
            return a > lim1 ? lim1 : (a < lim2 ? lim2 : a);
        return a > lim2 ? lim2 : (a < lim1 ? lim1 : a);
    }

    inline std::int16_t SAT16(std::int32_t a)
    {
        return static_cast<std::int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
    }

    inline std::int32_t ADD_SAT32(std::int32_t a, std::int32_t b)
    {
        const std::int64_t s = static_cast<std::int64_t>(a) + b;
        return static_cast<std::int32_t>(s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : s));
    }

    inline std::int32_t LSHIFT_SAT32(std::int32_t a, int shift)
    {
        return ShlWrap(Limit(a, INT32_MIN >> shift, INT32_MAX >> shift), shift);
    }

    inline int CLZ32(std::int32_t a)
    {
        return a == 0 ? 32 : __builtin_clz(static_cast<std::uint32_t>(a));
    }

    inline std::uint32_t ROR32(std::uint32_t a, int rot)
    {
        rot &= 31;
        return rot == 0 ? a : (a >> rot) | (a << (32 - rot));
    }

    // Leading zeros and the 7 bits below the leading one.
    inline void CLZ_FRAC(std::int32_t in, std::int32_t& lz, std::int32_t& frac_Q7)
    {
        lz = CLZ32(in);
        frac_Q7 = static_cast<std::int32_t>(ROR32(static_cast<std::uint32_t>(in), 24 - lz) & 0x7F);
    }

    inline std::int32_t Abs32(std::int32_t a)
    {
        return a == INT32_MIN ? INT32_MAX : (a < 0 ? -a : a);
    }

    // Approximation of 2^Qres / b.
    inline std::int32_t INVERSE32_varQ(std::int32_t b32, int Qres)
    {
        const int b_headrm = CLZ32(Abs32(b32)) - 1;
        const std::int32_t b32_nrm = ShlWrap(b32, b_headrm);
        const std::int32_t b32_inv = (INT32_MAX >> 2) / (b32_nrm >> 16);
        std::int32_t result = ShlWrap(b32_inv, 16);
        const std::int32_t err_Q32 = ShlWrap(-SMULWB(b32_nrm, b32_inv), 3);
        result = SMLAWW(result, err_Q32, b32_inv);
        const int lshift = 61 - b_headrm - Qres;
        if (lshift <= 0)
            return LSHIFT_SAT32(result, -lshift);
        return lshift < 32 ? result >> lshift : 0;
    }

    // Approximation of (a << Qres) / b.
    inline std::int32_t DIV32_varQ(std::int32_t a32, std::int32_t b32, int Qres)
    {
        const int a_headrm = CLZ32(Abs32(a32)) - 1;
        std::int32_t a32_nrm = ShlWrap(a32, a_headrm);
        const int b_headrm = CLZ32(Abs32(b32)) - 1;
        const std::int32_t b32_nrm = ShlWrap(b32, b_headrm);
        const std::int32_t b32_inv = (INT32_MAX >> 2) / (b32_nrm >> 16);
        std::int32_t result = SMULWB(a32_nrm, b32_inv);
        a32_nrm = SubWrap(a32_nrm, ShlWrap(SMMUL(b32_nrm, result), 3));
        result = SMLAWB(result, a32_nrm, b32_inv);
        const int lshift = 29 + a_headrm - b_headrm - Qres;
        if (lshift <= 0)
            return LSHIFT_SAT32(result, -lshift);
        return lshift < 32 ? result >> lshift : 0;
    }

    inline std::int32_t SQRT_APPROX(std::int32_t x)
    {
        if (x <= 0)
            return 0;
        std::int32_t lz = 0;
        std::int32_t frac_Q7 = 0;
        CLZ_FRAC(x, lz, frac_Q7);
        std::int32_t y = (lz & 1) ? 32768 : 46214; // 46214 = sqrt(2) in Q15
        y >>= lz >> 1;
        return SMLAWB(y, y, SMULBB(213, frac_Q7));
    }

    // The codec's linear congruential generator.
    inline std::int32_t Rand(std::int32_t seed)
    {
        return AddWrap(907633515, MulWrap(seed, 196314165));
    }
}
