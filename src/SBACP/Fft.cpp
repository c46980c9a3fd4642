/*
 * Computes complex DFTs from small fixed-length modules, and real and cosine transforms on top of
 * them. Init builds a plan that Run then executes: an optional radix stage splits the input into k
 * sub-sequences of M values, a 5-point and an m-point pass transform each of them, and index maps
 * put the results in natural order. The real and cosine classes add a step that folds a transform
 * of 2N real values into N complex ones. Init records the length only at its end, so the
 * transforms assert until it has completed.
 */
#include "SBACP/Fft.h"

#include <cmath>
#include <cstring>
#include <string>

#include "ESS/Assert.h"
#include "SBACP/SbacpErrors.h"

namespace SBACP
{
    namespace
    {
        // ---- small exact DFT modules (straight-line after inlining), natural order in and out

        // The modules work on one transform (lane type float) or on four independent blocks at
        // once (lane type V4, GCC vector extension: one SSE register per value).
        typedef float V4 __attribute__((vector_size(16)));

        template <class T>
        struct CxT
        {
            T r, i;
        };

        template <class T>
        inline CxT<T> operator+(CxT<T> a, CxT<T> b) { return {a.r + b.r, a.i + b.i}; }
        template <class T>
        inline CxT<T> operator-(CxT<T> a, CxT<T> b) { return {a.r - b.r, a.i - b.i}; }
        template <class T>
        inline CxT<T> operator*(CxT<T> a, float s) { return {a.r * s, a.i * s}; }

        // a * e^(-j pi/2) forward, a * e^(+j pi/2) inverse.
        template <bool Inv, class T>
        inline CxT<T> RotQ(CxT<T> a)
        {
            if constexpr (Inv) return {-a.i, a.r};
            else return {a.i, -a.r};
        }

        // a * (c - j s) forward, a * (c + j s) inverse: rotation by the angle with cos c, sin s.
        template <bool Inv, class T, class C>
        inline CxT<T> Rot(CxT<T> a, C c, C s)
        {
            // C is a separate type so that the modules can turn all four lanes by one float
            // constant, while Radix passes a V4 with a different angle per lane.
            if constexpr (Inv) return {a.r * c - a.i * s, a.r * s + a.i * c};
            else return {a.r * c + a.i * s, a.i * c - a.r * s};
        }

        template <bool Inv, class T>
        inline void Dft2(CxT<T>* x)
        {
            const CxT<T> a = x[0], b = x[1];
            x[0] = a + b;
            x[1] = a - b;
        }

        template <bool Inv, class T>
        inline void Dft3(CxT<T>* x)
        {
            // y0 - 1.5 t1 equals x[0] - 0.5 t1, the cos 120 part that bins 1 and 2 share; v is the
            // sin 120 part, which they take with opposite signs.
            const CxT<T> t1 = x[1] + x[2];
            const CxT<T> y0 = x[0] + t1;
            const CxT<T> u = y0 + t1 * -1.5f;
            const CxT<T> v = RotQ<Inv>(x[1] - x[2]) * 0.8660254f;
            x[0] = y0;
            x[1] = u + v;
            x[2] = u - v;
        }

        template <bool Inv, class T>
        inline void Dft4(CxT<T>* x)
        {
            // Two 2-point transforms, over x[0], x[2] and x[1], x[3]. The only twiddle between
            // them is a quarter turn, so no multiplication is needed.
            const CxT<T> a0 = x[0] + x[2], a1 = x[0] - x[2];
            const CxT<T> a2 = x[1] + x[3], a3 = RotQ<Inv>(x[1] - x[3]);
            x[0] = a0 + a2;
            x[2] = a0 - a2;
            x[1] = a1 + a3;
            x[3] = a1 - a3;
        }

