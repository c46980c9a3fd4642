#include "Silk/SilkVad.h"

#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkGain.h"
#include "Silk/SilkTables.h"

#include "ESS/Assert.h"

#include <algorithm>
#include <climits>

namespace Silk
{
    namespace
    {
        constexpr std::int32_t NoiseLevelSmoothCoef_Q16 = 1024;
        constexpr std::int32_t SnrFactor_Q16 = 45000;
        constexpr std::int32_t NoiseLevelsBias = 50;
        constexpr int MinCounterForSmoothing = 1000;

        std::int32_t AddPosSat32(std::int32_t a, std::int32_t b)
        {
            const std::int64_t s = static_cast<std::int64_t>(a) + b;
            return s > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(s);
        }

        // Splits `in` into a low and a high half-band with two first-order all-passes.
        void AnaFiltBank1(const std::int16_t* in, std::int32_t* S, std::int16_t* outL, std::int16_t* outH, int N)
        {
            for (int k = 0; k < N / 2; ++k)
            {
                std::int32_t in32 = static_cast<std::int32_t>(in[2 * k]) << 10;
                std::int32_t Y = SubWrap(in32, S[0]);
                std::int32_t X = SMLAWB(Y, Y, A_fb1_21[0]);
                const std::int32_t out1 = AddWrap(S[0], X);
                S[0] = AddWrap(in32, X);

                in32 = static_cast<std::int32_t>(in[2 * k + 1]) << 10;
                Y = SubWrap(in32, S[1]);
                X = SMULWB(Y, A_fb1_20[0]);
                const std::int32_t out2 = AddWrap(S[1], X);
                S[1] = AddWrap(in32, X);

                outL[k] = SAT16(RSHIFT_ROUND(AddWrap(out2, out1), 11));
                outH[k] = SAT16(RSHIFT_ROUND(SubWrap(out2, out1), 11));
            }
        }

        void GetNoiseLevels(VadState& vad, const std::int32_t* Xnrg)
        {
            const std::int32_t minCoef = vad.counter < MinCounterForSmoothing ? 32767 / ((vad.counter >> 4) + 1) : 0;
            for (int b = 0; b < VadBands; ++b)
            {
                std::int32_t nl = vad.NL[b];
                const std::int32_t nrg = AddPosSat32(Xnrg[b], vad.NoiseLevelBias[b]);
                const std::int32_t invNrg = INT32_MAX / nrg;
                std::int32_t coef;
                if (nrg > ShlWrap(nl, 3))
                    coef = NoiseLevelSmoothCoef_Q16 >> 3;
                else if (nrg < nl)
                    coef = NoiseLevelSmoothCoef_Q16;
                else
                    coef = SMULWB(SMULWW(invNrg, nl), NoiseLevelSmoothCoef_Q16 << 1);
                coef = std::max(coef, minCoef);
                vad.inv_NL[b] = SMLAWB(vad.inv_NL[b], invNrg - vad.inv_NL[b], coef);
                ESS_ASSERT(vad.inv_NL[b] >= 0);
                nl = INT32_MAX / std::max(vad.inv_NL[b], 1);
                vad.NL[b] = std::min(nl, 0x00FFFFFF);
            }
            ++vad.counter;
        }
    }

    std::int32_t SigmQ15(std::int32_t in_Q5)
    {
        if (in_Q5 < 0)
        {
            in_Q5 = -in_Q5;
            if (in_Q5 >= 6 * 32)
                return 0;
            const int ind = in_Q5 >> 5;
            return sigm_LUT_neg_Q15[ind] - SMULBB(sigm_LUT_slope_Q10[ind], in_Q5 & 0x1F);
        }
        if (in_Q5 >= 6 * 32)
            return 32767;
        const int ind = in_Q5 >> 5;
        return sigm_LUT_pos_Q15[ind] + SMULBB(sigm_LUT_slope_Q10[ind], in_Q5 & 0x1F);
    }

    void VadInit(VadState& vad)
    {
        vad = VadState{};
        for (int b = 0; b < VadBands; ++b)
        {
            vad.NoiseLevelBias[b] = std::max(NoiseLevelsBias / (b + 1), 1);
            vad.NL[b] = 100 * vad.NoiseLevelBias[b];
            vad.inv_NL[b] = INT32_MAX / vad.NL[b];
            vad.NrgRatioSmth_Q8[b] = 100 * 256;
        }
        vad.counter = 15;
    }

