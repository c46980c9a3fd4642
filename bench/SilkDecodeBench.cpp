// SILK decoding: cost per 20 ms frame at 16 kHz through our library's C interface, beside
// libopus decoding its own SILK-only mode (wideband, 16 kHz output, the same 20 kbit/s) of
// the same speech: our decoder's output of the reference bitstream, re-encoded by libopus.
//   Goal: our decoder within 1.5x of libopus's.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include "SilkBench.h"

namespace
{
    using SilkBench::Packet;

    // The reference speech as our decoder gives it, encoded by libopus in SILK-only mode.
    const std::vector<Packet>& OpusPackets()
    {
        static const std::vector<Packet> packets = [] {
            const std::vector<std::int16_t>& pcm = SilkBench::Speech16k();
            int err = 0;
            OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
            opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
            opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(2));
            std::vector<Packet> out;
            for (std::size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
            {
                std::uint8_t buf[1500];
                const int n = opus_encode(enc, &pcm[pos], 320, buf, sizeof(buf));
                if (n > 0)
                    out.emplace_back(buf, buf + n);
            }
            opus_encoder_destroy(enc);
            return out;
        }();
        return packets;
    }

    void SilkDecode16k(benchmark::State& state)
    {
        const std::vector<Packet>& packets = SilkBench::Packets16k();
        if (packets.empty())
        {
            state.SkipWithError("no reference bitstream");
            return;
        }
        std::int64_t frames = 0;
        std::vector<std::int16_t> pcm;
        pcm.reserve(640 * 5);
        for (auto _ : state)
        {
            SilkBench::Decoder dec;
            for (const Packet& p : packets)
            {
                pcm.clear();
                frames += dec.DecodePacket(p, pcm);
            }
            benchmark::DoNotOptimize(pcm.data());
        }
        // Seconds of CPU per 20 ms frame (shown with its SI prefix, e.g. 14u).
        state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void OpusSilkOnlyDecode16k(benchmark::State& state)
    {
        const std::vector<Packet>& packets = OpusPackets();
        int silkOnly = 0;
        for (const Packet& p : packets)
            silkOnly += (p[0] >> 3) < 12;  // configurations 0-11 are SILK-only
        if (packets.empty() || silkOnly != static_cast<int>(packets.size()))
        {
            state.SkipWithError("libopus did not stay in SILK-only mode");
            return;
        }
        std::int64_t frames = 0;
        std::int16_t pcm[320];
        for (auto _ : state)
        {
            int err = 0;
            OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
            for (const Packet& p : packets)
            {
                if (opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm, 320, 0) == 320)
                    ++frames;
            }
            benchmark::DoNotOptimize(pcm);
            opus_decoder_destroy(dec);
        }
        // Seconds of CPU per 20 ms frame (shown with its SI prefix, e.g. 14u).
        state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        double bytes = 0;
        for (const Packet& p : packets)
            bytes += static_cast<double>(p.size());
        state.counters["kbit/s"] = bytes * 8 / (static_cast<double>(packets.size()) * 0.02) / 1000;
    }
}

BENCHMARK(SilkDecode16k)->Unit(benchmark::kMillisecond);
BENCHMARK(OpusSilkOnlyDecode16k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