        // Winograd's 5-point module.
        template <bool Inv, class T>
        inline void Dft5(CxT<T>* x)
        {
            const CxT<T> t1 = x[1] + x[4], t2 = x[2] + x[3];
            const CxT<T> t3 = x[1] - x[4], t4 = x[3] - x[2];
            const CxT<T> t5 = t1 + t2;
            const CxT<T> y0 = x[0] + t5;
            // y0 already contains t5, so -1.25 leaves x[0] - t5 / 4. With m2 this gives the cosine
            // weights: -0.25 + 0.559 = 0.309 = cos 72 for bins 1 and 4, -0.25 - 0.559 = -0.809 =
            // cos 144 for bins 2 and 3.
            const CxT<T> s1 = y0 + t5 * -1.25f;
            const CxT<T> m2 = (t1 - t2) * 0.559017f;
            // m3 is shared by both sine parts. In s4, t4 ends up with 0.951 - 1.539 = -0.588,
            // negative because t4 is x[3] - x[2]; in s5, t3 gets 0.951 - 0.363 = 0.588 = sin 144.
            const CxT<T> m3 = RotQ<Inv>(t3 + t4) * 0.95105654f;
            const CxT<T> m4 = RotQ<Inv>(t4) * -1.5388418f;
            const CxT<T> m5 = RotQ<Inv>(t3) * -0.36327127f;
            const CxT<T> s2 = s1 + m2, s3 = s1 - m2;
            const CxT<T> s4 = m3 + m4, s5 = m3 + m5;
            x[0] = y0;
            x[1] = s2 + s4;
            x[4] = s2 - s4;
            x[2] = s3 + s5;
            x[3] = s3 - s5;
        }

        template <bool Inv, class T>
        inline void Dft8(CxT<T>* x)
        {
            constexpr float c = 0.70710677f;
            CxT<T> e[4] = {x[0], x[2], x[4], x[6]};
            CxT<T> o[4] = {x[1], x[3], x[5], x[7]};
            Dft4<Inv, T>(e);
            Dft4<Inv, T>(o);
            // Bin k of the odd half turns by k times 45 degrees before the butterfly. For k = 3
            // that is 135 degrees, hence cosine -c and sine c.
            o[1] = Rot<Inv>(o[1], c, c);
            o[2] = RotQ<Inv>(o[2]);
            o[3] = Rot<Inv>(o[3], -c, c);
            for (int k = 0; k < 4; ++k)
            {
                x[k] = e[k] + o[k];
                x[k + 4] = e[k] - o[k];
            }
        }

        template <bool Inv, class T>
        inline void Dft16(CxT<T>* x)
        {
            constexpr float c1 = 0.9238795f, s1 = 0.38268343f, c2 = 0.70710677f;
            CxT<T> e[8], o[8];
            for (int n = 0; n < 8; ++n)
            {
                e[n] = x[2 * n];
                o[n] = x[2 * n + 1];
            }
            Dft8<Inv, T>(e);
            Dft8<Inv, T>(o);
            // Steps of 22.5 degrees, written with the three constants: k = 5 is 112.5 degrees,
            // whose cosine is -s1 and sine c1.
            o[1] = Rot<Inv>(o[1], c1, s1);
            o[2] = Rot<Inv>(o[2], c2, c2);
            o[3] = Rot<Inv>(o[3], s1, c1);
            o[4] = RotQ<Inv>(o[4]);
            o[5] = Rot<Inv>(o[5], -s1, c1);
            o[6] = Rot<Inv>(o[6], -c2, c2);
            o[7] = Rot<Inv>(o[7], -c1, s1);
            for (int k = 0; k < 8; ++k)
            {
                x[k] = e[k] + o[k];
                x[k + 8] = e[k] - o[k];
            }
        }

