/*
 * Turns one frame of weighted samples into integer pulses while running the decoder's synthesis
 * alongside, so that the quantisation error can be fed back through shaping filters.
 * NoiseShapeQuantize follows a single greedy path, or hands over to the delayed-decision quantiser
 * when several paths or warped shaping are wanted. Both convert the float parameters, then take
 * the subframes in order: rebuild the long-term history where a voiced frame's filter changes,
 * rescale the states to the new gain, quantise sample by sample. NsqState carries the histories
 * between frames, so frames must come in stream order.
 */
#include "Silk/SilkNsq.h"

#include "Silk/SilkFilters.h"
#include "Silk/SilkFixedPoint.h"
#include "Silk/SilkNoiseShape.h"
#include "Silk/SilkTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Silk
{
    namespace
    {
        // Half of this, rounded down, is 1, which centres the three taps on the pitch lag.
        constexpr int HarmShapeFirTaps = 3;

        // The encoder's float parameters in the quantiser's fixed-point formats.
        struct FixedParams
        {
            // One row per subframe with a fixed stride of MaxShapeLpcOrder, whatever the order in
            // use. In Q13 a 16-bit value holds magnitudes up to 4.
            std::int16_t AR2_Q13[NbSubframes * MaxShapeLpcOrder];
            // Two 16-bit Q14 gains in one word: the autoregressive one in the top half, the
            // moving-average one in the bottom half, read back with SMULWT and SMULWB.
            std::int32_t LF_shp_Q14[NbSubframes];
            std::int32_t Tilt_Q14[NbSubframes];
            std::int32_t HarmShapeGain_Q14[NbSubframes];
            std::int32_t Lambda_Q10;
            std::int16_t LTPCoef_Q14[LtpOrder * NbSubframes];
            // Set 1 serves the second half of the frame, and the first half too unless the filter
            // is interpolated.
            std::int16_t PredCoef_Q12[2][MaxLpcOrder];
            std::int32_t LTP_scale_Q14;
            std::int32_t Warping_Q16;
        };

        std::int32_t Round(float v)
        {
            // lrintf follows the current rounding mode, by default nearest with ties to even, so
            // 2.5 gives 2.
            return static_cast<std::int32_t>(std::lrintf(v));
        }

        std::int16_t Round16(float v)
        {
            // The clamp keeps the long within 32 bits before the cast; its bounds lie outside the
            // 16-bit range on purpose, so SAT16 still does the saturating: 50000 becomes 40000,
            // then 32767.
            return SAT16(static_cast<std::int32_t>(std::clamp(std::lrintf(v), -40000L, 40000L)));
        }

        void Convert(FixedParams& p, const EncoderState& s, const EncoderControl& c)
        {
            // Entries past the order in use are zeroed instead of taking over whatever the float
            // arrays hold there.
            for (int i = 0; i < NbSubframes * MaxShapeLpcOrder; ++i)
                p.AR2_Q13[i] = i % MaxShapeLpcOrder < s.shapingLPCOrder ? Round16(c.AR2[i] * 8192.0f) : 0;
            for (int k = 0; k < NbSubframes; ++k)
            {
                const std::int32_t ar = Round16(c.LF_AR_shp[k] * 16384.0f);
                const std::int32_t ma = Round16(c.LF_MA_shp[k] * 16384.0f);
                // The unsigned cast drops the sign extension of the low half. Without it a
                // negative `ma`, such as -1, would set the upper 16 bits to ones and wipe out
                // `ar`.
                p.LF_shp_Q14[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(ar) << 16) |
                    static_cast<std::uint16_t>(ma);
                p.Tilt_Q14[k] = Round16(c.Tilt[k] * 16384.0f);
                p.HarmShapeGain_Q14[k] = Round16(c.HarmShapeGain[k] * 16384.0f);
            }
            p.Lambda_Q10 = Round(c.Lambda * 1024.0f);
            for (int i = 0; i < LtpOrder * NbSubframes; ++i)
                p.LTPCoef_Q14[i] = Round16(c.LTPCoef[i] * 16384.0f);
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < MaxLpcOrder; ++i)
                    p.PredCoef_Q12[j][i] = i < s.predictLPCOrder ? Round16(c.PredCoef[j][i] * 4096.0f) : 0;
            // The scale index is looked up for voiced frames only; unvoiced frames have no
            // long-term prediction to scale.
            p.LTP_scale_Q14 = c.sigtype == SigTypeVoiced ? SKP_Silk_LTPScales_table_Q14[c.LTP_scaleIndex] : 0;
            // The filters multiply by this with SMULWB, which takes a signed 16-bit factor, so the
            // warping must stay below 0.5 (32768).
            p.Warping_Q16 = Round(ShapingWarping(s, c) * 65536.0f);
        }

        // Brings the input and the filter histories into the domain where the quantiser step is 1,
        // by multiplying with the inverse gain. The histories are stored already divided by the
        // previous gain, so a gain change needs just the ratio of the two inverses. Call it once
        // per subframe, after any re-whitening and before quantising.
        void ScaleStates(const EncoderState& s, NsqState& nsq, const std::int16_t* x, std::int32_t* x_sc_Q10,
            std::int32_t* sLTP_Q16, const std::int16_t* sLTP, int k, int lag, std::int32_t gain_Q16,
            std::int32_t ltpScale_Q14, int sigtype)
        {
            // 2^32 divided by a Q16 gain is the inverse in Q16: a gain of 4.0 (262144) gives about
            // 16384, or 0.25. The lower bound of 1 avoids a division by zero, and the cap of 32767
            // lets SMULBB below treat the result as a signed 16-bit number.
            std::int32_t invGain_Q16 = std::min(INVERSE32_varQ(std::max(gain_Q16, 1), 32), 32767);
            if (nsq.rewhite_flag)
            {
                std::int32_t invGain_Q32 = invGain_Q16 << 16;
                // SMULWB shifts right by 16 and the shift left by 2 makes that 14 in total, which
                // matches the Q14 scale: 16384 leaves the gain as it was, apart from lost low
                // bits.
                if (k == 0) // the first subframe after re-whitening carries the error-propagation scaling
                    invGain_Q32 = ShlWrap(SMULWB(invGain_Q32, ltpScale_Q14), 2);
                // The five-tap predictor reaches from lag - 2 to lag + 2 samples back, so the
                // oldest sample needed lies lag + 2 before the write position.
                for (int i = nsq.sLTP_buf_idx - lag - LtpOrder / 2; i < nsq.sLTP_buf_idx; ++i)
                    sLTP_Q16[i] = SMULWB(invGain_Q32, sLTP[i]);
            }
            if (invGain_Q16 != nsq.prev_inv_gain_Q16)
            {
                // New inverse over old in Q16: going from 16384 to 8192 gives 32768, so the states
                // are halved. The previous inverse is the divisor and must not be zero when the
                // first frame arrives.
                const std::int32_t adj_Q16 = DIV32_varQ(invGain_Q16, nsq.prev_inv_gain_Q16, 16);
                for (int i = nsq.sLTP_shp_buf_idx - s.frame_length; i < nsq.sLTP_shp_buf_idx; ++i)
                    nsq.sLTP_shp_Q10[i] = SMULWW(adj_Q16, nsq.sLTP_shp_Q10[i]);
                // A history that was re-whitened just above already has the new gain in it and
                // must not be scaled twice.
                if (sigtype == SigTypeVoiced && !nsq.rewhite_flag)
                    for (int i = nsq.sLTP_buf_idx - lag - LtpOrder / 2; i < nsq.sLTP_buf_idx; ++i)
                        sLTP_Q16[i] = SMULWW(adj_Q16, sLTP_Q16[i]);
                nsq.sLF_AR_shp_Q12 = SMULWW(adj_Q16, nsq.sLF_AR_shp_Q12);
                for (int i = 0; i < NsqLpcBufLength; ++i)
                    nsq.sLPC_Q14[i] = SMULWW(adj_Q16, nsq.sLPC_Q14[i]);
                for (int i = 0; i < MaxShapeLpcOrder; ++i)
                    nsq.sAR2_Q14[i] = SMULWW(adj_Q16, nsq.sAR2_Q14[i]);
            }
            // The product is Q16 and the shift leaves Q10: a sample of 1000 with inverse gain
            // 16384 gives 256000, which is 250.0.
            for (int i = 0; i < s.subfr_length; ++i)
                x_sc_Q10[i] = SMULBB(x[i], invGain_Q16) >> 6;
            nsq.prev_inv_gain_Q16 = invGain_Q16;
        }

        // Greedy quantisation of one subframe. Each sample's prediction and noise feedback are
        // subtracted from the scaled input, the rest is quantised at once, and the reconstructed
        // value goes into the histories that the next sample reads.
        void QuantizeSubframe(const EncoderState& s, NsqState& nsq, int sigtype, const std::int32_t* x_sc_Q10,
            std::int32_t* q, std::int16_t* xq, std::int32_t* sLTP_Q16, const std::int16_t* A_Q12,
            const std::int16_t* B_Q14, const std::int16_t* AR_shp_Q13, int lag, std::int32_t harmPacked_Q14,
            std::int32_t tilt_Q14, std::int32_t LF_shp_Q14, std::int32_t gain_Q16, std::int32_t lambda_Q10,
            std::int32_t offset_Q10)
        {
            const int order = s.predictLPCOrder;
            const int shapeOrder = s.shapingLPCOrder;
            // Points one sample after the lag, so that indices 0, -1 and -2 are the neighbours and
            // the centre of the harmonic shaping filter.
            const std::int32_t* shpLag = &nsq.sLTP_shp_Q10[nsq.sLTP_shp_buf_idx - lag + HarmShapeFirTaps / 2];
            const std::int32_t* predLag = &sLTP_Q16[nsq.sLTP_buf_idx - lag + LtpOrder / 2];
            std::int32_t* psLPC = &nsq.sLPC_Q14[NsqLpcBufLength - 1];

            // Decision borders that charge lambda for a pulse's magnitude, which widens the zone
            // quantised to 0. With lambda 1024 and offset 100 they are -2048, -924 and 1024. A
            // residual of 2000 then becomes 1, since (2000 - 512) / 1024 rounds to 1, where plain
            // rounding would give 2.
            const std::int32_t thr1 = -1536 - (lambda_Q10 >> 1);
            const std::int32_t thr2 = -512 - (lambda_Q10 >> 1) + (SMULBB(offset_Q10, lambda_Q10) >> 10);
            const std::int32_t thr3 = 512 + (lambda_Q10 >> 1);

            for (int i = 0; i < s.subfr_length; ++i)
            {
                nsq.rand_seed = Rand(nsq.rand_seed);
                // The arithmetic shift yields 0 or -1, and (v ^ dither) - dither then leaves v
                // alone or negates it.
                const std::int32_t dither = nsq.rand_seed >> 31;

                // Short-term prediction, summed exactly as the decoder's synthesis does.
                std::int64_t acc = 0;
                // Each product is cut to Q10 before it is added, and the cuts matter: two products
                // of 40000 add up to 0 this way, but to 1 if summed first and shifted afterwards.
                // Any such difference would let encoder and decoder drift apart.
                for (int j = 0; j < order; ++j)
                    acc += (static_cast<std::int64_t>(psLPC[-j]) * A_Q12[j]) >> 16;
                const std::int32_t lpcPred_Q10 = static_cast<std::int32_t>(acc);

                std::int32_t ltpPred_Q14 = 0;
                if (sigtype == SigTypeVoiced)
                {
                    ltpPred_Q14 = SMULWB(predLag[0], B_Q14[0]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-1], B_Q14[1]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-2], B_Q14[2]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-3], B_Q14[3]);
                    ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-4], B_Q14[4]);
                    ++predLag;
                }

                std::int32_t nAR_Q10 = 0;
                for (int j = 0; j < shapeOrder; ++j)
                    nAR_Q10 = SMLAWB(nAR_Q10, psLPC[-j], AR_shp_Q13[j]);
                // Q14 samples times Q13 coefficients leave Q11 after SMULWB, so one more shift
                // reaches Q10. The tilt term is Q12 times Q14 and lands in Q10 directly, which is
                // why it is added after the shift.
                nAR_Q10 >>= 1;
                nAR_Q10 = SMLAWB(nAR_Q10, nsq.sLF_AR_shp_Q12, tilt_Q14);

                // The shaping history is Q10, so the product comes out in Q8 and needs the shift
                // by 2; the other state is Q12 and needs none.
                std::int32_t nLF_Q10 = ShlWrap(SMULWB(nsq.sLTP_shp_Q10[nsq.sLTP_shp_buf_idx - 1], LF_shp_Q14), 2);
                nLF_Q10 = AddWrap(nLF_Q10, SMULWT(nsq.sLF_AR_shp_Q12, LF_shp_Q14));

                std::int32_t nLTP_Q14 = 0;
                if (sigtype == SigTypeVoiced)
                {
                    // The outer taps share one weight, so their samples are added first. Q10 times
                    // Q14 leaves Q8, and the shift by 6 below brings it to the Q14 of the
                    // long-term prediction.
                    nLTP_Q14 = SMULWB(AddWrap(shpLag[0], shpLag[-2]), harmPacked_Q14);
                    nLTP_Q14 = AddWrap(nLTP_Q14, SMULWT(shpLag[-1], harmPacked_Q14));
                    nLTP_Q14 = ShlWrap(nLTP_Q14, 6);
                    ++shpLag;
                }

                // t is the prediction minus the noise feedback. Subtracting it from the input
                // leaves the value to quantise.
                std::int32_t t = SubWrap(ltpPred_Q14, nLTP_Q14) >> 4;
                t = AddWrap(t, lpcPred_Q10);
                t = SubWrap(t, nAR_Q10);
                t = SubWrap(t, nLF_Q10);
                std::int32_t r_Q10 = SubWrap(x_sc_Q10[i], t);
                r_Q10 = SubWrap(r_Q10 ^ dither, dither);
                r_Q10 = SubWrap(r_Q10, offset_Q10);
                // Limits the residual to 64 steps either way, which also bounds the pulse
                // magnitude.
                r_Q10 = std::clamp(r_Q10, -(64 << 10), 64 << 10);

                std::int32_t qv = 0;
                if (r_Q10 < thr2)
                    qv = r_Q10 < thr1 ? RSHIFT_ROUND(r_Q10 + (lambda_Q10 >> 1), 10) : -1;
                else if (r_Q10 > thr3)
                    qv = RSHIFT_ROUND(r_Q10 - (lambda_Q10 >> 1), 10);
                q[i] = qv;

                // Undoes the two steps above in reverse order: the offset goes back on first, then
                // the sign. With offset 100, lambda 1024 and dither -1, a residual of -1500
                // becomes 1400 and pulse 1, then 1124 and finally -1124.
                std::int32_t exc_Q10 = (qv << 10) + offset_Q10;
                exc_Q10 = SubWrap(exc_Q10 ^ dither, dither);
                const std::int32_t lpcExc_Q10 = AddWrap(exc_Q10, RSHIFT_ROUND(ltpPred_Q14, 4));
                const std::int32_t xq_Q10 = AddWrap(lpcExc_Q10, lpcPred_Q10);
                // The gain is applied for the output samples only; the histories below keep the
                // normalised, unsaturated value.
                xq[i] = SAT16(RSHIFT_ROUND(SMULWW(xq_Q10, gain_Q16), 10));

                ++psLPC;
                *psLPC = ShlWrap(xq_Q10, 4);
                // The shaping states hold the output less the feedback already applied: the first
                // less the short-term part, the long-term one less the low-frequency part as well.
                const std::int32_t sLF_Q10 = SubWrap(xq_Q10, nAR_Q10);
                nsq.sLF_AR_shp_Q12 = ShlWrap(sLF_Q10, 2);
                nsq.sLTP_shp_Q10[nsq.sLTP_shp_buf_idx++] = SubWrap(sLF_Q10, nLF_Q10);
                sLTP_Q16[nsq.sLTP_buf_idx++] = ShlWrap(lpcExc_Q10, 6);
                // The pulse enters the seed, so the following signs depend on the pulses before
                // them and can be regenerated from the start seed and the pulses alone.
                nsq.rand_seed = AddWrap(nsq.rand_seed, qv);
            }
            // The newest NsqLpcBufLength outputs become the history of the next subframe; memmove
            // allows for an overlap when the subframe is shorter than that.
            std::memmove(nsq.sLPC_Q14, &nsq.sLPC_Q14[s.subfr_length], sizeof(std::int32_t) * NsqLpcBufLength);
        }

        // Delayed decision: several quantisation paths run side by side, each sample's choice
        // is only final `delay` samples later, when the path with the least rate-distortion
        // so far decides it.
        constexpr int DelDecBuf = DecisionDelay;         // circular history per path
        // Wrapping an index with this mask needs a buffer length that is a power of two.
        constexpr int DelDecMask = DelDecBuf - 1;
        // Makes a path lose the comparisons without removing it. Costs are 64-bit, leaving room
        // for the penalty to be added repeatedly.
        constexpr std::int64_t PathPenalty = INT32_MAX >> 4;

        struct DelDecPath
        {
            // History first, then the subframe being coded: sample i is stored at NsqLpcBufLength
            // + i.
            std::int32_t sLPC_Q14[MaxSubframeLength + NsqLpcBufLength];
            std::int32_t sAR2_Q14[MaxShapeLpcOrder]; // warped shaping filter
            // The seed after each sample. As it depends on the pulses so far, it also serves to
            // tell whether two paths agree on an old sample.
            std::int32_t RandState[DelDecBuf];
            std::int32_t Q_Q10[DelDecBuf];
            std::int32_t Xq_Q10[DelDecBuf];
            std::int32_t Pred_Q16[DelDecBuf];
            std::int32_t Shape_Q10[DelDecBuf];
            // Stored per sample because a sample may be written out during the next subframe, when
            // the current gain is already another one.
            std::int32_t Gain_Q16[DelDecBuf];
            std::int32_t LF_AR_Q12;
            std::int32_t Seed;
            std::int32_t SeedInit;
            std::int64_t RD_Q10;
        };

        // One possible next sample of a path with the states it would lead to, kept apart so that
        // a rejected choice leaves the path untouched.
        struct Candidate
        {
            std::int32_t Q_Q10;
            std::int64_t RD_Q10;
            std::int32_t xq_Q14;
            std::int32_t LF_AR_Q12;
            std::int32_t sLTP_shp_Q10;
            std::int32_t LPC_exc_Q16;
        };

        // Writes the winner's `delay` oldest samples out, ending just before position `pos`.
        void CommitDelayed(NsqState& nsq, const DelDecPath& w, int smplIdx, int delay, int pos, std::int32_t* q,
            std::int16_t* xq, int shpPos)
        {
            // Newer samples sit at lower indices, so time order means counting down: with smplIdx
            // 5 and delay 3 the slots read are 7, 6 and 5. Pred_Q16 is left out because the
            // callers rebuild or drop the long-term prediction history right afterwards.
            int last = smplIdx + delay;
            for (int i = 0; i < delay; ++i)
            {
                last = (last - 1) & DelDecMask;
                q[pos - delay + i] = w.Q_Q10[last] >> 10;
                xq[pos - delay + i] = SAT16(RSHIFT_ROUND(SMULWW(w.Xq_Q10[last], w.Gain_Q16[last]), 10));
                nsq.sLTP_shp_Q10[shpPos - delay + i] = w.Shape_Q10[last];
            }
        }

        // What a path needs from sample i on: its recent LPC history, the delayed-sample
        // histories and its scalars.
        void CopyPath(DelDecPath& dst, const DelDecPath& src, int i)
        {
            // Just the window the filter still reads is copied; older entries are not used again
            // in this subframe or by the move at its end.
            std::memcpy(&dst.sLPC_Q14[i], &src.sLPC_Q14[i], sizeof(std::int32_t) * NsqLpcBufLength);
            std::memcpy(dst.sAR2_Q14, src.sAR2_Q14, sizeof(dst.sAR2_Q14));
            std::memcpy(dst.RandState, src.RandState, sizeof(dst.RandState));
            std::memcpy(dst.Q_Q10, src.Q_Q10, sizeof(dst.Q_Q10));
            std::memcpy(dst.Xq_Q10, src.Xq_Q10, sizeof(dst.Xq_Q10));
            std::memcpy(dst.Pred_Q16, src.Pred_Q16, sizeof(dst.Pred_Q16));
            std::memcpy(dst.Shape_Q10, src.Shape_Q10, sizeof(dst.Shape_Q10));
            std::memcpy(dst.Gain_Q16, src.Gain_Q16, sizeof(dst.Gain_Q16));
            dst.LF_AR_Q12 = src.LF_AR_Q12;
            dst.Seed = src.Seed;
            dst.SeedInit = src.SeedInit;
            dst.RD_Q10 = src.RD_Q10;
        }

        // Short-term prediction and warped shaping of every path, one tap at a time across the
        // paths: their chains are independent, so the pipeline overlaps them instead of waiting
        // out one path's 16-section chain before starting the next.
        template <int N>
        void PathFilters(DelDecPath* paths, int i, const std::int16_t* A_Q12, int order,
            const std::int16_t* AR_shp_Q13, int shapeOrder, std::int32_t warping_Q16, std::int32_t* lpcPred_Q10,
            std::int32_t* nAR_Q10)
        {
            const std::int32_t* ps[N];
            std::int64_t acc[N];
            for (int j = 0; j < N; ++j)
            {
                ps[j] = &paths[j].sLPC_Q14[NsqLpcBufLength - 1 + i];
                acc[j] = 0;
            }
            // Summed exactly as the decoder's synthesis does.
            for (int m = 0; m < order; ++m)
                for (int j = 0; j < N; ++j)
                    acc[j] += (static_cast<std::int64_t>(ps[j][-m]) * A_Q12[m]) >> 16;

            // Short-term shaping over warped delays of the output: a low-pass section turns the
            // newest sample into the first warped delay, all-pass sections give the rest.
            // Warping 0 leaves the plain delays psLPC[-m].
            std::int32_t prevOut[N], prevState[N], nar[N];
            for (int j = 0; j < N; ++j)
            {
                std::int32_t* st = paths[j].sAR2_Q14;
                lpcPred_Q10[j] = static_cast<std::int32_t>(acc[j]);
                // The low-pass section: the new output is the newest sample plus warping times
                // this section's previous output, which st[0] still holds at this point.
                prevOut[j] = AddWrap(ps[j][0], SMULWB(st[0], warping_Q16));
                // The next section needs this section's old output, so it is saved before being
                // overwritten.
                prevState[j] = st[0];
                st[0] = prevOut[j];
                nar[j] = SMULWB(prevOut[j], AR_shp_Q13[0]);
            }
            for (int m = 1; m < shapeOrder; ++m)
                for (int j = 0; j < N; ++j)
                {
                    std::int32_t* st = paths[j].sAR2_Q14;
                    // The all-pass section: its input one sample ago plus warping times (its own
                    // last output minus its present input). With warping 0 the states {a, b, c}
                    // and a new sample x become {x, a, b}.
                    const std::int32_t out = AddWrap(prevState[j], SMULWB(SubWrap(st[m], prevOut[j]), warping_Q16));
                    prevState[j] = st[m];
                    st[m] = out;
                    prevOut[j] = out;
                    nar[j] = SMLAWB(nar[j], out, AR_shp_Q13[m]);
                }
            // The sums are still Q11 here; the caller halves them before adding the tilt.
            for (int j = 0; j < N; ++j)
                nAR_Q10[j] = nar[j];
        }

        int Winner(const DelDecPath* paths, int n)
        {
            // The strict comparison lets the lowest index win a tie.
            int w = 0;
            for (int k = 1; k < n; ++k)
                if (paths[k].RD_Q10 < paths[w].RD_Q10)
                    w = k;
            return w;
        }
    }

    namespace
    {
        // The path count is a template argument so that the per-path loops unroll and the
        // paths' values stay in registers.
        template <int nStates>
        int QuantizeDelDec(const EncoderState& s, NsqState& nsq, const EncoderControl& ctrl, const float* xf,
            std::int32_t* pulses)
        {
            FixedParams p;
            Convert(p, s, ctrl);
            const int fl = s.frame_length;
            const int sfl = s.subfr_length;
            const int order = s.predictLPCOrder;
            const int shapeOrder = s.shapingLPCOrder;

            std::int16_t x[MaxFrameLength];
            for (int i = 0; i < fl; ++i)
                x[i] = Round16(xf[i]);

            // Voiced subframes replace this with their own lag; an unvoiced frame keeps the
            // previous frame's and uses it to limit the delay.
            int lag = nsq.lagPrev;
            const std::int32_t offset_Q10 = SKP_Silk_Quantization_Offsets_Q10[ctrl.sigtype][ctrl.QuantOffsetType];
            const bool interp = ctrl.NLSFInterpCoef_Q2 < 4;

            DelDecPath paths[MaxDelDecStates];
            for (int k = 0; k < nStates; ++k)
            {
                DelDecPath& d = paths[k];
                // Zeroed random states make the paths agree on the slots not yet filled, so no
                // path is penalised before real decisions reach the delay.
                d = DelDecPath{};
                // Up to four paths get different start seeds and so different sign patterns:
                // ctrl.Seed 2 gives 2, 3, 0, 1.
                d.Seed = (k + ctrl.Seed) & 3;
                d.SeedInit = d.Seed;
                d.RD_Q10 = 0;
                d.LF_AR_Q12 = nsq.sLF_AR_shp_Q12;
                // smplIdx starts at 0 and the low-frequency shaping reads that slot first, so it
                // must hold the last shaping value of the previous frame.
                d.Shape_Q10[0] = nsq.sLTP_shp_Q10[fl - 1];
                std::memcpy(d.sLPC_Q14, nsq.sLPC_Q14, sizeof(std::int32_t) * NsqLpcBufLength);
                std::memcpy(d.sAR2_Q14, nsq.sAR2_Q14, sizeof(d.sAR2_Q14));
            }

            // The delay stays below the pitch lag, so every long-term read sees final samples.
            int delay = std::min(DecisionDelay, sfl);
            if (ctrl.sigtype == SigTypeVoiced)
            {
                // The newest sample the predictor reads is lag - 2 back and the newest final one
                // is delay + 1 back, so the delay may be at most lag - 3: 29 for a lag of 32. One
                // delay serves the whole frame, hence the minimum over its subframes.
                for (int k = 0; k < NbSubframes; ++k)
                    delay = std::min(delay, ctrl.pitchL[k] - LtpOrder / 2 - 1);
            }
            else if (lag > 0)
                delay = std::min(delay, lag - LtpOrder / 2 - 1);
            // With a delay of 0 the slot being decided would be the one not written yet.
            delay = std::max(delay, 1);

            // The first half of the buffers holds the previous frame, so a lag can reach back past
            // the frame start; new values go in from fl on.
            nsq.sLTP_shp_buf_idx = fl;
            nsq.sLTP_buf_idx = fl;
            std::int32_t sLTP_Q16[2 * MaxFrameLength] = {};
            std::int16_t sLTP[2 * MaxFrameLength] = {};
            std::int32_t x_sc_Q10[MaxSubframeLength];
            std::int16_t* pxq = &nsq.xq[fl];
            // Counts down as samples arrive, so the sample taken n steps ago is n slots further
            // up.
            int smplIdx = 0;
            int subfrCount = 0; // subframes since the last flush of delayed samples

            for (int k = 0; k < NbSubframes; ++k)
            {
                // With interpolation the subframes use sets 0, 0, 1, 1, otherwise set 1
                // throughout.
                const std::int16_t* A_Q12 = p.PredCoef_Q12[(k >> 1) | (interp ? 0 : 1)];
                const std::int16_t* B_Q14 = &p.LTPCoef_Q14[k * LtpOrder];
                const std::int16_t* AR_shp_Q13 = &p.AR2_Q13[k * MaxShapeLpcOrder];
                // Weights of a quarter, a half and a quarter of the gain: 8192 packs 2048 below
                // and 4096 above. The gain must not be negative, since the OR would let its sign
                // bits spill into the upper half.
                const std::int32_t harmPacked = (p.HarmShapeGain_Q14[k] >> 2) | ((p.HarmShapeGain_Q14[k] >> 1) << 16);
                const std::int32_t gain_Q16 = ctrl.Gains_Q16[k];
                const std::int32_t lambda_Q10 = p.Lambda_Q10;
                const std::int32_t warping_Q16 = p.Warping_Q16;

                nsq.rewhite_flag = 0;
                if (ctrl.sigtype == SigTypeVoiced)
                {
                    lag = ctrl.pitchL[k];
                    // True where the prediction filter changes: the mask is 1 with interpolation,
                    // giving subframes 0 and 2, and 3 without, giving subframe 0.
                    if ((k & (3 - (interp ? 2 : 0))) == 0)
                    {
                        if (k == 2)
                        {
                            // The rebuilt long-term state needs final samples: settle on one path.
                            const int w = Winner(paths, nStates);
                            // The other paths stay in the running but now cost so much more that
                            // the settled path prevails.
                            for (int j = 0; j < nStates; ++j)
                                if (j != w)
                                    paths[j].RD_Q10 += PathPenalty;
                            CommitDelayed(nsq, paths[w], smplIdx, delay, k * sfl, pulses, pxq, nsq.sLTP_shp_buf_idx);
                            // The waiting samples have just been written, so the next subframe
                            // must not write them a second time.
                            subfrCount = 0;
                        }
                        // Starts `order` samples earlier than needed, because the filter begins
                        // with an empty state and its first outputs are wrong. With fl 480, lag
                        // 100 and order 16 it starts at 362, and the samples used later begin at
                        // 378.
                        const int startIdx = std::clamp(fl - lag - order - LtpOrder / 2, 0, fl - order);
                        std::int32_t filtState[MaxLpcOrder] = {};
                        MaPrediction(&nsq.xq[startIdx + k * sfl], A_Q12, filtState, sLTP + startIdx, fl - startIdx, order);
                        nsq.rewhite_flag = 1;
                        nsq.sLTP_buf_idx = fl;
                    }
                }

                // Gain change: the paths' own histories follow the common states.
                const std::int32_t prevInv = nsq.prev_inv_gain_Q16;
                ScaleStates(s, nsq, x + k * sfl, x_sc_Q10, sLTP_Q16, sLTP, k, lag, gain_Q16, p.LTP_scale_Q14, ctrl.sigtype);
                if (nsq.prev_inv_gain_Q16 != prevInv)
                {
                    const std::int32_t adj_Q16 = DIV32_varQ(nsq.prev_inv_gain_Q16, prevInv, 16);
                    for (int j = 0; j < nStates; ++j)
                    {
                        DelDecPath& d = paths[j];
                        d.LF_AR_Q12 = SMULWW(adj_Q16, d.LF_AR_Q12);
                        for (int i = 0; i < NsqLpcBufLength; ++i)
                            d.sLPC_Q14[i] = SMULWW(adj_Q16, d.sLPC_Q14[i]);
                        for (int i = 0; i < MaxShapeLpcOrder; ++i)
                            d.sAR2_Q14[i] = SMULWW(adj_Q16, d.sAR2_Q14[i]);
                        // Pulses are independent of the gain, and Xq_Q10 is paired with the gain
                        // stored beside it, so neither is rescaled.
                        for (int i = 0; i < DelDecBuf; ++i)
                        {
                            d.Pred_Q16[i] = SMULWW(adj_Q16, d.Pred_Q16[i]);
                            d.Shape_Q10[i] = SMULWW(adj_Q16, d.Shape_Q10[i]);
                        }
                    }
                }

                const std::int32_t* shpLag = &nsq.sLTP_shp_Q10[nsq.sLTP_shp_buf_idx - lag + HarmShapeFirTaps / 2];
                const std::int32_t* predLag = &sLTP_Q16[nsq.sLTP_buf_idx - lag + LtpOrder / 2];
                std::int32_t* q = pulses + k * sfl;
                std::int16_t* xq = pxq + k * sfl;

                for (int i = 0; i < sfl; ++i)
                {
                    // Computed once for all paths: the delay guarantees that the long-term
                    // histories contain decided samples only, which the paths share.
                    std::int32_t ltpPred_Q14 = 0, nLTP_Q14 = 0;
                    if (ctrl.sigtype == SigTypeVoiced)
                    {
                        ltpPred_Q14 = SMULWB(predLag[0], B_Q14[0]);
                        for (int j = 1; j < LtpOrder; ++j)
                            ltpPred_Q14 = SMLAWB(ltpPred_Q14, predLag[-j], B_Q14[j]);
                        ++predLag;
                        nLTP_Q14 = SMULWB(AddWrap(shpLag[0], shpLag[-2]), harmPacked);
                        nLTP_Q14 = AddWrap(nLTP_Q14, SMULWT(shpLag[-1], harmPacked));
                        nLTP_Q14 = ShlWrap(nLTP_Q14, 6);
                        ++shpLag;
                    }

                    std::int32_t lpcPreds[nStates], nARs[nStates];
                    PathFilters<nStates>(paths, i, A_Q12, order, AR_shp_Q13, shapeOrder, warping_Q16, lpcPreds, nARs);

                    Candidate cand[MaxDelDecStates][2];
                    for (int j = 0; j < nStates; ++j)
                    {
                        DelDecPath& d = paths[j];
                        d.Seed = Rand(d.Seed);
                        const std::int32_t dither = d.Seed >> 31;
                        const std::int32_t lpcPred_Q10 = lpcPreds[j];
                        const std::int32_t nAR_Q10 = SMLAWB(nARs[j] >> 1, d.LF_AR_Q12, p.Tilt_Q14[k]);

                        std::int32_t nLF_Q10 = ShlWrap(SMULWB(d.Shape_Q10[smplIdx], p.LF_shp_Q14[k]), 2);
                        nLF_Q10 = AddWrap(nLF_Q10, SMULWT(d.LF_AR_Q12, p.LF_shp_Q14[k]));

                        std::int32_t t = SubWrap(ltpPred_Q14, nLTP_Q14) >> 4;
                        t = AddWrap(t, lpcPred_Q10);
                        t = SubWrap(t, nAR_Q10);
                        t = SubWrap(t, nLF_Q10);
                        std::int32_t r = SubWrap(x_sc_Q10[i], t);
                        r = SubWrap(r ^ dither, dither);
                        r = SubWrap(r, offset_Q10);
                        r = std::clamp(r, -(64 << 10), 64 << 10);

                        // Two neighbouring levels and their rate-distortion.
                        std::int32_t q1, q2, rd1, rd2;
                        // The level nearest to r and its neighbour towards zero are compared by
                        // squared error plus lambda times magnitude. The second cost follows from
                        // the first without another square. For r 2000, lambda 1024 and offset
                        // 100, q1 is 2048 with error -48 and cost 2150; level 1024 costs 2150 +
                        // 1024 - 1024 - 96 = 2054 and wins.
                        if (r < -1536)
                        {
                            q1 = ((r & ~511) + 512) & ~1023;
                            const std::int32_t e = r - q1;
                            rd1 = (e * e - lambda_Q10 * (q1 + offset_Q10)) >> 10;
                            q2 = q1 + 1024;
                            rd2 = rd1 + 1024 - lambda_Q10 - 2 * e;
                        }
                        else if (r > 512)
                        {
                            q1 = ((r & ~511) + 512) & ~1023;
                            const std::int32_t e = r - q1;
                            rd1 = (e * e + lambda_Q10 * (q1 + offset_Q10)) >> 10;
                            q2 = q1 - 1024;
                            rd2 = rd1 + 1024 - lambda_Q10 + 2 * e;
                        }
                        else
                        {
                            q2 = 0;
                            rd2 = (r * r + offset_Q10 * lambda_Q10) >> 10;
                            q1 = -1024;
                            // The offset adds to the magnitude of level 0 but reduces that of
                            // level -1, so its cost is taken off twice, hence the shift by 9
                            // instead of 10. For r -500, lambda 1024 and offset 100 the costs are
                            // 344 for level 0 and 1192 for level -1.
                            rd1 = rd2 + 1024 + lambda_Q10 + 2 * r - ((offset_Q10 * lambda_Q10) >> 9);
                        }
                        // The cheaper level goes first; the replacement step below relies on that
                        // order.
                        const std::int32_t qs[2] = {rd1 <= rd2 ? q1 : q2, rd1 <= rd2 ? q2 : q1};
                        const std::int32_t rds[2] = {std::min(rd1, rd2), std::max(rd1, rd2)};
                        for (int c = 0; c < 2; ++c)
                        {
                            Candidate& cd = cand[j][c];
                            std::int32_t exc_Q10 = qs[c] + offset_Q10;
                            exc_Q10 = SubWrap(exc_Q10 ^ dither, dither);
                            const std::int32_t lpcExc_Q10 = AddWrap(exc_Q10, RSHIFT_ROUND(ltpPred_Q14, 4));
                            const std::int32_t xq_Q10 = AddWrap(lpcExc_Q10, lpcPred_Q10);
                            const std::int32_t sLF_Q10 = SubWrap(xq_Q10, nAR_Q10);
                            cd.Q_Q10 = qs[c];
                            cd.RD_Q10 = d.RD_Q10 + rds[c];
                            cd.xq_Q14 = ShlWrap(xq_Q10, 4);
                            cd.LF_AR_Q12 = ShlWrap(sLF_Q10, 2);
                            cd.sLTP_shp_Q10 = SubWrap(sLF_Q10, nLF_Q10);
                            cd.LPC_exc_Q16 = ShlWrap(lpcExc_Q10, 6);
                        }
                    }

                    smplIdx = (smplIdx - 1) & DelDecMask;
                    // The slot written `delay` samples ago, whose content becomes final in this
                    // step.
                    const int lastIdx = (smplIdx + delay) & DelDecMask;

                    int w = 0;
                    for (int j = 1; j < nStates; ++j)
                        if (cand[j][0].RD_Q10 < cand[w][0].RD_Q10)
                            w = j;
                    // Paths that disagree with the winner about the sample being decided lose.
                    const std::int32_t winnerRand = paths[w].RandState[lastIdx];
                    for (int j = 0; j < nStates; ++j)
                        if (paths[j].RandState[lastIdx] != winnerRand)
                        {
                            // Both choices are penalised, so the path cannot come back through its
                            // second one either.
                            cand[j][0].RD_Q10 += PathPenalty;
                            cand[j][1].RD_Q10 += PathPenalty;
                        }

                    // The worst first choice gives way to the best second choice.
                    int worst = 0, best2 = 0;
                    for (int j = 1; j < nStates; ++j)
                    {
                        if (cand[j][0].RD_Q10 > cand[worst][0].RD_Q10)
                            worst = j;
                        if (cand[j][1].RD_Q10 < cand[best2][1].RD_Q10)
                            best2 = j;
                    }
                    // A path never replaces itself, as its second choice costs at least as much as
                    // its first. For the same reason the winner is never overwritten, and w stays
                    // valid below.
                    if (cand[best2][1].RD_Q10 < cand[worst][0].RD_Q10)
                    {
                        CopyPath(paths[worst], paths[best2], i);
                        cand[worst][0] = cand[best2][1];
                    }

                    // Right after a flush there is nothing to write until `delay` samples have
                    // been taken. Later i - delay may be negative and then points into the
                    // previous subframe's output: i 3 with delay 29 lands 26 samples before this
                    // subframe.
                    if (subfrCount > 0 || i >= delay)
                    {
                        const DelDecPath& wp = paths[w];
                        q[i - delay] = wp.Q_Q10[lastIdx] >> 10;
                        xq[i - delay] = SAT16(RSHIFT_ROUND(SMULWW(wp.Xq_Q10[lastIdx], wp.Gain_Q16[lastIdx]), 10));
                        nsq.sLTP_shp_Q10[nsq.sLTP_shp_buf_idx - delay] = wp.Shape_Q10[lastIdx];
                        sLTP_Q16[nsq.sLTP_buf_idx - delay] = wp.Pred_Q16[lastIdx];
                    }
                    // The indices follow the sample being coded, not the one written out, so they
                    // advance even when nothing was written.
                    ++nsq.sLTP_shp_buf_idx;
                    ++nsq.sLTP_buf_idx;

                    for (int j = 0; j < nStates; ++j)
                    {
                        DelDecPath& d = paths[j];
                        const Candidate& cd = cand[j][0];
                        d.sLPC_Q14[NsqLpcBufLength + i] = cd.xq_Q14;
                        d.LF_AR_Q12 = cd.LF_AR_Q12;
                        d.Xq_Q10[smplIdx] = cd.xq_Q14 >> 4;
                        d.Q_Q10[smplIdx] = cd.Q_Q10;
                        d.Pred_Q16[smplIdx] = cd.LPC_exc_Q16;
                        d.Shape_Q10[smplIdx] = cd.sLTP_shp_Q10;
                        // The seed is stored after the pulse has gone in, so that it reflects this
                        // sample's decision as well.
                        d.Seed = AddWrap(d.Seed, cd.Q_Q10 >> 10);
                        d.RandState[smplIdx] = d.Seed;
                        d.RD_Q10 = cd.RD_Q10;
                        d.Gain_Q16[smplIdx] = gain_Q16;
                    }
                }
                for (int j = 0; j < nStates; ++j)
                    std::memmove(paths[j].sLPC_Q14, &paths[j].sLPC_Q14[sfl], sizeof(std::int32_t) * NsqLpcBufLength);
                ++subfrCount;
            }

            // The last `delay` samples are still undecided at the frame end; the cheapest path
            // settles them, and its filter states carry on into the next frame.
            const int w = Winner(paths, nStates);
            CommitDelayed(nsq, paths[w], smplIdx, delay, fl, pulses, pxq, nsq.sLTP_shp_buf_idx);
            std::memcpy(nsq.sLPC_Q14, paths[w].sLPC_Q14, sizeof(std::int32_t) * NsqLpcBufLength);
            std::memcpy(nsq.sAR2_Q14, paths[w].sAR2_Q14, sizeof(nsq.sAR2_Q14));
            nsq.sLF_AR_shp_Q12 = paths[w].LF_AR_Q12;

            nsq.lagPrev = ctrl.pitchL[NbSubframes - 1];
            std::memmove(nsq.xq, &nsq.xq[fl], sizeof(std::int16_t) * fl);
            std::memmove(nsq.sLTP_shp_Q10, &nsq.sLTP_shp_Q10[fl], sizeof(std::int32_t) * fl);
            // The signs of the pulses can be reproduced only from the winning path's start seed,
            // which may differ from ctrl.Seed, so the caller must use this value.
            return paths[w].SeedInit;
        }
    }

    int NoiseShapeQuantizeDelDec(const EncoderState& s, NsqState& nsq, const EncoderControl& ctrl, const float* xf,
        std::int32_t* pulses)
    {
        // A count of 0 or 1 gives a single path, which is how warped shaping runs without extra
        // paths.
        switch (std::clamp(s.nStatesDelayedDecision, 1, MaxDelDecStates))
        {
        case 1:
            return QuantizeDelDec<1>(s, nsq, ctrl, xf, pulses);
        case 2:
            return QuantizeDelDec<2>(s, nsq, ctrl, xf, pulses);
        case 3:
            return QuantizeDelDec<3>(s, nsq, ctrl, xf, pulses);
        default:
            return QuantizeDelDec<4>(s, nsq, ctrl, xf, pulses);
        }
    }


    // Quantises frame_length samples of xf into as many pulses and returns the start seed that
    // belongs to them. The frame must fit in MaxFrameLength, and nsq must be the state left by the
    // preceding frame.
    int NoiseShapeQuantize(const EncoderState& s, NsqState& nsq, const EncoderControl& ctrl, const float* xf,
        std::int32_t* pulses)
    {
        // Warped shaping is built into the delayed-decision quantiser only.
        if (s.nStatesDelayedDecision > 1 || s.warping_Q16 > 0)
            return NoiseShapeQuantizeDelDec(s, nsq, ctrl, xf, pulses);
        FixedParams p;
        Convert(p, s, ctrl);
        const int fl = s.frame_length;
        const int sfl = s.subfr_length;

        std::int16_t x[MaxFrameLength];
        for (int i = 0; i < fl; ++i)
            x[i] = Round16(xf[i]);

        nsq.rand_seed = ctrl.Seed;
        int lag = nsq.lagPrev;
        const std::int32_t offset_Q10 = SKP_Silk_Quantization_Offsets_Q10[ctrl.sigtype][ctrl.QuantOffsetType];
        const bool interp = ctrl.NLSFInterpCoef_Q2 < 4;
        nsq.sLTP_shp_buf_idx = fl;
        nsq.sLTP_buf_idx = fl;

        // Local to the frame and empty at first; a voiced frame fills it in subframe 0, where the
        // re-whitening condition holds with or without interpolation.
        std::int32_t sLTP_Q16[2 * MaxFrameLength] = {};
        std::int16_t sLTP[2 * MaxFrameLength] = {};
        std::int32_t x_sc_Q10[MaxSubframeLength];
        std::int16_t* pxq = &nsq.xq[fl];

        for (int k = 0; k < NbSubframes; ++k)
        {
            const std::int16_t* A_Q12 = p.PredCoef_Q12[(k >> 1) | (interp ? 0 : 1)];
            const std::int16_t* B_Q14 = &p.LTPCoef_Q14[k * LtpOrder];
            const std::int16_t* AR_shp_Q13 = &p.AR2_Q13[k * MaxShapeLpcOrder];
            const std::int32_t harmPacked = (p.HarmShapeGain_Q14[k] >> 2) | ((p.HarmShapeGain_Q14[k] >> 1) << 16);

            nsq.rewhite_flag = 0;
            if (ctrl.sigtype == SigTypeVoiced)
            {
                lag = ctrl.pitchL[k];
                if ((k & (3 - (interp ? 2 : 0))) == 0)
                {
                    // Rebuild the long-term state from the output with this subframe's filter,
                    // as the decoder does.
                    const int startIdx = std::clamp(fl - lag - s.predictLPCOrder - LtpOrder / 2, 0,
                        fl - s.predictLPCOrder);
                    std::int32_t filtState[MaxLpcOrder] = {};
                    // The input window moves on by k * sfl, so it ends at the last sample before
                    // this subframe, and the subframes already quantised are part of the rebuilt
                    // history.
                    MaPrediction(&nsq.xq[startIdx + k * sfl], A_Q12, filtState, sLTP + startIdx, fl - startIdx,
                        s.predictLPCOrder);
                    nsq.rewhite_flag = 1;
                    nsq.sLTP_buf_idx = fl;
                }
            }

            // Must follow the re-whitening, whose flag and sLTP it uses, and come before the
            // quantiser, which reads the scaled input and states.
            ScaleStates(s, nsq, x + k * sfl, x_sc_Q10, sLTP_Q16, sLTP, k, lag, ctrl.Gains_Q16[k], p.LTP_scale_Q14,
                ctrl.sigtype);
            QuantizeSubframe(s, nsq, ctrl.sigtype, x_sc_Q10, pulses + k * sfl, pxq + k * sfl, sLTP_Q16, A_Q12, B_Q14,
                AR_shp_Q13, lag, harmPacked, p.Tilt_Q14[k], p.LF_shp_Q14[k], ctrl.Gains_Q16[k], p.Lambda_Q10,
                offset_Q10);
        }
        nsq.lagPrev = ctrl.pitchL[NbSubframes - 1];
        // The finished frame becomes the first half of the buffer, where the next frame looks for
        // its past.
        std::memmove(nsq.xq, &nsq.xq[fl], sizeof(std::int16_t) * fl);
        std::memmove(nsq.sLTP_shp_Q10, &nsq.sLTP_shp_Q10[fl], sizeof(std::int32_t) * fl);
        // With a single path the start seed is never changed.
        return ctrl.Seed;
    }
}
