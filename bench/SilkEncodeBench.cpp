// SILK encoding: cost per 20 ms frame at 16 kHz and 20 kbit/s through our library's C
// interface at each complexity, beside libopus encoding the same speech in its SILK-only
// mode (wideband, 16 kHz, 20 kbit/s) at a few of its complexities. The speech is our
// decoder's output of the reference bitstream the tests carry.
//   Goal: our complexity 2 at most 2x libopus's complexity 2. On a shared machine compare
//   medians of one interleaved run: --benchmark_repetitions=8
//   --benchmark_enable_random_interleaving=true --benchmark_filter='/2$'

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include "SilkBench.h"

namespace
{
    using SilkBench::Speech16k;

    void SilkEncode16k(benchmark::State& state)
    {
        const std::vector<std::int16_t>& pcm = Speech16k();
        if (pcm.empty())
        {
            state.SkipWithError("no reference bitstream");
            return;
        }
        SKP_int32 size = 0;
        SKP_Silk_SDK_Get_Encoder_Size(&size);
        std::vector<std::uint64_t> enc(static_cast<std::size_t>(size) / 8 + 1);
        SKP_SILK_SDK_EncControlStruct ctl{};
        ctl.API_sampleRate = 16000;
        ctl.maxInternalSampleRate = 16000;
        ctl.packetSize = 320;
        ctl.bitRate = 20000;
        ctl.complexity = static_cast<SKP_int>(state.range(0));
        std::int64_t frames = 0;
        double bytes = 0;
        for (auto _ : state)
        {
            SKP_SILK_SDK_EncControlStruct status{};
            SKP_Silk_SDK_InitEncoder(enc.data(), &status);
            for (std::size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
            {
                std::uint8_t out[1250];
                SKP_int16 n = sizeof(out);
                SKP_Silk_SDK_Encode(enc.data(), &ctl, &pcm[pos], 320, out, &n);
                bytes += n;
                ++frames;
                benchmark::DoNotOptimize(out);
            }
        }
        // Seconds of CPU per 20 ms frame (shown with its SI prefix, e.g. 140u).
        state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["kbit/s"] = bytes * 8 / (static_cast<double>(frames) * 0.02) / 1000;
    }

    void OpusSilkOnlyEncode16k(benchmark::State& state)
    {
        const std::vector<std::int16_t>& pcm = Speech16k();
        if (pcm.empty())
        {
            state.SkipWithError("no reference bitstream");
            return;
        }
        std::int64_t frames = 0;
        double bytes = 0;
        int hybrid = 0;
        for (auto _ : state)
        {
            int err = 0;
            OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
            opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
            opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(static_cast<int>(state.range(0))));
            for (std::size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
            {
                std::uint8_t out[1500];
                const int n = opus_encode(enc, &pcm[pos], 320, out, sizeof(out));
                if (n > 0)
                {
                    bytes += n;
                    hybrid += (out[0] >> 3) >= 12; // configurations 0-11 are SILK-only
                }
                ++frames;
                benchmark::DoNotOptimize(out);
            }
            opus_encoder_destroy(enc);
        }
        if (hybrid)
            state.SkipWithError("libopus left SILK-only mode");
        state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["kbit/s"] = bytes * 8 / (static_cast<double>(frames) * 0.02) / 1000;
    }
}

BENCHMARK(SilkEncode16k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(OpusSilkOnlyEncode16k)->Arg(0)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