        // 12 = 3 x 4 prime-factor: input n = (4 n1 + 3 n2) mod 12, output k = (4 k1 + 9 k2) mod 12.
        template <bool Inv, class T>
        inline void Dft12(CxT<T>* x)
        {
            // With these index maps n k mod 12 reduces to 4 n1 k1 + 3 n2 k2, so no twiddles are
            // needed between the two steps. The copy in a lets x be overwritten: k1 = k2 = 1
            // writes bin 13 mod 12 = 1.
            CxT<T> a[4][3];
            for (int n2 = 0; n2 < 4; ++n2)
            {
                for (int n1 = 0; n1 < 3; ++n1) a[n2][n1] = x[(4 * n1 + 3 * n2) % 12];
                Dft3<Inv, T>(a[n2]);
            }
            for (int k1 = 0; k1 < 3; ++k1)
            {
                CxT<T> b[4] = {a[0][k1], a[1][k1], a[2][k1], a[3][k1]};
                Dft4<Inv, T>(b);
                for (int k2 = 0; k2 < 4; ++k2) x[(4 * k1 + 9 * k2) % 12] = b[k2];
            }
        }

        // Picks the module at compile time. The assertion's condition depends on N, so it fires
        // only when an unlisted length is instantiated.
        template <int N, bool Inv, class T>
        inline void Dft(CxT<T>* x)
        {
            if constexpr (N == 2) Dft2<Inv, T>(x);
            else if constexpr (N == 3) Dft3<Inv, T>(x);
            else if constexpr (N == 4) Dft4<Inv, T>(x);
            else if constexpr (N == 5) Dft5<Inv, T>(x);
            else if constexpr (N == 8) Dft8<Inv, T>(x);
            else if constexpr (N == 12) Dft12<Inv, T>(x);
            else if constexpr (N == 16) Dft16<Inv, T>(x);
            else static_assert(N == 2, "no module for this length");
        }

        using Cx = CxT<float>;
        using Cx4 = CxT<V4>;

        inline Cx Load(const Complex& c) { return {c.re, c.im}; }
        inline void Store(Complex& c, Cx v)
        {
            c.re = v.r;
            c.im = v.i;
        }
        // Four values, one per lane, from four places.
        inline Cx4 Gather(const Complex& a, const Complex& b, const Complex& c, const Complex& d)
        {
            return {V4{a.re, b.re, c.re, d.re}, V4{a.im, b.im, c.im, d.im}};
        }
        typedef int V4i __attribute__((vector_size(16)));
        // g++ and clang name the two-vector shuffle differently.
#if defined(__clang__)
#define SBACP_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
// Indices 0..3 pick lanes of a and 4..7 lanes of b, so both spellings take the same index lists.
#define SBACP_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, V4i{i0, i1, i2, i3})
#endif
        // Four neighbouring values, deinterleaved into lanes / interleaved back.
        inline Cx4 Load4(const Complex* p)
        {
            // a receives re, im, re, im of the first two values and b of the next two, so the even
            // indices collect real parts and the odd ones imaginary parts. This relies on Complex
            // being a bare pair of floats, re first. memcpy demands no 16-byte alignment of p.
            V4 a, b;
            std::memcpy(&a, p, sizeof a);
            std::memcpy(&b, p + 2, sizeof b);
            return {SBACP_SHUFFLE2(a, b, 0, 2, 4, 6), SBACP_SHUFFLE2(a, b, 1, 3, 5, 7)};
        }
        inline void Store4(Complex* p, const Cx4& v)
        {
            const V4 a = SBACP_SHUFFLE2(v.r, v.i, 0, 4, 1, 5);
            const V4 b = SBACP_SHUFFLE2(v.r, v.i, 2, 6, 3, 7);
            std::memcpy(p, &a, sizeof a);
            std::memcpy(p + 2, &b, sizeof b);
        }
        inline void Scatter(Complex& a, Complex& b, Complex& c, Complex& d, const Cx4& v)
        {
            a = {v.r[0], v.i[0]};
            b = {v.r[1], v.i[1]};
            c = {v.r[2], v.i[2]};
            d = {v.r[3], v.i[3]};
        }

