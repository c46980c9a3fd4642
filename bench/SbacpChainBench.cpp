// SBACP transmit chain: CPU time per 10 ms frame of the full chain (receive plus transmit
// frame, default settings), and the linear echo reduction (canceller, rescue and delay
// estimator only) beside speexdsp's echo canceller (2048-sample filter) on the same signals:
// pink far end at -20 dBFS, 40 ms bulk delay plus a 120 ms RT60 tail, near-end noise at -70 dBFS.
//   Goals: full chain < 1000 us per frame; ERLE (seconds 5-10) at least 5 dB above speexdsp's.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include "EchoScenario.h"
#include "SBACP/Sbacp.h"

using namespace EchoScenario;

namespace
{
    constexpr double c_Seconds = 12.0;

    struct Signals
    {
        std::vector<float> far, nearEnd;
    };

    const Signals& TestSignals()
    {
        static const Signals s = [] {
            const size_t n = size_t(c_Seconds * c_Fs);
            return Signals{Pink(n, -20, 1), White(n, -70, 2)};
        }();
        return s;
    }

    EchoPath Path() { return MakeEchoPath(40, 120, 6, 3); }

    void BM_SbacpChain_FullChainPerFrame(benchmark::State& state)
    {
        const Signals& sig = TestSignals();
        SBACP::C_SBACP s;
        EchoRoom room(Path());
        const size_t frames = sig.far.size() / c_Frame;
        // Echo of the far end as played, computed once so that only the engine is timed.
        std::vector<float> mic(sig.far.size());
        {
            SBACP::C_SBACP warm;
            EchoRoom r(Path());
            const auto rec = Drive(warm, sig.far, sig.nearEnd, r);
            mic = rec.mic;
        }
        std::vector<float> in(c_Frame), played(c_Frame), m(c_Frame), out(c_Frame);
        size_t f = 0;
        for (auto _ : state)
        {
            const size_t o = (f % frames) * c_Frame;
            std::copy_n(sig.far.begin() + long(o), c_Frame, in.begin());
            s.ProcessRxFrame(in.data(), played.data());
            std::copy_n(mic.begin() + long(o), c_Frame, m.begin());
            float* mics[1] = {m.data()};
            s.ProcessTxFrame(mics, out.data());
            benchmark::DoNotOptimize(out.data());
            ++f;
        }
        // One iteration is one frame: the reported time is the time per frame.
    }
    BENCHMARK(BM_SbacpChain_FullChainPerFrame)->Unit(benchmark::kMicrosecond);

    double SpeexErleDb(const Signals& sig, double t0, double t1)
    {
        SpeexEchoState* st = speex_echo_state_init(c_Frame, 2048);
        int rate = c_Fs;
        speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        EchoRoom room(Path());
        const size_t frames = sig.far.size() / c_Frame;
        std::vector<float> echo(c_Frame);
        std::vector<std::int16_t> far(c_Frame), mic(c_Frame), out(c_Frame);
        double em = 0, eo = 0;
        const size_t a = size_t(t0 * c_Fs), b = size_t(t1 * c_Fs);
        auto clip = [](double v) { return std::int16_t(std::clamp(std::lround(v), -32768L, 32767L)); };
        for (size_t f = 0; f < frames; ++f)
        {
            const size_t o = f * c_Frame;
            room.Frame(sig.far.data() + o, echo.data());
            for (int n = 0; n < c_Frame; ++n)
            {
                far[size_t(n)] = clip(sig.far[o + size_t(n)]);
                mic[size_t(n)] = clip(echo[size_t(n)] + sig.nearEnd[o + size_t(n)]);
            }
            speex_echo_cancellation(st, mic.data(), far.data(), out.data());
            for (int n = 0; n < c_Frame; ++n)
                if (o + size_t(n) >= a && o + size_t(n) < b)
                {
                    em += double(mic[size_t(n)]) * mic[size_t(n)];
                    eo += double(out[size_t(n)]) * out[size_t(n)];
                }
        }
        speex_echo_state_destroy(st);
        return 10.0 * std::log10((em + 1e-9) / (eo + 1e-9));
    }

    void BM_SbacpChain_LinearErleVsSpeex(benchmark::State& state)
    {
        const Signals& sig = TestSignals();
        double sbacp = 0, speex = 0;
        for (auto _ : state)
        {
            SBACP::C_SBACP s;
            s.ExecuteCommand("enable 0x803");
            EchoRoom room(Path());
            const auto rec = Drive(s, sig.far, sig.nearEnd, room);
            sbacp = ErleDb(rec, 5.0, 10.0);
            speex = SpeexErleDb(sig, 5.0, 10.0);
        }
        state.counters["ERLE_sbacp_dB"] = sbacp;
        state.counters["ERLE_speex_dB"] = speex;
        state.counters["ERLE_gain_dB"] = sbacp - speex;
    }
    BENCHMARK(BM_SbacpChain_LinearErleVsSpeex)->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK_MAIN();
