/*
 * Converts 16-bit audio to 8 kHz in two steps: a second-order recursive filter runs over a batch
 * of input, then a short FIR is evaluated only at the output positions. Both functions work on a
 * local buffer whose head holds the last filtered samples of the preceding batch, so the FIR can
 * reach back across batch and call boundaries. S carries that head and the recursive filter's
 * state between calls, and must be kept by the caller for a continuous stream.
 */
#include "Silk/SilkPitchResamplers.h"

#include <algorithm>
#include <cstring>

#include "Silk/SilkResampler.h"
#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkResamplerFilters.h"
#include "Silk/SilkTables.h"

namespace Silk
{
    void ResamplerDown2_3(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
    {
        constexpr int order = 4;
        const std::int16_t* c = SKP_Silk_Resampler_2_3_COEFS_LQ;
        std::int32_t buf[ResamplerMaxBatchIn + order];
        std::memcpy(buf, S, order * sizeof(std::int32_t));
        std::int32_t n = 0;
        for (;;)
        {
            n = std::min(inLen, std::int32_t{ResamplerMaxBatchIn});
            ResamplerAr2(&S[order], &buf[order], in, c, n);
            const std::int32_t* p = buf;
            // Three inputs make two outputs, so 480 give 320. One or two inputs left over at the
            // end of a batch produce no output.
            for (std::int32_t left = n; left > 2; left -= 3, p += 3)
            {
                std::int32_t res_Q6 = SMULWB(p[0], c[2]);
                res_Q6 = SMLAWB(res_Q6, p[1], c[3]);
                res_Q6 = SMLAWB(res_Q6, p[2], c[5]);
                res_Q6 = SMLAWB(res_Q6, p[3], c[4]);
                *out++ = SAT16(RSHIFT_ROUND(res_Q6, 6));

                // The second output lies one and a half inputs later. It uses the first one's four
                // taps in mirrored order, one sample further on.
                res_Q6 = SMULWB(p[1], c[4]);
                res_Q6 = SMLAWB(res_Q6, p[2], c[5]);
                res_Q6 = SMLAWB(res_Q6, p[3], c[3]);
                res_Q6 = SMLAWB(res_Q6, p[4], c[2]);
                *out++ = SAT16(RSHIFT_ROUND(res_Q6, 6));
            }
            in += n;
            inLen -= n;
            if (inLen <= 0)
                break;
            // Another round only follows a full batch, so n is ResamplerMaxBatchIn here and the
            // last filtered samples become the next batch's history.
            std::memcpy(buf, &buf[n], order * sizeof(std::int32_t));
        }
        std::memcpy(S, &buf[n], order * sizeof(std::int32_t));
    }

    void ResamplerDown3(std::int32_t* S, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
    {
        constexpr int order = 6;
        const std::int16_t* c = SKP_Silk_Resampler_1_3_COEFS_LQ;
        std::int32_t buf[ResamplerMaxBatchIn + order];
        std::memcpy(buf, S, order * sizeof(std::int32_t));
        std::int32_t n = 0;
        for (;;)
        {
            n = std::min(inLen, std::int32_t{ResamplerMaxBatchIn});
            ResamplerAr2(&S[order], &buf[order], in, c, n);
            const std::int32_t* p = buf;
            for (std::int32_t left = n; left > 2; left -= 3, p += 3)
            {
                // The six taps are symmetric, so samples at equal distance from the centre are
                // added first and three multiplications suffice.
                std::int32_t res_Q6 = SMULWB(AddWrap(p[0], p[5]), c[2]);
                res_Q6 = SMLAWB(res_Q6, AddWrap(p[1], p[4]), c[3]);
                res_Q6 = SMLAWB(res_Q6, AddWrap(p[2], p[3]), c[4]);
                *out++ = SAT16(RSHIFT_ROUND(res_Q6, 6));
            }
            in += n;
            inLen -= n;
            if (inLen <= 0)
                break;
            std::memcpy(buf, &buf[n], order * sizeof(std::int32_t));
        }
        // Saves the filtered samples, not the raw input, because the FIR runs on the recursive
        // filter's output.
        std::memcpy(S, &buf[n], order * sizeof(std::int32_t));
    }
}