        // One pass of n-point modules over `blocks` blocks through the index maps, four blocks
        // at a time in vector lanes. The blocks' index sets are disjoint and every group reads
        // all its inputs before it writes, so dst == src is allowed.
        template <int N, bool Inv>
        void Pass(Complex* dst, const Complex* src, const int* inMap, const int* outMap, int blocks)
        {
            int b = 0;
            for (; b + 4 <= blocks; b += 4)
            {
                // The maps of four consecutive blocks lie N entries apart, so im[2 * N + j] is
                // input j of the third block and lands in lane 2.
                const int* im = inMap + b * N;
                const int* om = outMap + b * N;
                Cx4 x[N];
                for (int j = 0; j < N; ++j)
                    x[j] = Gather(src[im[j]], src[im[N + j]], src[im[2 * N + j]], src[im[3 * N + j]]);
                Dft<N, Inv, V4>(x);
                for (int t = 0; t < N; ++t)
                    Scatter(dst[om[t]], dst[om[N + t]], dst[om[2 * N + t]], dst[om[3 * N + t]], x[t]);
            }
            // Blocks left over from the groups of four go through the same module one at a time.
            // With k = 1 the m-point pass has 5 blocks: one group and one single block.
            for (; b < blocks; ++b)
            {
                const int* im = inMap + b * N;
                const int* om = outMap + b * N;
                Cx x[N];
                for (int j = 0; j < N; ++j) x[j] = Load(src[im[j]]);
                Dft<N, Inv, float>(x);
                for (int t = 0; t < N; ++t) Store(dst[om[t]], x[t]);
            }
        }

        // The radix-k decimation-in-frequency stage, in place, twiddle index i*q; four
        // neighbouring i at a time (M is a multiple of 4).
        template <int K, bool Inv>
        void Radix(Complex* x, const Complex* tw, int M)
        {
            for (int i = 0; i < M; i += 4)
            {
                Cx4 a[K];
                // Gathers the values that lie M apart, for four neighbouring i. Bin q of this
                // K-point transform goes back to offset q * M, where it becomes element i of
                // sub-sequence q.
                for (int r = 0; r < K; ++r) a[r] = Load4(x + i + r * M);
                Dft<K, Inv, V4>(a);
                Store4(x + i, a[0]);
                // Bin 0 has twiddle 1 and is stored unturned above, so the table starts at q = 1
                // and its rows are addressed with q - 1.
                for (int q = 1; q < K; ++q)
                {
                    const Cx4 w = Load4(tw + (q - 1) * M + i);
                    Store4(x + i + q * M, Rot<Inv>(a[q], w.r, w.i));
                }
            }
        }

        // The m-point modules, m = M / 5. Length 5 is absent because Run names that pass directly.
        C_FFT::PassFn PassFor(int m, bool inv)
        {
            switch (m)
            {
            case 4: return inv ? &Pass<4, true> : &Pass<4, false>;
            case 8: return inv ? &Pass<8, true> : &Pass<8, false>;
            case 12: return inv ? &Pass<12, true> : &Pass<12, false>;
            case 16: return inv ? &Pass<16, true> : &Pass<16, false>;
            default: return nullptr;
            }
        }

        C_FFT::RadixFn RadixFor(int k, bool inv)
        {
            switch (k)
            {
            case 2: return inv ? &Radix<2, true> : &Radix<2, false>;
            case 4: return inv ? &Radix<4, true> : &Radix<4, false>;
            case 8: return inv ? &Radix<8, true> : &Radix<8, false>;
            case 12: return inv ? &Radix<12, true> : &Radix<12, false>;
            case 16: return inv ? &Radix<16, true> : &Radix<16, false>;
            default: return nullptr;
            }
        }

