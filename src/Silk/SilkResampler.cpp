/*
 * Converts 16-bit audio between sample rates from 8 to 192 kHz. ResamplerInit turns the two rates
 * into a plan: a core converter, its coefficient set and step, and half-band stages before or
 * after the core for rates above 48 kHz. Resample then cuts the input into batches and runs them
 * through that plan. The filter histories live in the state and carry over from batch to batch and
 * call to call, so a state belongs to one continuous stream and must be initialized before its
 * first block.
 */
#include "Silk/SilkResampler.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkResamplerFilters.h"
#include "Silk/SilkTables.h"

namespace Silk
{
    namespace
    {
        // Coefficient sets by index: the state holds an index, not a pointer, so that it stays
        // plain data inside a caller's block.
        const std::int16_t* const CoefSets[] = {
            nullptr,
            SKP_Silk_Resampler_3_4_COEFS,
            SKP_Silk_Resampler_2_3_COEFS,
            SKP_Silk_Resampler_1_2_COEFS,
            SKP_Silk_Resampler_3_8_COEFS,
            SKP_Silk_Resampler_1_3_COEFS,
            SKP_Silk_Resampler_80_441_ARMA4_COEFS,
            SKP_Silk_Resampler_120_441_ARMA4_COEFS,
            SKP_Silk_Resampler_160_441_ARMA4_COEFS,
            SKP_Silk_Resampler_240_441_ARMA4_COEFS,
            SKP_Silk_Resampler_320_441_ARMA4_COEFS,
        };
        // The values index CoefSets, so both lists must keep the same order.
        enum CoefSet : std::int32_t { CsNone, Cs3_4, Cs2_3, Cs1_2, Cs3_8, Cs1_3, Cs80_441, Cs120_441, Cs160_441,
                                      Cs240_441, Cs320_441 };

        // Interpolates between the 6 buffered samples around each output position.
        std::int16_t* Interpolate(std::int16_t* out, const std::int16_t* buf, std::int32_t maxIndex_Q16,
                                  std::int32_t step_Q16)
        {
            // The integer part of the index picks the first of six samples, the fraction one of
            // 144 phases. At 0x18000 that is sample 1 and phase 0x8000 * 144 / 65536 = 72. A row
            // holds three taps; the other three come in reverse from the mirrored row, here 143 -
            // 72 = 71. The index starts at 0 in every batch.
            for (std::int32_t index_Q16 = 0; index_Q16 < maxIndex_Q16; index_Q16 += step_Q16)
            {
                const std::int32_t phase = SMULWB(index_Q16 & 0xFFFF, 144);
                const std::int16_t* p = &buf[index_Q16 >> 16];
                const std::int16_t* lo = SKP_Silk_resampler_frac_FIR_144[phase];
                const std::int16_t* hi = SKP_Silk_resampler_frac_FIR_144[143 - phase];
                std::int32_t res_Q15 = SMULBB(p[0], lo[0]);
                res_Q15 = SMLABB(res_Q15, p[1], lo[1]);
                res_Q15 = SMLABB(res_Q15, p[2], lo[2]);
                res_Q15 = SMLABB(res_Q15, p[3], hi[2]);
                res_Q15 = SMLABB(res_Q15, p[4], hi[1]);
                res_Q15 = SMLABB(res_Q15, p[5], hi[0]);
                *out++ = SAT16(RSHIFT_ROUND(res_Q15, 15));
            }
            return out;
        }

