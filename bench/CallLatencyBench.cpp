// Mouth-to-ear latency and CPU of the built engine in a call, stage by stage.
//
// The engine runs on a private PulseAudio daemon whose speaker's monitor is looped back
// (module-loopback, 20 ms asked) into a null sink; the engine's microphone is a source over
// that sink's monitor (module-remap-source: the engine takes no monitor for a microphone).
// A peer on 127.0.0.1 sends RTP (bare libopus at 48 kHz, or PCMU) with a 1 kHz burst every
// 2 s; the burst's return is found in the engine's decoded RTP and timed.
//   round trip (engine's share) = burst's return - burst's sending - the loopback's own
//     end-to-end latency (the daemon's module-loopback log) - the peer codec's delay (its
//     encoder and decoder on the same frames in-process)
//   RTP in -> speaker = the burst's playing on the engine's speaker (its monitor, read here,
//     less the daemon's latency of that record stream) - its sending - the peer codec's delay;
//     microphone -> RTP out = the round trip less that
//   playback buffering = the daemon's latency of the engine's sink input (buffer + sink)
//   capture buffering  = the daemon's latency of the engine's source output (buffer + source)
//   decode, encode, bridge = the same frames in-process through the same codecs (Opus: the
//     engine's receive path beside pjmedia's jitter buffer and a bare decode) and through
//     pjmedia's conference as the engine sets it up (48 kHz, 10 ms, the stream port at the
//     codec's rate and 20 ms; resampling in it): CPU per frame and the onset's shift;
//     encode and packetisation = one 20 ms frame + the encoder's delay + its CPU
//   jitter buffer wait = RTP in -> speaker less decode, bridge in and playback buffering;
//     unaccounted = microphone -> RTP out less capture buffering, bridge out, encode and
//     packetisation (both remainders)
//   CPU = /proc schedstat of the engine's threads over the call, per second of call
//   underruns = the daemon's "Actual underrun" lines of the engine's playback stream
//     (debug log; "Implicit" ones counted apart); dropped frames = gaps in the engine's RTP
//     sequence numbers, and how far its RTP clock fell behind the wall clock
// Cases: each codec with the voice chain off for the loop (echo canceller off; the burst
// would be cancelled), with the default voice chain on (its CPU and the speaker's half; no
// round trip, the canceller takes the burst), and with the loop under load (busy loops
// pinned with the engine to the same cores). Each case has a new daemon, warmed by a call
// that is not counted (a daemon's first call starts slowly).
// Options after the benchmark's own: --calls=5 --call_seconds=12 --load_procs=4
// --load_cores=6,7 --noise_cancel=1 --loopback_ms=20.
// No figure is held to a goal here; the program fails only when a call fails.

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchFlag.h"
#include "BenchFigures.h"
#include "BridgeStageCost.h"
#include "CodecStageCost.h"
#include "LatencyCall.h"
#include "Support/PulseDaemon.h"

namespace
{
    struct Options
    {
        int calls = 5;
        int callSeconds = 12;
        int loadProcs = 4;
        std::string loadCores = "6,7";
        bool noiseCancel = true;
        int loopbackMs = 20;
    };
    Options g_options;
    int g_failedCalls = 0;

    // A new daemon for each case, so that no case meets a loopback that an earlier one made
    // raise its latency; the environment points the engine at it.
    std::unique_ptr<TestSupport::PulseDaemon> NewDaemon()
    {
        auto daemon = std::make_unique<TestSupport::PulseDaemon>(std::vector<std::string>{
            "load-module module-null-sink sink_name=micsink sink_properties=device.description=LoopRoom",
            "load-module module-remap-source master=micsink.monitor source_name=loopmic "
            "source_properties=device.description=LoopMic",
            "set-default-source loopmic",
            "load-module module-loopback source=spk.monitor sink=micsink latency_msec=" +
                std::to_string(g_options.loopbackMs) + " log_interval=1 source_dont_move=true sink_dont_move=true",
            "set-log-level 4"});
        if (!daemon->Running()) return daemon;
        daemon->ExportEnvironment();
        // A daemon's first call is slow to start (its first RTP after more than a second,
        // where later ones take some 30 ms): one call, not counted, warms it.
        LatencyCall::Setup warm;
        warm.seconds = 4;
        const LatencyCall::Result r = LatencyCall::Run(*daemon, warm);
        std::fprintf(stderr, "warm-up call on a new daemon: %s, first RTP after %.1f ms\n", r.ok ? "ok" : r.why.c_str(),
                     r.firstRtpMs);
        return daemon;
    }