        // Fills the Good-Thomas maps for L blocks of n-point modules. n and L must have no common
        // factor, otherwise j * L mod n would not reach every output slot. Init's lengths meet
        // this, as 4, 8, 12 and 16 are coprime to 5.
        void BuildMaps(int M, int n, int* inMap, int* outMap)
        {
            const int L = M / n;
            for (int b = 0; b < L; ++b)
                for (int j = 0; j < n; ++j)
                {
                    // Each block writes to the same set of places it reads from, which lets a pass
                    // run in place. For M = 20, n = 5, block 1 reads 5, 9, 13, 17, 1.
                    const int v = (b * n + j * L) % M;
                    inMap[b * n + j] = v;
                    // Output t goes to the place in the block whose index is t modulo n. In the
                    // example above, output 1 goes to index 1 and output 2 to index 17.
                    outMap[b * n + (j * L) % n] = v;
                }
        }

        [[noreturn]] void Unsupported(int M, int N)
        {
            ESS_THROW_MSG(FftUnsupportedSize, L"SBACP FFT: unsupported size M=" + std::to_wstring(M) +
                                                  L" N=" + std::to_wstring(N));
        }
    }

    // ---- C_FFT

    void C_FFT::Init(int M, int N)
    {
        // Clears the old plan before the checks, so a failed Init leaves length 0 and Run asserts
        // instead of using stale tables.
        m_twiddles.reset();
        m_stageTw.reset();
        m_M = m_N = m_k = 0;
        m_pass[0] = m_pass[1] = nullptr;
        m_radix[0] = m_radix[1] = nullptr;

        if (M != 20 && M != 40 && M != 60 && M != 80) Unsupported(M, N);
        if (N <= 0 || N % M != 0) Unsupported(M, N);
        const int k = N / M;
        if (k != 1 && k != 2 && k != 4 && k != 8 && k != 12 && k != 16) Unsupported(M, N);

        const int m = M / 5;
        BuildMaps(M, 5, m_inMap5, m_outMap5);
        BuildMaps(M, m, m_inMapM, m_outMapM);
        // Bins of one sub-sequence are k apart in the final spectrum; for k = 1 this is just a
        // copy of the map.
        for (int i = 0; i < M; ++i) m_scaledOutMap[i] = k * m_outMapM[i];
        m_allIn5.reset(new int[N]);
        m_allOut5.reset(new int[N]);
        m_allInM.reset(new int[N]);
        m_allOutM.reset(new int[N]);
        for (int r = 0; r < k; ++r)
            for (int i = 0; i < M; ++i)
            {
                // The 5-point maps keep each sub-sequence within its own M values, so that pass
                // can work in place.
                m_allIn5[r * M + i] = r * M + m_inMap5[i];
                m_allOut5[r * M + i] = r * M + m_outMap5[i];
                m_allInM[r * M + i] = r * M + m_inMapM[i];
                // The last pass interleaves the sub-sequences. With k = 4, bin 3 of sub-sequence 2
                // goes to 2 + 4 * 3 = 14.
                m_allOutM[r * M + i] = r + m_scaledOutMap[i];
            }
        m_pass[0] = PassFor(m, false);
        m_pass[1] = PassFor(m, true);
        if (k > 1)
        {
            // The largest exponent used below is (M - 1)(k - 1), which is less than count, so i *
            // q needs no wrapping.
            const int count = M * (k - 1);
            m_twiddles.reset(new Complex[count]);
            const float step = 6.2831855f / static_cast<float>(N);
            for (int i = 0; i < count; ++i)
            {
                const float th = static_cast<float>(i) * step;
                m_twiddles[i] = {std::cos(th), std::sin(th)};
            }
            m_stageTw.reset(new Complex[count]);
            // Reordered into one run of M values per q, so that Radix can load four neighbouring
            // twiddles at once.
            for (int q = 1; q < k; ++q)
                for (int i = 0; i < M; ++i) m_stageTw[(q - 1) * M + i] = m_twiddles[i * q];
            m_radix[0] = RadixFor(k, false);
            m_radix[1] = RadixFor(k, true);
        }
        m_M = M;
        m_N = N;
        m_k = k;
    }

