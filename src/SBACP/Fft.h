#pragma once

#include <memory>

#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    // Complex DFT of length N = k * M, M in {20, 40, 60, 80} (a 5 x m prime-factor transform,
    // m = M / 5), k in {1, 2, 4, 8, 12, 16} (one radix-k decimation-in-frequency stage in front).
    //. Unscaled in both directions, natural order in and out.
    //
    // Unlike the original, the Good-Thomas index maps belong to the plan, not to process-wide
    // arrays: plans (and so engines) never share writable state.
    class C_FFT
    {
    public:
        static constexpr int c_MaxM = 80;

        C_FFT() = default;
        ~C_FFT() = default;
        C_FFT(const C_FFT&) = delete;
        C_FFT& operator=(const C_FFT&) = delete;

        // Builds the plan; an unsupported M or ratio N / M raises FftUnsupportedSize and leaves
        // the plan unusable (a transform on it is a failed precondition).
        void Init(int M, int N);

        // out[q] = sum in[n] e^(-j 2 pi q n / N). For k > 1 `in` is work space afterwards; for
        // k = 1 it is left unchanged. `out` and `in` must be distinct.
        void Forward(Complex* out, Complex* in) const;
        // Same with e^(+j ...), no 1/N.
        void Inverse(Complex* out, Complex* in) const;

        int Length() const { return m_N; }
        int PrimeFactorLength() const { return m_M; }
        int Radix() const { return m_k; }

        using PassFn = void (*)(Complex* dst, const Complex* src, const int* inMap, const int* outMap,
                                int blocks);
        using RadixFn = void (*)(Complex* x, const Complex* twiddles, int M);

    private:
        template <bool Inv>
        void Run(Complex* out, Complex* in) const;

        int m_M = 0;
        int m_N = 0;
        int m_k = 0;
        int m_inMapM[c_MaxM] = {};
        int m_inMap5[c_MaxM] = {};
        int m_outMapM[c_MaxM] = {};
        int m_outMap5[c_MaxM] = {};
        int m_scaledOutMap[c_MaxM] = {};
        // The same maps over the whole length N for all k sub-sequences at once (sub-sequence r
        // offset by r M on input, r on output), so that one pass covers every block.
        std::unique_ptr<int[]> m_allIn5, m_allOut5, m_allInM, m_allOutM;
        PassFn m_pass[2] = {nullptr, nullptr};     // m-point pass, forward / inverse
        RadixFn m_radix[2] = {nullptr, nullptr};   // radix-k stage, forward / inverse (k > 1)
        std::unique_ptr<Complex[]> m_twiddles;     // M * (k - 1) values W^i, W = e^(+j 2 pi / N)
        std::unique_ptr<Complex[]> m_stageTw;      // the same values as used: [(q - 1) M + i] = W^(i q)
    };

    // Transform of 2N real samples through one complex transform of length N.
    // Packed spectrum: element k (1..N-1) = X[k], element 0 = {X[0], X[N]}.
    class C_RealFFT : public C_FFT
    {
    public:
        void Init(int N, int M);

        // In place: Forward of z[n] = x[2n] + j x[2n+1] -> packed real spectrum.
        void Unpack(Complex* z) const;
        // In place: packed real spectrum -> N-point spectrum of z, scaled by 1/N.
        void Pack(Complex* x) const;
        // Real forward: C_FFT::Forward then Unpack (`in` as for C_FFT::Forward).
        void ForwardReal(Complex* out, Complex* in) const;
        // Pack of `in` (work space afterwards), then C_FFT::Inverse into `out`:
        // out[n] = {x[2n], x[2n+1]}; Inverse(Forward(x)) = x.
        void Inverse(Complex* out, Complex* in) const;

    private:
        int m_realN = 0;
        std::unique_ptr<Complex[]> m_realTwiddles;   // N/2 values {cos(pi i/N), sin(pi i/N)}
        float m_inverseScale = 0.0f;                 // 0.5 / N
    };

    // Inverse transform of a real, even spectrum: for v[0..N-1],
    // Y[p] = v[0] + 2 sum_{i=1..N-1} v[i] cos(pi i p / N), p = 0..2N-1, stored as
    // out[n] = {Y[2n], Y[2n+1]}.
    class C_CosineTransform : public C_FFT
    {
    public:
        void Init(int N, int M);
        // Uses the object's work array: one caller at a time.
        void Transform(Complex* out, const float* v);

    private:
        int m_cosN = 0;
        std::unique_ptr<Complex[]> m_work;
        std::unique_ptr<Complex[]> m_cosTwiddles;   // N/2 values {cos(pi i/N), sin(pi i/N)}
    };
}
