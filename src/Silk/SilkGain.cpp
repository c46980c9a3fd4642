/*
 * Turns gain symbols back into linear Q16 gains by way of a log2 domain in Q7. GainsDequant keeps
 * a running index, scales it to a log value and passes that to Log2Lin; Lin2Log is the opposite
 * approximation. The running index lives with the caller, so frames have to be dequantised in
 * order.
 */
#include "Silk/SilkGain.h"

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkTables.h"

#include <algorithm>

namespace Silk
{
    namespace
    {
        // 64 levels spanning 6 ... 86 dB: step and offset of the index in the log2 domain (Q7).
        constexpr std::int32_t MinQGainDb = 6;
        constexpr std::int32_t MaxQGainDb = 86;
        constexpr std::int32_t InvScale_Q16 =
            (65536 * (((MaxQGainDb - MinQGainDb) * 128) / 6)) / (N_LEVELS_QGAIN - 1);
        constexpr std::int32_t Offset_Q7 = (MinQGainDb * 128) / 6 + 16 * 128;
        constexpr std::int32_t MaxLog_Q7 = 3967; // just below 31 in Q7
    }

    std::int32_t Lin2Log(std::int32_t inLin)
    {
        std::int32_t lz = 0;
        std::int32_t frac_Q7 = 0;
        CLZ_FRAC(inLin, lz, frac_Q7);
        // The integer part is the position of the leading one, and a parabola corrects the linear
        // fraction: an input of 3 gives 128 + 64 + 11 = 203, where the exact value is about 202.9.
        return ((31 - lz) << 7) + SMLAWB(frac_Q7, frac_Q7 * (128 - frac_Q7), 179);
    }

    std::int32_t Log2Lin(std::int32_t inLog_Q7)
    {
        if (inLog_Q7 < 0)
            return 0;
        if (inLog_Q7 >= (31 << 7))
            return INT32_MAX;
        std::int32_t out = 1 << (inLog_Q7 >> 7);
        const std::int32_t frac_Q7 = inLog_Q7 & 0x7F;
        const std::int32_t poly = SMLAWB(frac_Q7, frac_Q7 * (128 - frac_Q7), -174);
        // From 2^16 upwards the shift comes before the product, because out * poly would overflow
        // 32 bits for large values.
        if (inLog_Q7 < 2048)
            out = out + ((out * poly) >> 7);
        else
            out = out + (out >> 7) * poly;
        return out;
    }

    void GainsDequant(std::int32_t gains_Q16[4], const int indices[4], int& prevIndex, int conditional)
    {
        for (int k = 0; k < 4; ++k)
        {
            if (k == 0 && conditional == 0)
                prevIndex = indices[k];
            else
                prevIndex += indices[k] + MIN_DELTA_GAIN_QUANT;
            // Keeps a corrupt stream's running index from wandering without bound.
            prevIndex = std::clamp(prevIndex, -(1 << 15), (1 << 15) - 1);
            // Index 0 gives 2176, that is 2^17 or a gain of 2.0; the cap at 3967 keeps a large
            // running index below the saturated range of Log2Lin.
            gains_Q16[k] = Log2Lin(std::min(SMULWB(InvScale_Q16, prevIndex) + Offset_Q7, MaxLog_Q7));
        }
    }
}