    void VadGetSaQ8(VadState& vad, int& sa_Q8, std::int32_t quality_Q15[VadBands], std::int32_t& tilt_Q15,
        const std::int16_t* in, int N)
    {
        ESS_ASSERT(N % 8 == 0 && N <= MaxFrameLength);
        std::int16_t band3[MaxFrameLength / 2], low1[MaxFrameLength / 2];
        std::int16_t band2[MaxFrameLength / 4], low2[MaxFrameLength / 4];
        std::int16_t band1[MaxFrameLength / 8], band0[MaxFrameLength / 8];
        AnaFiltBank1(in, vad.AnaState, low1, band3, N);
        AnaFiltBank1(low1, vad.AnaState1, low2, band2, N / 2);
        AnaFiltBank1(low2, vad.AnaState2, band0, band1, N / 4);

        // The lowest band is differentiated: its DC and rumble are not speech.
        const int n0 = N / 8;
        band0[n0 - 1] = static_cast<std::int16_t>(band0[n0 - 1] >> 1);
        const std::int16_t hpTmp = band0[n0 - 1];
        for (int i = n0 - 1; i > 0; --i)
        {
            band0[i - 1] = static_cast<std::int16_t>(band0[i - 1] >> 1);
            band0[i] = static_cast<std::int16_t>(band0[i] - band0[i - 1]);
        }
        band0[0] = static_cast<std::int16_t>(band0[0] - vad.HPstate);
        vad.HPstate = hpTmp;

        const std::int16_t* bands[VadBands] = {band0, band1, band2, band3};
        const int lens[VadBands] = {N / 8, N / 8, N / 4, N / 2};
        std::int32_t Xnrg[VadBands];
        for (int b = 0; b < VadBands; ++b)
        {
            const int sub = lens[b] >> 2;
            Xnrg[b] = vad.XnrgSubfr[b];
            std::int32_t sumSq = 0;
            for (int s = 0; s < 4; ++s)
            {
                sumSq = 0;
                for (int i = 0; i < sub; ++i)
                {
                    const std::int32_t x = bands[b][s * sub + i] >> 3;
                    sumSq = SMLABB(sumSq, x, x);
                }
                // The last subframe is the look-ahead: half now, whole in the next frame.
                Xnrg[b] = AddPosSat32(Xnrg[b], s < 3 ? sumSq : sumSq >> 1);
            }
            vad.XnrgSubfr[b] = sumSq;
        }

        GetNoiseLevels(vad, Xnrg);

        std::int32_t ratio_Q8[VadBands];
        std::int32_t sumSquared = 0;
        std::int32_t inputTilt = 0;
        for (int b = 0; b < VadBands; ++b)
        {
            const std::int32_t speechNrg = Xnrg[b] - vad.NL[b];
            if (speechNrg > 0)
            {
                if ((Xnrg[b] & 0xFF800000) == 0)
                    ratio_Q8[b] = (Xnrg[b] << 8) / (vad.NL[b] + 1);
                else
                    ratio_Q8[b] = Xnrg[b] / ((vad.NL[b] >> 8) + 1);
                std::int32_t snr_Q7 = Lin2Log(ratio_Q8[b]) - 8 * 128;
                sumSquared = SMLABB(sumSquared, snr_Q7, snr_Q7);
                if (speechNrg < (1 << 20))
                    snr_Q7 = SMULWB(ShlWrap(SQRT_APPROX(speechNrg), 6), snr_Q7);
                inputTilt = SMLAWB(inputTilt, tiltWeights[b], snr_Q7);
            }
            else
                ratio_Q8[b] = 256;
        }
        sumSquared /= VadBands;
        const std::int32_t snr_dB_Q7 = 3 * SQRT_APPROX(sumSquared);
        std::int32_t sa_Q15 = SigmQ15(SMULWB(SnrFactor_Q16, snr_dB_Q7) - 128);
        tilt_Q15 = (SigmQ15(inputTilt) - 16384) << 1;

        std::int32_t speechNrg = 0;
        for (int b = 0; b < VadBands; ++b)
            speechNrg += (b + 1) * ((Xnrg[b] - vad.NL[b]) >> 4);
        if (speechNrg <= 0)
            sa_Q15 >>= 1;
        else if (speechNrg < 32768)
        {
            speechNrg = SQRT_APPROX(speechNrg << 15);
            sa_Q15 = SMULWB(32768 + speechNrg, sa_Q15);
        }
        sa_Q8 = std::min(sa_Q15 >> 7, 255);

        const std::int32_t smooth_Q16 = SMULWB(4096, SMULWB(sa_Q15, sa_Q15));
        for (int b = 0; b < VadBands; ++b)
        {
            vad.NrgRatioSmth_Q8[b] = SMLAWB(vad.NrgRatioSmth_Q8[b], ratio_Q8[b] - vad.NrgRatioSmth_Q8[b], smooth_Q16);
            const std::int32_t snr_Q7 = 3 * (Lin2Log(vad.NrgRatioSmth_Q8[b]) - 8 * 128);
            quality_Q15[b] = SigmQ15((snr_Q7 - 16 * 128) >> 4);
        }
    }
}