        // Brings the batch to its working rate, by doubling or by the ARMA filter alone, and
        // interpolates the output from it. buf starts with the tail of the previous batch, because
        // the interpolator reads six samples from each position.
        std::int16_t* RunIirFir(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
        {
            std::int16_t buf[2 * ResamplerMaxBatchIn + ResamplerOrderFir144];
            std::memcpy(buf, s.sFIR16, sizeof(s.sFIR16));
            std::int32_t n = 0;
            for (;;)
            {
                n = std::min(inLen, s.batchSize);
                if (s.input2x)
                {
                    if (s.up2Hq)
                        ResamplerUp2Hq(s.sIIR, &buf[ResamplerOrderFir144], in, n);
                    else
                        ResamplerUp2(s.sIIR, &buf[ResamplerOrderFir144], in, n);
                }
                else
                {
                    ResamplerArma4(s.sIIR, &buf[ResamplerOrderFir144], in, CoefSets[s.coefSet], n);
                }
                // The limit is the number of working samples in Q16: 160 doubled inputs give 160
                // << 17, which is 320.0.
                out = Interpolate(out, buf, ShlWrap(n, 16 + s.input2x), s.invRatio_Q16);
                in += n;
                inLen -= n;
                if (inLen <= 0)
                    break;
                // Moves the last samples of this batch to the front as history for the next one.
                std::memcpy(buf, &buf[n << s.input2x], sizeof(s.sFIR16));
            }
            // The same tail goes back to the state, so the next call continues without a seam.
            std::memcpy(s.sFIR16, &buf[n << s.input2x], sizeof(s.sFIR16));
            return out;
        }

        // Filters the batch into 32-bit samples, after halving it if asked, and runs a 12-tap FIR
        // at the output positions alone. Here input2x means halving, whereas in RunIirFir it means
        // doubling.
        std::int16_t* RunDownFir(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
        {
            std::int16_t halved[ResamplerMaxBatchIn / 2];
            std::int32_t buf[ResamplerMaxBatchIn + ResamplerDownOrderFir];
            std::memcpy(buf, s.sFIR32, sizeof(s.sFIR32));
            const std::int16_t* coefs = CoefSets[s.coefSet];
            // The FIR taps start at the third entry of the coefficient set.
            const std::int16_t* fir = &coefs[2];
            // The loops address p[0] to p[11] directly, so they hold only for an order of 12.
            constexpr int half = ResamplerDownOrderFir / 2;
            std::int32_t n = 0;
            for (;;)
            {
                n = std::min(inLen, s.batchSize);
                if (s.input2x)
                {
                    ResamplerDown2(s.sDown2, halved, in, n);
                    // From here n counts halved samples.
                    n >>= 1;
                    ResamplerAr2(s.sIIR, &buf[ResamplerDownOrderFir], halved, coefs, n);
                }
                else
                {
                    ResamplerAr2(s.sIIR, &buf[ResamplerDownOrderFir], in, coefs, n);
                }
                const std::int32_t maxIndex_Q16 = ShlWrap(n, 16);
                for (std::int32_t index_Q16 = 0; index_Q16 < maxIndex_Q16; index_Q16 += s.invRatio_Q16)
                {
                    // The step decides how many samples are passed over: from 48 to 16 kHz it is
                    // 3.0, so the outputs start at samples 0, 3 and 6.
                    const std::int32_t* p = buf + (index_Q16 >> 16);
                    std::int32_t res_Q6;
                    if (s.firFracs == 1)
                    {
                        // One symmetric phase.
                        res_Q6 = SMULWB(AddWrap(p[0], p[11]), fir[0]);
                        // Adding mirrored samples first takes six multiplications for twelve taps.
                        for (int j = 1; j < half; ++j)
                            res_Q6 = SMLAWB(res_Q6, AddWrap(p[j], p[11 - j]), fir[j]);
                    }
                    else
                    {
                        // The phase picks one set for the first half and its mirror for the second.
                        const std::int32_t phase = SMULWB(index_Q16 & 0xFFFF, s.firFracs);
                        // From 24 to 16 kHz there are two phases and a step of 1.5. The second
                        // output sits at 0x18000, so its phase is 1: the first half uses set 1,
                        // the second half set 0 in reverse.
                        const std::int16_t* a = &fir[half * phase];
                        const std::int16_t* b = &fir[half * (s.firFracs - 1 - phase)];
                        res_Q6 = SMULWB(p[0], a[0]);
                        for (int j = 1; j < half; ++j)
                            res_Q6 = SMLAWB(res_Q6, p[j], a[j]);
                        for (int j = 0; j < half; ++j)
                            res_Q6 = SMLAWB(res_Q6, p[11 - j], b[j]);
                    }
                    *out++ = SAT16(RSHIFT_ROUND(res_Q6, 6));
                }
                in += n << s.input2x;
                // Back to input samples, which are twice n after a halving.
                inLen -= n << s.input2x;
                // With halving on, one leftover sample makes no pair, so the loop ends at 1 as
                // well as at 0.
                if (inLen <= s.input2x)
                    break;
                std::memcpy(buf, &buf[n], sizeof(s.sFIR32));
            }
            std::memcpy(s.sFIR32, &buf[n], sizeof(s.sFIR32));
            return out;
        }

        // The converter between the (possibly pre-halved) input and (possibly post-doubled) output.
        std::int16_t* RunCore(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
        {
            // Returns the end of the written output, or out itself if no converter is chosen.
            switch (s.kind)
            {
            case ResamplerKind::Copy:
                std::memcpy(out, in, static_cast<std::size_t>(inLen) * sizeof(std::int16_t));
                return out + inLen;
            case ResamplerKind::Up2Hq:
                ResamplerUp2Hq(s.sIIR, out, in, inLen);
                return out + 2 * inLen;
            case ResamplerKind::IirFir:
                return RunIirFir(s, out, in, inLen);
            case ResamplerKind::DownFir:
                return RunDownFir(s, out, in, inLen);
            case ResamplerKind::None:
                break;
            }
            return out;
        }

        void DownPre(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t len)
        {
            // Called with a pre stage chosen, so anything but Four means Two; UpPost works the
            // same way.
            if (s.downPre == PrePostKind::Four)
                ResamplerDown4(s.sDownPre, out, in, len);
            else
                ResamplerDown2(s.sDownPre, out, in, len);
        }

        void UpPost(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t len)
        {
            if (s.upPost == PrePostKind::Four)
                ResamplerUp4(s.sUpPost, out, in, len);
            else
                ResamplerUp2(s.sUpPost, out, in, len);
        }

        // The result is used as a shift count: a factor of four is two halvings or doublings.
        int Stages(PrePostKind k)
        {
            return k == PrePostKind::Four ? 2 : (k == PrePostKind::Two ? 1 : 0);
        }
    }

    // Resets the state, histories included, and derives the whole plan from the rates. Returns -1
    // for a rate outside 8000 to 192000. The order matters: the stages reduce fsIn and fsOut to at
    // most 48 kHz, and the later choices work on those reduced rates.
    int ResamplerInit(ResamplerState& s, std::int32_t fsIn, std::int32_t fsOut)
    {
        s = ResamplerState{};
        if (fsIn < 8000 || fsIn > 192000 || fsOut < 8000 || fsOut > 192000)
            return -1;

        // Rates above 48 kHz meet the core converter through half-band stages.
        if (fsIn > 96000)
            s.downPre = PrePostKind::Four;
        else if (fsIn > 48000)
            s.downPre = PrePostKind::Two;
        if (fsOut > 96000)
            s.upPost = PrePostKind::Four;
        else if (fsOut > 48000)
            s.upPost = PrePostKind::Two;
        const int nPre = Stages(s.downPre);
        const int nPost = Stages(s.upPost);
        if (nPre + nPost > 0)
        {
            // Shifting by 13 and then 3 keeps 192000 within 32 bits. The loop then rounds the
            // ratio up, so that Resample does not count a sample short: from 44100 to 96000 it
            // goes from 142656 to 142664, and 441 inputs give 960 outputs instead of 959.
            s.ratio_Q16 = ((fsOut << 13) / fsIn) << 3;
            while (SMULWW64(s.ratio_Q16, fsIn) < fsOut)
                ++s.ratio_Q16;
            // 10 ms at the outer rate, taken before fsIn is reduced, because Resample cuts the
            // unhalved input.
            s.batchSizePrePost = fsIn / 100;
            fsIn >>= nPre;
            fsOut >>= nPost;
        }

        // 10 ms batches where whole, else whole cycles of the two rates, at most 480 samples.
        s.batchSize = fsIn / 100;
        if (s.batchSize * 100 != fsIn)
        {
            // After a whole cycle both rates meet again, so restarting the index at 0 is exact.
            // From 11025 to 16000 the divisor is 25 and the cycle 441 samples, which fits once. A
            // cycle longer than the maximum falls back to the full batch.
            const std::int32_t cycle = fsIn / std::gcd(fsIn, fsOut);
            const std::int32_t cycles = ResamplerMaxBatchIn / cycle;
            s.batchSize = cycles == 0 ? ResamplerMaxBatchIn : cycles * cycle;
        }

        std::int32_t up2x = 0;
        std::int32_t down2x = 0;
        if (fsOut > fsIn)
        {
            // An exact doubling needs no interpolation; other upward ratios double first and then
            // interpolate.
            if (fsOut == 2 * fsIn)
            {
                s.kind = ResamplerKind::Up2Hq;
            }
            else
            {
                s.kind = ResamplerKind::IirFir;
                up2x = 1;
                s.up2Hq = fsIn <= 24000;
            }
        }
        else if (fsOut < fsIn)
        {
            // A row matches when outMul * fsOut equals inMul * fsIn. From 24 to 16 kHz, 3 * 16000
            // = 2 * 24000 picks Cs2_3 with two phases; from 48 to 8 kHz the last FIR row matches,
            // halving first and then using the 1/3 set.
            struct DownRatio { std::int32_t outMul, inMul, fracs, halve; CoefSet set; };
            static constexpr DownRatio firRatios[] = {
                {4, 3, 3, 0, Cs3_4}, {3, 2, 2, 0, Cs2_3}, {2, 1, 1, 0, Cs1_2}, {8, 3, 3, 0, Cs3_8},
                {3, 1, 1, 0, Cs1_3}, {4, 1, 1, 1, Cs1_2}, {6, 1, 1, 1, Cs1_3},
            };
            static constexpr DownRatio armaRatios[] = {
                {441, 80, 0, 0, Cs80_441}, {441, 120, 0, 0, Cs120_441}, {441, 160, 0, 0, Cs160_441},
                {441, 240, 0, 0, Cs240_441}, {441, 320, 0, 0, Cs320_441},
            };
            for (const DownRatio& r : firRatios)
            {
                if (r.outMul * fsOut == r.inMul * fsIn)
                {
                    s.kind = ResamplerKind::DownFir;
                    s.firFracs = r.fracs;
                    s.coefSet = r.set;
                    down2x = r.halve;
                    break;
                }
            }
            if (s.kind == ResamplerKind::None)
            {
                // These rows fit 44.1 kHz against round rates: 441 * 8000 = 80 * 44100. They leave
                // up2x at 0, which makes RunIirFir take its ARMA branch.
                for (const DownRatio& r : armaRatios)
                {
                    if (r.outMul * fsOut == r.inMul * fsIn)
                    {
                        s.kind = ResamplerKind::IirFir;
                        s.coefSet = r.set;
                        break;
                    }
                }
            }
            if (s.kind == ResamplerKind::None)
            {
                // Any other downward ratio is doubled and interpolated like an upward one.
                s.kind = ResamplerKind::IirFir;
                up2x = 1;
                s.up2Hq = fsIn <= 24000;
            }
        }
        else
        {
            s.kind = ResamplerKind::Copy;
        }
        // At most one of the two is set, and the converter's kind tells which meaning applies.
        s.input2x = up2x | down2x;

        // The step between outputs in working samples, rounded up so that a batch yields no extra
        // sample. From 16 to 24 kHz it goes from 87380 to 87382: over 320 doubled samples 240
        // steps then pass the end, where the lower value would allow a 241st output.
        s.invRatio_Q16 = ((fsIn << (14 + up2x - down2x)) / fsOut) << 2;
        while (SMULWW64(s.invRatio_Q16, fsOut << down2x) < (fsIn << up2x))
            ++s.invRatio_Q16;

        // Written last, once the plan is complete; Resample refuses a state without it.
        s.magic = ResamplerMagic;
        return 0;
    }

    // Returns -1 for a state without the mark, else 0. The caller must provide room in out for the
    // converted length, as no output size is passed in.
    int Resample(ResamplerState& s, std::int16_t* out, const std::int16_t* in, std::int32_t inLen)
    {
        if (s.magic != ResamplerMagic)
            return -1;
        // Without outer stages the core takes the input in one go and cuts its own batches.
        if (s.downPre == PrePostKind::None && s.upPost == PrePostKind::None)
        {
            RunCore(s, out, in, inLen);
            return 0;
        }

        const int nPre = Stages(s.downPre);
        const int nPost = Stages(s.upPost);
        // Room for the core's output before the post stage, with a margin for rounding.
        std::int16_t inBuf[ResamplerMaxBatchIn];
        std::int16_t outBuf[ResamplerMaxBatchIn + 8] = {};
        while (inLen > 0)
        {
            // At 192 kHz a batch is 1920 samples, which the quartering brings to 480, the most the
            // core's batch holds.
            const std::int32_t nIn = std::min(inLen, s.batchSizePrePost);
            // The output length comes from the ratio and not from the core's returned pointer.
            // From 44.1 to 96 kHz, 441 inputs give nOut = 960; the core makes 480 samples and the
            // post stage doubles them.
            const std::int32_t nOut = SMULWB(s.ratio_Q16, nIn);
            const std::int16_t* coreIn = in;
            if (nPre > 0)
            {
                DownPre(s, inBuf, in, nIn);
                coreIn = inBuf;
            }
            if (nPost > 0)
            {
                RunCore(s, outBuf, coreIn, nIn >> nPre);
                UpPost(s, out, outBuf, nOut >> nPost);
            }
            else
            {
                RunCore(s, out, coreIn, nIn >> nPre);
            }
            in += nIn;
            // Both pointers advance by whole batches, while the filter histories in the state join
            // the pieces.
            out += nOut;
            inLen -= nIn;
        }
        return 0;
    }
}
