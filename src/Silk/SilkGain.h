#pragma once

// Subframe gains: log-domain indices (64 levels, 80 dB) and the piece-wise parabolic
// log2 / 2^x approximations they rest on.

#include <cstdint>

namespace Silk
{
    // log2(x) in Q7, x > 0.
    std::int32_t Lin2Log(std::int32_t inLin);
    // 2^(x / 128): 0 below 0, INT32_MAX from 31 upwards.
    std::int32_t Log2Lin(std::int32_t inLog_Q7);

    // Indices of the four subframes to gains (Q16). The first index is absolute when
    // `conditional` is 0 (a packet's first frame), every other one a step from the last
    // index (symbol - 4); `prevIndex` carries the last index across frames.
    void GainsDequant(std::int32_t gains_Q16[4], const int indices[4], int& prevIndex, int conditional);
}
