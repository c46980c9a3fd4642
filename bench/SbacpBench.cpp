// SBACP (subsystem 12): microseconds per 10 ms frame for the filter banks, and the library's
// transforms side by side with FFTW transforms of the same length.
//   Goals: analysis plus synthesis < 20 us per frame; each transform within 3x of FFTW.

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "SBACP/Fft.h"
#include "SBACP/FilterBank.h"
#include "SBACP/Sbacp.h"

using namespace SBACP;

namespace
{
    // The generator is seeded, so equal seeds give equal samples on every run. The paired
    // benchmarks below rely on this to time both libraries on the same input: a longer vector from
    // the same seed starts with the same values as a shorter one.
    std::vector<float> Noise(size_t n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-8000, 8000);
        std::vector<float> v(n);
        for (auto& x : v) x = d(gen);
        return v;
    }

    // ---- filter banks

    void BM_Sbacp_AnalysisPlusSynthesis(benchmark::State& state)
    {
        C_AnalysisBank a;
        C_SynthesisBank s;
        // Set-up stays outside the timed loop, so only the per-frame work counts. One iteration is
        // one frame, which makes the reported time directly comparable with the goal per frame.
        a.Init();
        s.Init();
        const auto x = Noise(100 * c_FrameSize, 1);
        std::vector<float> out(c_FrameSize);
        SubbandSpectrum spec;
        size_t f = 0;
        for (auto _ : state)
        {
            a.Process(spec, &x[f * c_FrameSize]);
            s.Process(out.data(), spec);
            benchmark::DoNotOptimize(out.data());
            // Walks through the 100 prepared frames, one second of signal, and starts over. The
            // step from frame 99 back to frame 0 breaks the signal, but only time is measured
            // here.
            f = (f + 1) % 100;
        }
        state.counters["frames"] = benchmark::Counter(double(state.iterations()));
    }
    BENCHMARK(BM_Sbacp_AnalysisPlusSynthesis)->Unit(benchmark::kMicrosecond);

    // The engine's transmit frame runs two analyses (microphone, reference) and one synthesis.
    void BM_Sbacp_TwoAnalysesPlusSynthesis(benchmark::State& state)
    {
        // One analysis bank for each signal: both inputs are continuous streams, and a bank shared
        // between them would see their frames interleaved.
        C_AnalysisBank a, b;
        C_SynthesisBank s;
        a.Init();
        b.Init();
        s.Init();
        const auto x = Noise(100 * c_FrameSize, 2), y = Noise(100 * c_FrameSize, 3);
        std::vector<float> out(c_FrameSize);
        SubbandSpectrum spec, ref;
        size_t f = 0;
        for (auto _ : state)
        {
            a.Process(spec, &x[f * c_FrameSize]);
            b.Process(ref, &y[f * c_FrameSize]);
            s.Process(out.data(), spec);
            benchmark::DoNotOptimize(out.data());
            // The synthesis reads only spec, so this is what marks the second analysis as used and
            // keeps its work in the measurement.
            benchmark::DoNotOptimize(&ref);
            f = (f + 1) % 100;
        }
    }
    BENCHMARK(BM_Sbacp_TwoAnalysesPlusSynthesis)->Unit(benchmark::kMicrosecond);

    // A whole receive + transmit frame of the engine as it stands (chain blocks still stubs).
    void BM_Sbacp_EngineRxTxFrame(benchmark::State& state)
    {
        C_SBACP e;
        const auto x = Noise(100 * c_FrameSize, 4), y = Noise(100 * c_FrameSize, 5);
        std::vector<float> rin(c_FrameSize), rout(c_FrameSize), mic(c_FrameSize), out(c_FrameSize);
        // The transmit call takes an array of channel pointers; this is the case of a single
        // microphone.
        float* mics[1] = {mic.data()};
        size_t f = 0;
        for (auto _ : state)
        {
            // Fresh copies go in on each frame, so x and y stay the same on every lap whatever
            // happens to the work buffers. Both copies are part of the measured time.
            std::memcpy(rin.data(), &x[f * c_FrameSize], sizeof(float) * c_FrameSize);
            std::memcpy(mic.data(), &y[f * c_FrameSize], sizeof(float) * c_FrameSize);
            e.ProcessRxFrame(rin.data(), rout.data());
            e.ProbeTick();
            e.ProcessTxFrame(mics, out.data());
            benchmark::DoNotOptimize(out.data());
            f = (f + 1) % 100;
        }
    }
    BENCHMARK(BM_Sbacp_EngineRxTxFrame)->Unit(benchmark::kMicrosecond);

    // ---- complex transforms of the lengths the library uses (160 = 80 x 2, 80 = 80 x 1)

    template <bool Inverse>
    void BM_Sbacp_Complex(benchmark::State& state)
    {
        const int N = int(state.range(0));
        C_FFT fft;
        // The length is the second argument here, with 80 first. C_RealFFT::Init and
        // C_CosineTransform::Init below are called with the length first and 80 second, so the
        // arguments can't be carried over from one to the other.
        fft.Init(80, N);
        // Two floats for each complex value: N = 160 takes 320 floats. The copy in the loop relies
        // on Complex being two packed floats.
        const auto x = Noise(2 * N, 6);
        std::vector<Complex> in(N), out(N);
        for (auto _ : state)
        {
            std::memcpy(in.data(), x.data(), sizeof(Complex) * N);   // the input is work space for k > 1
            // Inverse is a template constant, so the choice costs nothing in the timed loop.
            if (Inverse) fft.Inverse(out.data(), in.data());
            else fft.Forward(out.data(), in.data());
            benchmark::DoNotOptimize(out.data());
        }
    }

    // Sign is the sign of the exponent, passed straight to the planner as FFTW_FORWARD or
    // FFTW_BACKWARD.
    template <int Sign>
    void BM_Fftw_Complex(benchmark::State& state)
    {
        const int N = int(state.range(0));
        auto* in = fftwf_alloc_complex(N);
        auto* out = fftwf_alloc_complex(N);
        // FFTW_MEASURE times trial transforms and overwrites both arrays while planning, so the
        // plan has to be made before in holds any data. It is also slow, and therefore kept out of
        // the loop.
        fftwf_plan p = fftwf_plan_dft_1d(N, in, out, Sign, FFTW_MEASURE);
        const auto x = Noise(2 * N, 6);
        for (auto _ : state)
        {
            // An out-of-place complex plan leaves its input alone, so FFTW doesn't need this copy;
            // with it, both sides of the comparison pay for the same memcpy.
            std::memcpy(in, x.data(), sizeof(fftwf_complex) * N);
            fftwf_execute(p);
            benchmark::DoNotOptimize(out);
        }
        fftwf_destroy_plan(p);
        fftwf_free(in);
        fftwf_free(out);
    }

    // Each pair shares the part of the name before the slash and the same Arg, so the two times to
    // compare stand next to each other in the table.
    BENCHMARK(BM_Sbacp_Complex<false>)->Name("Complex160_Forward/Sbacp")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_Complex<FFTW_FORWARD>)->Name("Complex160_Forward/FFTW")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Sbacp_Complex<true>)->Name("Complex160_Inverse/Sbacp")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_Complex<FFTW_BACKWARD>)->Name("Complex160_Inverse/FFTW")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Sbacp_Complex<false>)->Name("Complex80_Forward/Sbacp")->Arg(80)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_Complex<FFTW_FORWARD>)->Name("Complex80_Forward/FFTW")->Arg(80)->Unit(benchmark::kMicrosecond);

    // ---- real transforms: 320 real points (filter banks), inverse of 160 real points (estimator)

    void BM_Sbacp_RealForward(benchmark::State& state)
    {
        const int N = int(state.range(0));   // complex length; real length 2N
        C_RealFFT fft;
        fft.Init(N, 80);
        const auto x = Noise(2 * N, 7);
        std::vector<Complex> in(N), out(N);
        for (auto _ : state)
        {
            // The 2N real samples are passed as N complex values, samples 2n and 2n + 1 forming
            // element n. For N = 160 that is 320 samples.
            std::memcpy(in.data(), x.data(), sizeof(Complex) * N);
            fft.ForwardReal(out.data(), in.data());
            benchmark::DoNotOptimize(out.data());
        }
    }

    void BM_Fftw_RealForward(benchmark::State& state)
    {
        // The argument is half the real length, as in the Sbacp benchmark, so Arg(160) means 320
        // real points on both sides.
        const int n = 2 * int(state.range(0));
        float* in = fftwf_alloc_real(n);
        // A real transform of n points has n / 2 + 1 distinct bins, from zero up to half the
        // sampling rate: 161 for n = 320. The Sbacp benchmark's buffer has 160 elements, so the
        // two outputs can't be compared index by index.
        auto* out = fftwf_alloc_complex(n / 2 + 1);
        fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
        const auto x = Noise(n, 7);
        for (auto _ : state)
        {
            std::memcpy(in, x.data(), sizeof(float) * n);
            fftwf_execute(p);
            benchmark::DoNotOptimize(out);
        }
        fftwf_destroy_plan(p);
        fftwf_free(in);
        fftwf_free(out);
    }

    void BM_Sbacp_RealInverse(benchmark::State& state)
    {
        const int N = int(state.range(0));
        C_RealFFT fft;
        fft.Init(N, 80);
        const auto x = Noise(2 * N, 8);
        std::vector<Complex> in(N), out(N);
        for (auto _ : state)
        {
            std::memcpy(in.data(), x.data(), sizeof(Complex) * N);
            fft.Inverse(out.data(), in.data());
            benchmark::DoNotOptimize(out.data());
        }
    }

    void BM_Fftw_RealInverse(benchmark::State& state)
    {
        const int n = 2 * int(state.range(0));
        auto* in = fftwf_alloc_complex(n / 2 + 1);
        float* out = fftwf_alloc_real(n);
        fftwf_plan p = fftwf_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE);
        // n + 2 floats fill the n / 2 + 1 complex bins: for n = 320, 322 floats make 161 bins.
        // With only n floats the copy below would read past the end.
        const auto x = Noise(n + 2, 8);
        for (auto _ : state)
        {
            std::memcpy(in, x.data(), sizeof(fftwf_complex) * (n / 2 + 1));   // c2r destroys its input
            fftwf_execute(p);
            benchmark::DoNotOptimize(out);
        }
        fftwf_destroy_plan(p);
        fftwf_free(in);
        fftwf_free(out);
    }

    BENCHMARK(BM_Sbacp_RealForward)->Name("Real320_Forward/Sbacp")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_RealForward)->Name("Real320_Forward/FFTW")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Sbacp_RealInverse)->Name("Real320_Inverse/Sbacp")->Arg(160)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_RealInverse)->Name("Real320_Inverse/FFTW")->Arg(160)->Unit(benchmark::kMicrosecond);
    // The name gives the real length and Arg half of it, so 80 here stands for 160 real points.
    BENCHMARK(BM_Sbacp_RealInverse)->Name("Real160_Inverse/Sbacp")->Arg(80)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_RealInverse)->Name("Real160_Inverse/FFTW")->Arg(80)->Unit(benchmark::kMicrosecond);

    // ---- cosine transform: N = 160 values -> 320 outputs. FFTW's counterpart is the DCT-I of
    // 161 points (REDFT00), which yields the 161 distinct values Y[0..160] of the same sum.

    void BM_Sbacp_Cosine(benchmark::State& state)
    {
        C_CosineTransform ct;
        ct.Init(160, 80);
        const auto v = Noise(160, 9);
        // 160 complex elements are room for 320 floats, the number of outputs of the transform.
        std::vector<Complex> out(160);
        for (auto _ : state)
        {
            // v is const and goes in directly, without a copy. The FFTW loop below also copies 161
            // floats per iteration, a small cost that this side doesn't have.
            ct.Transform(out.data(), v.data());
            benchmark::DoNotOptimize(out.data());
        }
    }

    void BM_Fftw_Cosine(benchmark::State& state)
    {
        float* in = fftwf_alloc_real(161);
        float* out = fftwf_alloc_real(161);
        // REDFT00 over n points equals a real even transform of 2(n - 1) points, so 161 points
        // correspond to the 320 outputs on the Sbacp side.
        fftwf_plan p = fftwf_plan_r2r_1d(161, in, out, FFTW_REDFT00, FFTW_MEASURE);
        const auto v = Noise(161, 9);
        for (auto _ : state)
        {
            std::memcpy(in, v.data(), sizeof(float) * 161);
            fftwf_execute(p);
            benchmark::DoNotOptimize(out);
        }
        fftwf_destroy_plan(p);
        fftwf_free(in);
        fftwf_free(out);
    }

    BENCHMARK(BM_Sbacp_Cosine)->Name("Cosine160_to_320/Sbacp")->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Fftw_Cosine)->Name("Cosine160_to_320/FFTW_REDFT00_161")->Unit(benchmark::kMicrosecond);
}

// Defines main, so it has to stand outside the anonymous namespace. The BENCHMARK lines register
// their cases during static initialisation, before main runs them.
BENCHMARK_MAIN();
