/*
 * Turns a frame's NLSF vector into codebook indices and two sets of LPC coefficients. ProcessNlsfs
 * drives the work: it sets the rate and fluctuation weights from the signal, computes the error
 * weights, runs the survivor search of NlsfMsvqEncode and converts the decoded vector, not the
 * input, to LPC. The search measures distances on a transposed copy of the float codebooks, built
 * on first use and shared by later calls. The quantised vector left in s.sPred is the next frame's
 * interpolation start and fluctuation reference, so frames have to be processed in order.
 */
#include "Silk/SilkNlsfEncode.h"

#include "Silk/SilkNlsf.h"

#include "ESS/Assert.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Silk
{
    namespace
    {
        // Sizes the path arrays on the stack, so it is a hard upper bound on the survivors
        // argument, which NlsfMsvqEncode asserts.
        constexpr int MaxSurvivors = 16;
        constexpr int MaxStageVectors = 128;
        // Caps a single inverse gap at 10000 and so a weight at 20000; it also keeps equal or
        // out-of-order neighbours from causing a division by zero or a negative weight.
        constexpr float MinGap = 1e-4f;

        // One partial choice of stage vectors. The residual is the target minus the vectors chosen
        // so far, rate is the sum of their rates, and after s stages just the first s indices hold
        // values.
        struct Path
        {
            float residual[MaxLpcOrder];
            float rate;
            int indices[NlsfMaxStages];
        };
    }

    namespace
    {
        // Weighted squared distance of the residual to each codebook vector, each summed in
        // element order. Four vectors at a time: their sums are independent chains, so they
        // overlap instead of each waiting on its own additions.
        void WeightedDistances(float* dist, const float* r, const float* w, const float* cb, int nVectors, int order)
        {
            // v carries over into the tail loop: with 10 vectors the groups of four cover 0 to 7
            // and the tail handles 8 and 9.
            int v = 0;
            for (; v + 4 <= nVectors; v += 4)
            {
                const float* c0 = &cb[v * order];
                const float* c1 = c0 + order;
                const float* c2 = c1 + order;
                const float* c3 = c2 + order;
                float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f;
                for (int i = 0; i < order; ++i)
                {
                    const float e0 = r[i] - c0[i], e1 = r[i] - c1[i], e2 = r[i] - c2[i], e3 = r[i] - c3[i];
                    d0 += w[i] * e0 * e0;
                    d1 += w[i] * e1 * e1;
                    d2 += w[i] * e2 * e2;
                    d3 += w[i] * e3 * e3;
                }
                dist[v] = d0;
                dist[v + 1] = d1;
                dist[v + 2] = d2;
                dist[v + 3] = d3;
            }
            for (; v < nVectors; ++v)
            {
                const float* c = &cb[v * order];
                float d = 0.0f;
                for (int i = 0; i < order; ++i)
                {
                    const float e = r[i] - c[i];
                    d += w[i] * e * e;
                }
                dist[v] = d;
            }
        }
    }

    namespace
    {
        // The search's codebooks element-major: element i of every vector of a stage together,
        // padded to a whole group of four vectors. The distance loop then runs over vectors,
        // which the compiler puts in vector lanes; each distance still sums in element order.
        class TransposedCodebooks
        {
        public:
            // Element i of vector v lies at data[i * stride + v]. The pointer leads into the
            // owning object's m_pool, so a copied TransposedCodebooks would still refer to the
            // first one's memory.
            struct Stage
            {
                const float* data;
                int stride;
            };

            TransposedCodebooks()
            {
                Add(SKP_Silk_NLSF_CB0_10_FLP, 10);
                Add(SKP_Silk_NLSF_CB1_10_FLP, 10);
                Add(SKP_Silk_NLSF_CB0_16_FLP, 16);
                Add(SKP_Silk_NLSF_CB1_16_FLP, 16);
            }

            // Null for a codebook that is not one of the four (searched as it is).
            const Stage* Find(const NlsfCodebookFlp& cbf, int order) const
            {
                // The match is by address, not content, so a copy of one of the tables is not
                // recognised and the caller falls back to WeightedDistances.
                for (int k = 0; k < Count; ++k)
                    if (m_cb[k] == &cbf && m_order[k] == order)
                        return m_stages[k];
                return nullptr;
            }

        private:
            static constexpr int Count = 4;

            void Add(const NlsfCodebookFlp& cbf, int order)
            {
                ESS_ASSERT(m_n < Count && cbf.nStages <= NlsfMaxStages);
                for (int s = 0; s < cbf.nStages; ++s)
                {
                    const NlsfStageFlp& st = cbf.CBStages[s];
                    // Rounds up to a multiple of four, so 10 vectors take a stride of 12 and 16
                    // stay at 16. The padding columns keep the zeros of m_pool's initialiser.
                    const int stride = (st.nVectors + 3) & ~3;
                    ESS_ASSERT(m_used + stride * order <= PoolSize);
                    float* d = &m_pool[m_used];
                    m_used += stride * order;
                    for (int v = 0; v < st.nVectors; ++v)
                        for (int i = 0; i < order; ++i)
                            d[i * stride + v] = st.CB_NLSF[v * order + i];
                    m_stages[m_n][s] = {d, stride};
                }
                m_cb[m_n] = &cbf;
                m_order[m_n] = order;
                ++m_n;
            }

            // Room for the four codebooks: their vector counts times their orders.
            static constexpr int PoolSize = (120 + 72) * 10 + (216 + 104) * 16;
            // 7040 floats in all. Padding is taken from the same pool, which is why Add checks the
            // rounded stride, not the vector count, against PoolSize.
            float m_pool[PoolSize] = {};
            int m_used = 0;
            Stage m_stages[Count][NlsfMaxStages] = {};
            const NlsfCodebookFlp* m_cb[Count] = {};
            int m_order[Count] = {};
            int m_n = 0;
        };

        // Writes stride distances, padding included, so dist needs room for the rounded count.
        // MaxStageVectors is itself a multiple of four, so a stage that passes the search's
        // assertion still fits after rounding. The search reads just the first nVectors.
        void WeightedDistancesT(float* dist, const float* r, const float* w, const TransposedCodebooks::Stage& st,
            int order)
        {
            std::fill(dist, dist + st.stride, 0.0f);
            for (int i = 0; i < order; ++i)
            {
                const float ri = r[i];
                const float wi = w[i];
                const float* c = &st.data[i * st.stride];
                for (int v = 0; v < st.stride; ++v)
                {
                    const float e = ri - c[v];
                    dist[v] += wi * e * e;
                }
            }
        }
    }

    // Any order other than 10 gets the order 16 tables, and any type other than voiced gets the
    // CB1 ones.
    const NlsfCodebook& NlsfCodebookFor(int order, int sigtype)
    {
        if (order == 10)
            return sigtype == SigTypeVoiced ? SKP_Silk_NLSF_CB0_10 : SKP_Silk_NLSF_CB1_10;
        return sigtype == SigTypeVoiced ? SKP_Silk_NLSF_CB0_16 : SKP_Silk_NLSF_CB1_16;
    }

    // Has to choose in step with NlsfCodebookFor: indices found in the float tables are decoded
    // with the integer ones.
    const NlsfCodebookFlp& NlsfCodebookFlpFor(int order, int sigtype)
    {
        if (order == 10)
            return sigtype == SigTypeVoiced ? SKP_Silk_NLSF_CB0_10_FLP : SKP_Silk_NLSF_CB1_10_FLP;
        return sigtype == SigTypeVoiced ? SKP_Silk_NLSF_CB0_16_FLP : SKP_Silk_NLSF_CB1_16_FLP;
    }

    // Each gap serves two neighbours, so the upper gap of one element is reused as the lower gap
    // of the next. For x = {0.25, 0.5} the gaps are 0.25, 0.25 and 0.5, giving weights 4 + 4 = 8
    // and 4 + 2 = 6.
    void NlsfWeightsLaroia(float* w, const float* x, int order)
    {
        float lo = std::max(x[0], MinGap);
        for (int i = 0; i < order; ++i)
        {
            const float upper = i + 1 < order ? x[i + 1] - x[i] : 1.0f - x[i];
            const float hi = std::max(upper, MinGap);
            w[i] = 1.0f / lo + 1.0f / hi;
            lo = hi;
        }
    }

    // Extends every kept path by every vector of the stage and keeps the cheapest results. The
    // residual already contains all earlier choices, so the distance is measured afresh at each
    // stage and just the rate accumulates. With 16 survivors, paths costing more than 2.6 times
    // the best are dropped until 8 remain.
    void NlsfMsvqEncode(int* indices, std::int32_t* nlsfQ_Q15, const NlsfCodebook& cb, const NlsfCodebookFlp& cbf,
        const float* target, const float* w, float mu, float fluctuationWeight, const std::int32_t* prevNlsf_Q15,
        int survivors, int order)
    {
        ESS_ASSERT(survivors >= 1 && survivors <= MaxSurvivors && cb.nStages <= NlsfMaxStages);
        Path paths[MaxSurvivors], next[MaxSurvivors];
        float rd[MaxSurvivors];
        // Built once, on the first call, and read-only from then on.
        static const TransposedCodebooks transposed;
        const TransposedCodebooks::Stage* stagesT = transposed.Find(cbf, order);
        int nPaths = 1;
        std::memcpy(paths[0].residual, target, sizeof(float) * order);
        paths[0].rate = 0.0f;

        for (int s = 0; s < cbf.nStages; ++s)
        {
            const NlsfStageFlp& st = cbf.CBStages[s];
            ESS_ASSERT(st.nVectors <= MaxStageVectors);
            // The first stage has a single path, so a stage of 8 vectors can yield no more than 8
            // candidates even when 16 survivors are allowed.
            const int keep = std::min(survivors, nPaths * st.nVectors);
            int nKept = 0;
            int from[MaxSurvivors], vec[MaxSurvivors];
            for (int p = 0; p < nPaths; ++p)
            {
                float dist[MaxStageVectors];
                if (stagesT)
                    WeightedDistancesT(dist, paths[p].residual, w, stagesT[s], order);
                else
                    WeightedDistances(dist, paths[p].residual, w, st.CB_NLSF, st.nVectors, order);
                float vals[MaxStageVectors];
                for (int v = 0; v < st.nVectors; ++v)
                    vals[v] = dist[v] + mu * (paths[p].rate + st.Rates[v]);
                for (int v = 0; v < st.nVectors; ++v)
                {
                    // rd[keep - 1] is read only once the list is full, because earlier it may not
                    // have been written. On a tie the earlier candidate stays.
                    const float val = vals[v];
                    if (nKept == keep && val >= rd[keep - 1])
                        continue;
                    // Partial insertion sort of the best `keep` values.
                    int j = nKept < keep ? nKept++ : keep - 1;
                    // With keep = 3 and costs 1, 4, 6, a new cost of 3 starts in the last slot,
                    // displacing the 6, moves the 4 up and gives 1, 3, 4. All three arrays shift
                    // together so that they keep describing the same candidate.
                    while (j > 0 && rd[j - 1] > val)
                    {
                        rd[j] = rd[j - 1];
                        from[j] = from[j - 1];
                        vec[j] = vec[j - 1];
                        --j;
                    }
                    rd[j] = val;
                    from[j] = p;
                    vec[j] = v;
                }
            }
            // Paths far behind the best are not worth following.
            while (nKept > survivors / 2 && nKept > 1 && rd[nKept - 1] > (1.0f + 0.1f * survivors) * rd[0])
                --nKept;
            // Several survivors may extend the same parent, so the new paths are built in a second
            // array; writing in place could destroy a parent that is still needed.
            for (int k = 0; k < nKept; ++k)
            {
                const Path& src = paths[from[k]];
                Path& dst = next[k];
                const float* c = &st.CB_NLSF[vec[k] * order];
                for (int i = 0; i < order; ++i)
                    dst.residual[i] = src.residual[i] - c[i];
                dst.rate = src.rate + st.Rates[vec[k]];
                std::memcpy(dst.indices, src.indices, sizeof(int) * s);
                dst.indices[s] = vec[k];
            }
            nPaths = nKept;
            std::memcpy(paths, next, sizeof(Path) * nPaths);
        }

        // rd is sorted and still lines up with paths after the last stage, so path 0 is the
        // cheapest and stands when there is no previous vector to compare with.
        int best = 0;
        if (prevNlsf_Q15 && nPaths > 1)
        {
            float bestVal = std::numeric_limits<float>::max();
            for (int p = 0; p < nPaths; ++p)
            {
                // Decoding with the integer codebook includes the stabilisation, so the
                // fluctuation is measured on the vector that would really be used.
                std::int32_t dec[MaxLpcOrder];
                NlsfMsvqDecode(dec, cb, paths[p].indices, order);
                float fluct = 0.0f;
                for (int i = 0; i < order; ++i)
                {
                    const float e = static_cast<float>(dec[i] - prevNlsf_Q15[i]) / 32768.0f;
                    fluct += w[i] * e * e;
                }
                const float val = rd[p] + fluctuationWeight * fluct;
                if (val < bestVal)
                {
                    bestVal = val;
                    best = p;
                }
            }
        }
        std::memcpy(indices, paths[best].indices, sizeof(int) * cbf.nStages);
        NlsfMsvqDecode(nlsfQ_Q15, cb, indices, order);
    }

    // The previous quantised vector is read for the weights, the search and the interpolation, so
    // it must not be overwritten before the end.
    void ProcessNlsfs(EncoderState& s, EncoderControl& ctrl, const float* nlsf)
    {
        const int order = s.predictLPCOrder;
        const float act = s.speech_activity;
        float mu, fluct;
        // Higher speech activity lowers the price of both rate and fluctuation. At activity 0 mu
        // is 0.002 for voiced and 0.005 for other frames; at activity 1 both come to 0.001.
        if (ctrl.sigtype == SigTypeVoiced)
        {
            mu = 0.002f - 0.001f * act;
            fluct = 0.1f - 0.05f * act;
        }
        else
        {
            mu = 0.005f - 0.004f * act;
            fluct = 0.2f - 0.1f * (act + ctrl.sparseness);
        }

        float w[MaxLpcOrder];
        NlsfWeightsLaroia(w, nlsf, order);
        // A factor of 4 would give the current vector itself, so it counts as no interpolation.
        const bool interp = s.useInterpolatedNLSFs && ctrl.NLSFInterpCoef_Q2 < 4;
        if (interp)
        {
            float x0[MaxLpcOrder], w0[MaxLpcOrder];
            const float f = ctrl.NLSFInterpCoef_Q2 / 4.0f;
            for (int i = 0; i < order; ++i)
                x0[i] = s.sPred.prev_NLSFq[i] + f * (nlsf[i] - s.sPred.prev_NLSFq[i]);
            NlsfWeightsLaroia(w0, x0, order);
            // An error e in the current vector appears as f * e in the interpolated one, hence the
            // squared factor: at f = 0.5 the interpolated set's weights count a quarter.
            for (int i = 0; i < order; ++i)
                w[i] = 0.5f * (w[i] + f * f * w0[i]);
        }

        std::int32_t q_Q15[MaxLpcOrder];
        // After a reset the previous vector is withheld, so the search decides on distance and
        // rate alone.
        NlsfMsvqEncode(ctrl.NLSFIndices, q_Q15, NlsfCodebookFor(order, ctrl.sigtype),
            NlsfCodebookFlpFor(order, ctrl.sigtype), nlsf, w, mu, fluct,
            s.first_frame_after_reset ? nullptr : s.sPred.prev_NLSFq_Q15, s.NLSF_MSVQ_Survivors, order);

        std::int16_t a_Q12[MaxLpcOrder];
        Nlsf2AStable(a_Q12, q_Q15, order);
        for (int i = 0; i < order; ++i)
            ctrl.PredCoef[1][i] = a_Q12[i] / 4096.0f;
        if (interp)
        {
            // Interpolates the integer vectors, unlike the float x0 above, which served just the
            // weights. a_Q12 can be reused because the second set has already been copied out.
            std::int32_t i_Q15[MaxLpcOrder];
            NlsfInterpolate(i_Q15, s.sPred.prev_NLSFq_Q15, q_Q15, ctrl.NLSFInterpCoef_Q2, order);
            Nlsf2AStable(a_Q12, i_Q15, order);
            for (int i = 0; i < order; ++i)
                ctrl.PredCoef[0][i] = a_Q12[i] / 4096.0f;
        }
        else
        {
            // Records that both sets are equal, also when interpolation was switched off while the
            // coefficient was still below 4.
            ctrl.NLSFInterpCoef_Q2 = 4;
            std::memcpy(ctrl.PredCoef[0], ctrl.PredCoef[1], sizeof(float) * order);
        }
        // Kept in both scales: the Q15 form for the search and the integer interpolation, the
        // float form for the interpolated weights.
        for (int i = 0; i < order; ++i)
        {
            s.sPred.prev_NLSFq_Q15[i] = q_Q15[i];
            s.sPred.prev_NLSFq[i] = q_Q15[i] / 32768.0f;
        }
    }
}
