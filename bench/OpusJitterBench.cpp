// Gaps at the engine's speaker when a far end sends Opus packets of any duration under network
// jitter.
//
// The built engine runs on a private PulseAudio daemon; a far end on 127.0.0.1 sends it a
// steady 1 kHz tone in Opus packets of one layout (2.5 to 60 ms frames, up to 120 ms a
// packet; its SDP gives the packet's time as a=ptime where whole), or of several one after
// another, each packet late by a seeded random 0..jitter ms, in order. The speaker's monitor
// is recorded in 10 ms windows; from 1.5 s after the tone first sounds to 0.5 s before the
// sending ends, the share of windows more than 12 dB under the median window is the figure
// ("gapped_pct"). A steady tone has no quiet windows: each one is a gap in the playback.
// Options after the benchmark's own: --seconds=10 --jitter_ms=20 --seed=7.
// No figure is held to a goal here; the program fails only when a call fails.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include "BenchFlag.h"
#include "PjOpus/OpusTonePackets.h"
#include "Support/RtpPacket.h"
#include "ToneCall.h"

namespace
{
    using PjOpusTest::Segment;

    struct Options
    {
        int seconds = 10;
        int jitterMs = 20;
        unsigned seed = 7;
    } g_options;
    int g_failedCalls = 0;

    std::string Sdp(int port, const std::string& ptime)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP 105\r\na=rtpmap:105 opus/48000\r\n" +
               (ptime.empty() ? "" : "a=ptime:" + ptime + "\r\n") + "a=sendrecv\r\n";
    }

    struct Result
    {
        bool ok = false;
        std::string why;
        unsigned windows = 0;
        unsigned gapped = 0;
        unsigned packets = 0;
    };

    // The call, its packets sent on their schedule while the speaker is recorded.
    Result RunCall(const std::vector<Segment>& segments, const std::string& ptime)
    {
        Result r;
        // Every packet and when it leaves: its sending time plus a seeded delay, in order.
        std::vector<ToneCall::Out> out;
        PjOpusTest::TonePackets tone;
        std::mt19937 gen(g_options.seed);
        std::uniform_int_distribution<int> jitter(0, g_options.jitterMs * 1000);
        std::int64_t sendUs = 0, lastUs = 0;
        std::uint32_t ts = 0x7FFF0000u;
        unsigned seq = 100;
        for (const Segment& s : segments)
            for (unsigned at = 0; at < s.ms * 1000; at += s.frameUs * s.frames)
            {
                const std::vector<unsigned char> pkt = tone.Next(s);
                if (pkt.empty()) r.why = "the encoder made no packet of the layout";
                lastUs = std::max(lastUs, sendUs + jitter(gen));
                out.push_back({lastUs, TestSupport::RtpPacket(105, seq++, ts, 0x0FF5, pkt)});
                sendUs += s.frameUs * s.frames;
                ts += s.frameUs * s.frames * 48 / 1000;
            }
        const ToneCall::Played played =
            ToneCall::Run("opus-jitter-bench", "SN_DelayExit = 0\r\nAecAudioDelayMaxMs = 0\r\n",
                          Sdp(ToneCall::c_engineRtpPort, ptime), [&](int port) { return Sdp(port, ptime); }, out);
        r.packets = static_cast<unsigned>(out.size());
        if (!played.why.empty())
        {
            r.why += played.why;
            return r;
        }

        // From 1.5 s after the tone first sounds to 0.5 s before the sending ended.
        const std::vector<ToneCall::Window>& w = played.windows;
        const std::size_t sent = static_cast<std::size_t>(sendUs / 10000);
        const std::size_t onset = ToneCall::Onset(w, 300.0 * 300.0);
        const std::size_t from = onset + 150, to = std::min(w.size(), onset + sent - 50);
        if (from + 100 < to)
        {
            const double floor = ToneCall::MedianPower(w, from, to) / std::pow(10.0, 1.2);
            r.windows = static_cast<unsigned>(to - from);
            r.gapped = static_cast<unsigned>(
                std::count_if(w.begin() + static_cast<long>(from), w.begin() + static_cast<long>(to),
                              [&](const ToneCall::Window& x) { return x.power < floor; }));
            r.ok = r.why.empty();
        }
        else if (r.why.empty())
            r.why = "the tone was not heard at the speaker (" + std::to_string(w.size()) + " windows recorded)";
        return r;
    }

    struct Case
    {
        std::string name;
        std::string ptime;
        std::vector<Segment> segments;    // ms filled in at run time where 0
    };

    void RunCase(benchmark::State& state, const Case& c)
    {
        if (!BenchDaemon::Ready(state)) return;
        std::vector<Segment> segments = c.segments;
        for (Segment& s : segments)
            if (s.ms == 0) s.ms = static_cast<unsigned>(g_options.seconds) * 1000;
        Result r;
        for (auto _ : state) r = RunCall(segments, c.ptime);
        if (!r.ok)
        {
            ++g_failedCalls;
            state.SkipWithError(r.why.c_str());
            return;
        }
        state.counters["windows"] = r.windows;
        state.counters["gapped"] = r.gapped;
        state.counters["gapped_pct"] = 100.0 * r.gapped / std::max(1u, r.windows);
        state.counters["packets"] = r.packets;
    }

    std::vector<std::unique_ptr<Case>> g_cases;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
    {
        std::string v;
        if (BenchFlag(argv[i], "seconds", v)) g_options.seconds = std::max(4, std::atoi(v.c_str()));
        else if (BenchFlag(argv[i], "jitter_ms", v)) g_options.jitterMs = std::max(0, std::atoi(v.c_str()));
        else if (BenchFlag(argv[i], "seed", v)) g_options.seed = static_cast<unsigned>(std::atoi(v.c_str()));
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const Case cases[] = {
        {"2_5ms", "", {{2500, 1, 0}}},
        {"5ms", "5", {{5000, 1, 0}}},
        {"10ms", "10", {{10000, 1, 0}}},
        {"20ms", "20", {{20000, 1, 0}}},
        {"40ms_silk", "40", {{40000, 1, 0, true}}},
        {"60ms_silk", "60", {{60000, 1, 0, true}}},
        {"60ms_of_20ms", "60", {{20000, 3, 0}}},
        {"120ms_of_20ms", "120", {{20000, 6, 0}}},
        {"changes", "10",
         {{10000, 1, 2000}, {20000, 1, 1500}, {2500, 1, 1500}, {60000, 1, 1500, true}, {5000, 2, 1500},
          {20000, 6, 1500}, {10000, 1, 1500}}},
    };
    for (const Case& c : cases)
    {
        g_cases.push_back(std::make_unique<Case>(c));
        const Case* raw = g_cases.back().get();
        benchmark::RegisterBenchmark(("BM_OpusJitter/" + c.name).c_str(),
                                     [raw](benchmark::State& state) { RunCase(state, *raw); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failedCalls > 0 ? 1 : 0;
}
