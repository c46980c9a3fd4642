/*
 * Splits frames of 160 samples into spectra and rebuilds frames from them, with a 960-tap window
 * spread over six blocks of 160 on each side. Analysis filters a frame into its newest block,
 * folds the windowed history to 320 values and transforms them; synthesis inverts the transform,
 * overlap-adds the windowed result and filters the finished block. Both keep their samples in
 * place and rotate only the block pointers, which Init sets, so Init must come before the first
 * Process.
 */
#include "SBACP/FilterBank.h"

#include <algorithm>
#include <iterator>

#include "SBACP/BankPrototype.h"

namespace SBACP
{
    namespace
    {
        constexpr int c_F = c_FrameSize;

        Complex* AsComplex(float* p) { return reinterpret_cast<Complex*>(p); }

        void RotateLeft(float** blocks)
        {
            float* first = blocks[0];
            for (int i = 0; i < 5; ++i) blocks[i] = blocks[i + 1];
            blocks[5] = first;
        }
    }

    // ---- analysis

    void C_AnalysisBank::Init()
    {
        m_gain = 1.0f;
        for (int i = 0; i < 6; ++i) m_block[i] = m_history + i * c_F;
        for (int a = 0; a < 960; ++a) m_window[a] = g_BankPrototype[959 - a];
        m_fft.Init(160, 80);
        Reset();
    }

    // Block order may stay as it is: with all samples zero, each rotation of the pointers
    // describes the same history.
    void C_AnalysisBank::Reset()
    {
        m_y1 = m_x1 = m_x2 = 0.0f;
        std::fill(std::begin(m_history), std::end(m_history), 0.0f);
    }

    void C_AnalysisBank::Process(SubbandSpectrum& out, const float* in)
    {
        // 1. Conditioning filter into the newest block:
        //    0.9865 gain (1 - z^-1)(1 - 0.8119 z^-1) / (1 - 0.973 z^-1).
        float* newest = m_block[5];
        if (m_conditioning)
        {
            // The gain is applied ahead of the filter, so x1 and x2 hold scaled samples and a gain
            // change affects new input only. With conditioning off the gain is bypassed too.
            const float g = m_gain * 0.9865f;
            float x1 = m_x1, x2 = m_x2, y1 = m_y1;
            for (int n = 0; n < c_F; ++n)
            {
                const float t = g * in[n];
                // Multiplying out the two zeros gives 1 + 0.8119 = 1.8119. The input coefficients
                // 1 - 1.8119 + 0.8119 sum to 0, so the response to a constant input dies away.
                const float y = t - 1.8119f * x1 + 0.8119f * x2 + 0.973f * y1;
                newest[n] = y;
                x2 = x1;
                x1 = t;
                y1 = y;
            }
            m_x1 = x1;
            m_x2 = x2;
            m_y1 = y1;
        }
        else
        {
            std::copy(in, in + c_F, newest);
        }

        // 2. Fold: F[j] = T[959-j] h[j] + T[639-j] h[j+320] + T[319-j] h[j+640], h in time order.
        for (int half = 0; half < 2; ++half)
        {
            const float* h0 = m_block[half];
            const float* h1 = m_block[half + 2];
            const float* h2 = m_block[half + 4];
            const float* w0 = m_window + half * c_F;
            const float* w1 = w0 + 320;
            const float* w2 = w0 + 640;
            float* f = m_fold + half * c_F;
            // For half 1 and n = 0 this gives F[160] = T[799] h[160] + T[479] h[480] + T[159]
            // h[800], drawn from blocks 1, 3 and 5.
            for (int n = 0; n < c_F; ++n) f[n] = w0[n] * h0[n] + w1[n] * h1[n] + w2[n] * h2[n];
        }

        // 3. The oldest block becomes the newest.
        RotateLeft(m_block);

        // 4. Forward real transform (320 points) into the packed spectrum.
        m_fft.ForwardReal(out.bin, AsComplex(m_fold));
    }

    // ---- synthesis

    void C_SynthesisBank::Init()
    {
        for (int i = 0; i < 6; ++i) m_block[i] = m_acc + i * c_F;
        m_fft.Init(160, 80);
        Reset();
    }

    void C_SynthesisBank::Reset()
    {
        m_h1 = m_l1 = m_l2 = m_m1 = m_m2 = 0.0f;
        std::fill(std::begin(m_acc), std::end(m_acc), 0.0f);
    }

    void C_SynthesisBank::Process(float* out, SubbandSpectrum& in)
    {
        // 1. Inverse real transform (carries 1/320).
        m_fft.Inverse(AsComplex(m_y), in.bin);

        // 2. Overlap-add in block order: acc[i] += T[i] y[i mod 320] (i < 800), newest block started.
        const float* T = g_BankPrototype;
        for (int b = 0; b < 5; ++b)
        {
            float* acc = m_block[b];
            // y repeats every 320 samples, that is every two blocks, so even blocks take its first
            // half and odd ones its second.
            const float* y = m_y + (b % 2) * c_F;
            const float* t = T + b * c_F;
            for (int n = 0; n < c_F; ++n) acc[n] += t[n] * y[n];
        }
        {
            float* acc = m_block[5];
            const float* y = m_y + c_F;
            const float* t = T + 5 * c_F;
            // Assigned, not added: a block rotated to this place still holds samples that were
            // already output.
            for (int n = 0; n < c_F; ++n) acc[n] = t[n] * y[n];
        }

        // 3. Block 0 is the bank output; 4. output filter (cancels the 0.8119 zero, then a
        //    fourth-order high-pass).
        const float* v = m_block[0];
        if (m_outputFilter)
        {
            float h1 = m_h1, l1 = m_l1, l2 = m_l2, m1 = m_m1, m2 = m_m2;
            for (int n = 0; n < c_F; ++n)
            {
                const float h = v[n] + 0.8119f * h1;
                const float l = h + 1.909659f * l1 - 0.9145106f * l2;
                // Direct form II: l1 and l2 serve both the poles in l and the zeros in u; m1 and
                // m2 do the same for the second section.
                const float u = l - 1.9999597f * l1 + l2;
                const float m = u + 1.988359f * m1 - 0.98990726f * m2;
                out[n] = 0.8474992f * (m - 1.9997798f * m1 + m2);
                h1 = h;
                l2 = l1;
                l1 = l;
                m2 = m1;
                m1 = m;
            }
            m_h1 = h1;
            m_l1 = l1;
            m_l2 = l2;
            m_m1 = m1;
            m_m2 = m2;
        }
        else
        {
            std::copy(v, v + c_F, out);
        }
        RotateLeft(m_block);
    }
}