    // Writes only to the caller's two arrays, not to the plan. The direction selects the module
    // instances; the index maps and twiddles are common to both, as Rot conjugates the twiddle for
    // the forward case.
    template <bool Inv>
    void C_FFT::Run(Complex* out, Complex* in) const
    {
        ESS_ASSERT(m_N > 0 && "SBACP FFT used without a supported size");
        ESS_ASSERT(out != in);
        const PassFn passM = m_pass[Inv ? 1 : 0];
        const PassFn pass5 = Inv ? &Pass<5, true> : &Pass<5, false>;
        if (m_k == 1)
        {
            // The first pass moves the data from in to out, the second then works in place on out,
            // so in stays intact.
            pass5(out, in, m_inMap5, m_outMap5, m_M / 5);
            passM(out, out, m_inMapM, m_scaledOutMap, 5);
            return;
        }
        // Radix-k stage, then the 5-point pass of every sub-sequence in place, then the m-point
        // pass of every sub-sequence into the output (element k q + r = bin q of sub-sequence r).
        m_radix[Inv ? 1 : 0](in, m_stageTw.get(), m_M);
        pass5(in, in, m_allIn5.get(), m_allOut5.get(), m_k * m_M / 5);
        // This pass scatters each block across the whole output and could not run in place, which
        // is why out and in must differ.
        passM(out, in, m_allInM.get(), m_allOutM.get(), 5 * m_k);
    }

    void C_FFT::Forward(Complex* out, Complex* in) const { Run<false>(out, in); }
    void C_FFT::Inverse(Complex* out, Complex* in) const { Run<true>(out, in); }

    // ---- C_RealFFT

    void C_RealFFT::Init(int N, int M)
    {
        m_realTwiddles.reset();
        m_realN = 0;
        // The base class takes M first and N second, the reverse of this method's order.
        C_FFT::Init(M, N);
        ESS_ASSERT(N % 2 == 0);
        m_realTwiddles.reset(new Complex[N / 2]);
        // Half the angle step of the complex transform, because the real sequence has 2N samples.
        const float step = 3.1415927f / static_cast<float>(N);
        for (int i = 0; i < N / 2; ++i)
        {
            const float th = static_cast<float>(i) * step;
            m_realTwiddles[i] = {std::cos(th), std::sin(th)};
        }
        m_inverseScale = 0.5f / static_cast<float>(N);
        m_realN = N;
    }

    void C_RealFFT::Unpack(Complex* z) const
    {
        ESS_ASSERT(m_realN > 0);
        const int N = m_realN;
        for (int k = 1; k < N / 2; ++k)
        {
            // z[k] and z[N - k] mix the spectra of the even and odd samples. The pair {o, t} is
            // the even part and {h, -l} the odd part; the odd part turned by the twiddle is {m,
            // -h2}. X[k] is their sum and X[N - k] the conjugate of their difference, so both are
            // read before either is written.
            const float b = z[k].re, c = z[k].im, d = z[N - k].re, e = z[N - k].im;
            const float f = m_realTwiddles[k].re, g = m_realTwiddles[k].im;
            const float o = (b + d) * 0.5f, t = (c - e) * 0.5f, h = (c + e) * 0.5f, l = (b - d) * 0.5f;
            const float m = h * f - g * l, h2 = g * h + l * f;
            z[k] = {o + m, t - h2};
            z[N - k] = {o - m, -t - h2};
        }
        // Bins 0 and N are both real and share one element: {3, 1} becomes {4, 2}.
        const float r0 = z[0].re, i0 = z[0].im;
        z[0] = {r0 + i0, r0 - i0};
        // At k = N / 2 both partners are the same element, so the loop leaves it out; the formula
        // reduces to a conjugate.
        z[N / 2].im = -z[N / 2].im;
    }