    cpu_set_t Cores(const std::string& list)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) CPU_SET(std::atoi(item.c_str()), &set);
        return set;
    }

    // A figure over the calls: median and range.
    struct Spread
    {
        double median = 0, lo = 0, hi = 0;
        int n = 0;
    };
    Spread Of(std::vector<double> v)
    {
        Spread s;
        if (v.empty()) return s;
        std::sort(v.begin(), v.end());
        s.median = BenchFigures::Median(v);
        s.lo = v.front();
        s.hi = v.back();
        s.n = static_cast<int>(v.size());
        return s;
    }

    struct Case
    {
        std::string title;
        LatencyCall::Setup setup;
        std::map<std::string, std::vector<double>> figures;   // per call, in the table's order
        std::vector<std::string> order;
        int failed = 0;
    };
    std::vector<std::unique_ptr<Case>> g_cases;
    std::map<int, CodecStageCost::Figures> g_stageCost;   // by codec
    std::map<int, BridgeStageCost::Figures> g_bridgeCost;  // by codec

    const CodecStageCost::Figures& StageCost(PeerCodec::Kind k)
    {
        const int key = static_cast<int>(k);
        auto it = g_stageCost.find(key);
        if (it == g_stageCost.end())
        {
            it = g_stageCost.emplace(key, k == PeerCodec::Kind::Opus ? CodecStageCost::Opus() : CodecStageCost::Pcmu())
                     .first;
            g_bridgeCost[key] = BridgeStageCost::Measure(PeerCodec::Rate(k));
        }
        return it->second;
    }

    void Add(Case& c, const std::string& name, double v)
    {
        if (c.figures.find(name) == c.figures.end()) c.order.push_back(name);
        c.figures[name].push_back(v);
    }

    void RunCase(benchmark::State& state, Case& c)
    {
        const std::unique_ptr<TestSupport::PulseDaemon> daemon = NewDaemon();
        if (!daemon->Running())
        {
            state.SkipWithError(("no PulseAudio daemon: " + daemon->SkipReason()).c_str());
            return;
        }
        const CodecStageCost::Figures cost = StageCost(c.setup.codec);
        for (auto _ : state)
        {
            for (int i = 0; i < g_options.calls; ++i)
            {
                const LatencyCall::Result r = LatencyCall::Run(*daemon, c.setup);
                if (!r.ok)
                {
                    ++c.failed;
                    ++g_failedCalls;
                    std::fprintf(stderr, "%s: call %d failed: %s\n%s\n", c.title.c_str(), i + 1, r.why.c_str(),
                                 r.engineOutput.c_str());
                    continue;
                }
                const double loopback = r.loopbackMs > 0 ? r.loopbackMs : 0;
                const BridgeStageCost::Figures& bridge = g_bridgeCost[static_cast<int>(c.setup.codec)];
                const double decode = cost.decodeDelayMs + cost.decodeUs / 1000;
                const double bridgeIn = bridge.inMs + bridge.us / 2000;
                const double bridgeOut = bridge.outMs + bridge.us / 2000;
                const double encode = 20 + cost.encodeDelayMs + cost.encodeUs / 1000;
                const double rt = !r.rawRoundTripsMs.empty()
                                      ? BenchFigures::Median(r.rawRoundTripsMs) - loopback - cost.peerDelayMs
                                      : -1;
                const double forward =
                    !r.rawToSpeakerMs.empty() ? BenchFigures::Median(r.rawToSpeakerMs) - cost.peerDelayMs : -1;
                // With the canceller on, what comes back is what it left of the burst: no round trip.
                const bool loop = !c.setup.voiceChain;
                if (loop && rt > 0) Add(c, "round trip, engine's share (ms)", rt);
                if (forward > 0)
                {
                    Add(c, "RTP in -> speaker (ms)", forward);
                    Add(c, "  jitter buffer wait, remainder (ms)", forward - decode - bridgeIn - r.playbackMs);
                }
                Add(c, "  decode (ms)", decode);
                Add(c, "  bridge in (with resampling) (ms)", bridgeIn);
                Add(c, "  playback buffering, sink input (ms)", r.playbackMs);
                Add(c, "    of it the sink input's buffer (ms)", r.playbackBufferMs);
                if (loop && rt > 0 && forward > 0)
                {
                    Add(c, "microphone -> RTP out (ms)", rt - forward);
                    Add(c, "  unaccounted, remainder (ms)", rt - forward - r.captureMs - bridgeOut - encode);
                }
                Add(c, "  capture buffering, source output (ms)", r.captureMs);
                Add(c, "    of it the source output's buffer (ms)", r.captureBufferMs);
                Add(c, "  bridge out (with resampling) (ms)", bridgeOut);
                Add(c, "  encode + packetisation (ms)", encode);
                if (loop)
                    Add(c, "bursts found / sent",
                        r.burstsSent > 0 ? double(r.rawRoundTripsMs.size()) / r.burstsSent : 0);
                Add(c, "loopback's own latency, subtracted (ms)", r.loopbackMs);
                Add(c, "first RTP after StreamStartData (ms)", r.firstRtpMs);
                Add(c, "CPU per second of call, engine (ms)", r.cpuMsPerS);
                // Threads that took no measurable time are left out of the table.
                for (const auto& [name, ms] : r.threadCpuMsPerS)
                    if (ms >= 0.05) Add(c, "  thread " + name + " (ms/s)", ms);
                Add(c, "underruns (daemon: actual)", r.underruns);
                Add(c, "underruns (daemon: implicit)", r.implicitUnderruns);
                Add(c, "dropped frames (RTP sequence gaps)", r.seqGaps);
                Add(c, "engine's RTP clock behind wall clock (frames)", r.clockDeficitFrames);
            }
        }
        for (const auto& [name, values] : c.figures)
        {
            std::string key;
            for (char ch : name)
                if (std::isalnum(static_cast<unsigned char>(ch))) key += ch;
                else if (!key.empty() && key.back() != '_') key += '_';
            state.counters[key] = Of(values).median;
        }
        state.counters["failed_calls"] = c.failed;
    }

    void PrintTables()
    {
        std::printf("\nCall latency: medians and ranges over calls (%d calls of %d s each per case)\n", g_options.calls,
                    g_options.callSeconds);
        for (const auto& c : g_cases)
        {
            if (c->order.empty() && c->failed == 0) continue;
            std::printf("\n== %s%s\n", c->title.c_str(),
                        c->failed > 0 ? (" (" + std::to_string(c->failed) + " calls failed)").c_str() : "");
            std::printf("%-52s %10s %21s %4s\n", "figure", "median", "range", "n");
            for (const std::string& name : c->order)
            {
                const Spread s = Of(c->figures[name]);
                char range[64];
                std::snprintf(range, sizeof(range), "%.1f - %.1f", s.lo, s.hi);
                std::printf("%-52s %10.1f %21s %4d\n", name.c_str(), s.median, range, s.n);
            }
        }
        std::printf("\nStages in-process on the same frames (per 20 ms frame; the engine uses pjmedia's own bridge,\n"
                    "G.711 and resampler, so both columns are one for those)\n");
        std::printf("%-8s %-46s %12s %12s %12s\n", "codec", "stage", "engine us", "pjmedia us", "delay ms");
        for (const auto& [key, f] : g_stageCost)
        {
            const char* name = PeerCodec::Name(static_cast<PeerCodec::Kind>(key));
            const bool opus = static_cast<PeerCodec::Kind>(key) == PeerCodec::Kind::Opus;
            std::printf("%-8s %-46s %12.1f %12.1f %12.2f\n", name,
                        opus ? "encode (ours / bare libopus)" : "encode (pjmedia G.711)", f.encodeUs, f.pjEncodeUs,
                        f.encodeDelayMs);
            std::printf("%-8s %-46s %12.1f %12.1f %12.2f\n", name,
                        opus ? "jitter buffer get + decode (ours / pjmedia's)" : "decode (pjmedia G.711 with its PLC)",
                        f.decodeUs, f.pjDecodeUs, f.decodeDelayMs);
            if (opus)
                std::printf("%-8s %-46s %12.2f %12.2f %12s\n", name, "  onset delay, 2 frames held (ms)",
                            f.jbDecodeDelayMs, f.pjJbDecodeDelayMs, "");
            std::printf("%-8s %-46s %12s %12s %12.2f\n", name, "peer's codec delay (subtracted)", "-", "-",
                        f.peerDelayMs);
            if (!opus)
                std::printf("%-8s %-46s %12.1f %12.1f %12.2f\n", name, "  of the bridge: resampling 8->48->8 kHz",
                            f.resampleUs, f.resampleUs, f.resampleDelayMs);
            const BridgeStageCost::Figures& b = g_bridgeCost[key];
            std::printf("%-8s %-46s %12.1f %12.1f %12.2f\n", name, "bridge in (stream port -> speaker)", b.us / 2,
                        b.us / 2, b.inMs);
            std::printf("%-8s %-46s %12.1f %12.1f %12.2f\n", name, "bridge out (microphone -> stream port)", b.us / 2,
                        b.us / 2, b.outMs);
        }
    }
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
    {
        std::string v;
        if (BenchFlag(argv[i], "calls", v)) g_options.calls = std::max(1, std::atoi(v.c_str()));
        else if (BenchFlag(argv[i], "call_seconds", v)) g_options.callSeconds = std::max(4, std::atoi(v.c_str()));
        else if (BenchFlag(argv[i], "load_procs", v)) g_options.loadProcs = std::max(0, std::atoi(v.c_str()));
        else if (BenchFlag(argv[i], "load_cores", v)) g_options.loadCores = v;
        else if (BenchFlag(argv[i], "noise_cancel", v)) g_options.noiseCancel = v != "0";
        else if (BenchFlag(argv[i], "loopback_ms", v)) g_options.loopbackMs = std::max(1, std::atoi(v.c_str()));
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    for (PeerCodec::Kind codec : {PeerCodec::Kind::Opus, PeerCodec::Kind::Pcmu})
    {
        struct Mode
        {
            const char* name;
            const char* title;
            bool voiceChain;
            bool loaded;
        };
        for (const Mode m : {Mode{"Loop", "voice chain off (loop), idle", false, false},
                             Mode{"VoiceChain", "default voice chain on (CPU; the canceller may take the burst)", true,
                                  false},
                             Mode{"LoopLoaded", "voice chain off (loop), loaded", false, true}})
        {
            auto c = std::make_unique<Case>();
            c->title = std::string(PeerCodec::Name(codec)) + ", " + m.title;
            c->setup.codec = codec;
            c->setup.voiceChain = m.voiceChain;
            c->setup.noiseCancel = g_options.noiseCancel;
            c->setup.seconds = g_options.callSeconds;
            if (m.loaded)
            {
                c->setup.loadProcesses = g_options.loadProcs;
                c->setup.loadCores = Cores(g_options.loadCores);
                c->title += " (" + std::to_string(g_options.loadProcs) + " busy loops with the engine on cores " +
                            g_options.loadCores + ")";
            }
            Case* raw = c.get();
            benchmark::RegisterBenchmark(("BM_CallLatency/" + std::string(PeerCodec::Name(codec)) + "/" + m.name).c_str(),
                                         [raw](benchmark::State& state) { RunCase(state, *raw); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            g_cases.push_back(std::move(c));
        }
    }

    // The in-process stages alone (no daemon, no engine).
    benchmark::RegisterBenchmark("BM_CallLatency/StageCost", [](benchmark::State& state) {
        for (auto _ : state)
            for (PeerCodec::Kind codec : {PeerCodec::Kind::Opus, PeerCodec::Kind::Pcmu}) StageCost(codec);
        for (const auto& [key, f] : g_stageCost)
        {
            const std::string name = PeerCodec::Name(static_cast<PeerCodec::Kind>(key));
            state.counters[name + "_encode_us"] = f.encodeUs;
            state.counters[name + "_decode_us"] = f.decodeUs;
            state.counters[name + "_encode_delay_ms"] = f.encodeDelayMs;
            state.counters[name + "_peer_delay_ms"] = f.peerDelayMs;
        }
    })->Iterations(1);

    benchmark::RunSpecifiedBenchmarks();
    PrintTables();
    benchmark::Shutdown();
    return g_failedCalls > 0 ? 1 : 0;
}
