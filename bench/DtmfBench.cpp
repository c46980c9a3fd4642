// DTMF detection: milliseconds of work per second of 8000 Hz audio, our detector beside
// spandsp's dtmf_rx on the same signal (keys, pauses and white noise).
//   Goal: at most 1.5x spandsp's cost per second of audio.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <spandsp.h>

#include "CvDsp/DtmfDetector.h"
#include "CvDsp/DtmfGenerator.h"
#include "CvDsp/DtmfReceiver.h"

namespace
{
    constexpr int c_rate = 8000;
    // At 8000 Hz, 160 samples are 20 ms. The signal holds exactly 80000 samples, so the frame
    // loops take 500 whole frames and do not read past its end.
    constexpr int c_frame = 160;

    // Ten seconds: the standard keys at -16 dB with noise 10 dB below them.
    const std::vector<std::int16_t>& Signal()
    {
        // Built once, on the first call, and shared by the three benchmarks, which fetch it before
        // their timed loops. The fixed seed below keeps the noise the same for each of them.
        static const std::vector<std::int16_t> s = [] {
            CvDsp::DtmfGenerator gen({-16, 180, 40, false});
            std::vector<std::int16_t> out;
            std::mt19937 rng(1);
            std::normal_distribution<double> noise(0.0, 0.1 * 7212.0);
            while (out.size() < std::size_t(10 * c_rate))
            {
                // The keys are queued again each time the generator runs dry, so the signal does
                // not fall silent before 80000 samples; the last round may be cut short.
                if (gen.SamplesLeft() == 0) gen.Add("123A456B789C*0#D");
                const double v = gen.NextSample() + noise(rng);
                // The noise has no upper bound, so the sum is clamped before the cast: 40000.3
                // becomes 32767 instead of a value outside the 16-bit range.
                out.push_back(static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))));
            }
            return out;
        }();
        return s;
    }

    // Expects found per iteration, already divided by the caller, while the audio seconds and
    // samples are totals: 3 iterations give 30 s and 240000 items.
    void Report(benchmark::State& state, std::size_t found)
    {
        // One iteration is ten seconds of audio.
        state.counters["audio_s"] = benchmark::Counter(10.0 * double(state.iterations()));
        state.counters["keys"] = double(found);
        state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(Signal().size()));
    }

    // One detector lives through all iterations, so its state runs on from the signal's end into
    // its start. Fetching the detected keys after each sample is part of the timed work.
    void BM_Ours_AddSample(benchmark::State& state)
    {
        const auto& s = Signal();
        CvDsp::DtmfDetector det({8, 8, -26, false, c_rate});
        std::size_t found = 0;
        for (auto _ : state)
            for (std::int16_t v : s)
            {
                det.AddSample(v);
                found += det.PopDetected().size();
            }
        // The integer division rounds down, and the lower bound of 1 keeps it from dividing by
        // zero.
        Report(state, found / std::max<std::size_t>(1, std::size_t(state.iterations())));
    }

    void BM_Ours_Frames(benchmark::State& state)
    {
        const auto& s = Signal();
        struct Sink { std::size_t n = 0; } sink;
        CvDsp::dtmf_rx_state_t rx;
        rx.table = {{1209, 1336, 1477, 1633}, {697, 770, 852, 941}};
        // The lambda captures nothing, so it can serve as a plain function pointer; the count
        // reaches sink through the user pointer.
        CvDsp::dtmf_rx_init(&rx, [](void* u, const char*, int n) { static_cast<Sink*>(u)->n += std::size_t(n); },
                            &sink, c_rate);
        CvDsp::dtmf_rx_configure(&rx, 8, 8, -26);
        for (auto _ : state)
            for (std::size_t pos = 0; pos < s.size(); pos += c_frame)
                CvDsp::dtmf_rx(&rx, s.data() + pos, c_frame);
        Report(state, sink.n / std::max<std::size_t>(1, std::size_t(state.iterations())));
    }

    // Without a callback spandsp stores the digits itself, so they are drained after each frame.
    // The figures 8, 8 and -26 match those given to our detector.
    void BM_Spandsp_Frames(benchmark::State& state)
    {
        const auto& s = Signal();
        ::dtmf_rx_state_t* rx = ::dtmf_rx_init(nullptr, nullptr, nullptr);
        ::dtmf_rx_parms(rx, 0, 8, 8, -26);
        std::size_t found = 0;
        // Room for the 128 digits asked for below and the terminating zero.
        char buf[129];
        for (auto _ : state)
            for (std::size_t pos = 0; pos < s.size(); pos += c_frame)
            {
                ::dtmf_rx(rx, s.data() + pos, c_frame);
                found += ::dtmf_rx_get(rx, buf, 128);
            }
        ::dtmf_rx_free(rx);
        Report(state, found / std::max<std::size_t>(1, std::size_t(state.iterations())));
    }

    // An iteration covers ten seconds of audio, so a tenth of the reported milliseconds is the
    // cost per second.
    BENCHMARK(BM_Ours_AddSample)->Name("Dtmf10s/Ours_PerSample")->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_Ours_Frames)->Name("Dtmf10s/Ours_Frames160")->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_Spandsp_Frames)->Name("Dtmf10s/Spandsp_Frames160")->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