    void C_RealFFT::Pack(Complex* x) const
    {
        ESS_ASSERT(m_realN > 0);
        const int N = m_realN;
        const float s = m_inverseScale;
        for (int k = 1; k < N / 2; ++k)
        {
            // Reverses Unpack: {h, dl} is twice the even part and {l2, o} twice the odd part after
            // turning back by the twiddle. The factor 0.5 / N removes the doubling and supplies
            // the 1/N that C_FFT::Inverse leaves out.
            const float b = x[k].re, c = x[k].im, d = x[N - k].re, e = x[N - k].im;
            const float f = m_realTwiddles[k].re, g = m_realTwiddles[k].im;
            const float h = b + d, l = b - d, m = c + e, dl = c - e;
            const float o = l * g + f * m, l2 = l * f - g * m;
            x[k] = {s * (h - o), s * (l2 + dl)};
            x[N - k] = {s * (h + o), s * (l2 - dl)};
        }
        const float x0 = x[0].re, xn = x[0].im;
        x[0] = {s * (x0 + xn), s * (x0 - xn)};
        // The middle element has no partner and is not doubled by a sum, hence 2 s, which is 1/N.
        x[N / 2] = {2.0f * s * x[N / 2].re, -2.0f * s * x[N / 2].im};
    }

    void C_RealFFT::ForwardReal(Complex* out, Complex* in) const
    {
        C_FFT::Forward(out, in);
        Unpack(out);
    }

    // Hides C_FFT::Inverse, which is not virtual: a call through a C_FFT reference would skip
    // Pack. The qualified call below reaches the base version.
    void C_RealFFT::Inverse(Complex* out, Complex* in) const
    {
        Pack(in);
        C_FFT::Inverse(out, in);
    }

    // ---- C_CosineTransform

    void C_CosineTransform::Init(int N, int M)
    {
        m_work.reset();
        m_cosTwiddles.reset();
        m_cosN = 0;
        C_FFT::Init(M, N);
        ESS_ASSERT(N % 2 == 0);
        m_work.reset(new Complex[N]);
        m_cosTwiddles.reset(new Complex[N / 2]);
        const float step = 3.1415927f / static_cast<float>(N);
        for (int i = 0; i < N / 2; ++i)
        {
            const float th = static_cast<float>(i) * step;
            m_cosTwiddles[i] = {std::cos(th), std::sin(th)};
        }
        m_cosN = N;
    }

    void C_CosineTransform::Transform(Complex* out, const float* v)
    {
        ESS_ASSERT(m_cosN > 0);
        const int N = m_cosN;
        Complex* w = m_work.get();
        const Complex* tw = m_cosTwiddles.get();
        auto one = [&](int i) {
            // The same folding as Pack for a spectrum without imaginary parts, left unhalved and
            // unscaled. sg is the even part, and dl turned by the twiddle, then by a quarter turn,
            // gives {-g dl, f dl}.
            const float sg = v[i] + v[N - i], dl = v[i] - v[N - i];
            const float f = tw[i].re, g = tw[i].im;
            w[i] = {sg - g * dl, f * dl};
            w[N - i] = {sg + g * dl, f * dl};
        };
        int i = 1;
        // Handles four pairs per round while they fit. For N = 20 the rounds start at 1 and 5, and
        // the loop after it does i = 9.
        for (; i + 3 < N / 2; i += 4)
        {
            one(i);
            one(i + 1);
            one(i + 2);
            one(i + 3);
        }
        for (; i < N / 2; ++i) one(i);
        // v has no element N; that bin counts as zero, so the sum and the difference of bins 0 and
        // N are both v[0].
        w[0] = {v[0], v[0]};
        // Here i and N - i coincide, so sg is twice the value and dl is 0.
        w[N / 2] = {2.0f * v[N / 2], 0.0f};
        // Every element of w was set above, so it does not matter that the inverse may overwrite
        // it.
        C_FFT::Inverse(out, w);
    }
}
