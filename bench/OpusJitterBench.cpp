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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include "EngineControl.h"
#include "EngineStartWire.h"
#include "PjOpus/OpusTonePackets.h"
#include "Support/RtpPacket.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    namespace Wire = EngineStartWire;
    using PjOpusTest::Segment;

    constexpr int c_waitMs = 20000;
    constexpr int c_engineRtpPort = 8100;
    constexpr unsigned c_recordRate = 48000;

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

    // The speaker's monitor, 10 ms at a time.
    class Recorder
    {
    public:
        Recorder()
        {
            const pa_sample_spec ss{PA_SAMPLE_S16LE, c_recordRate, 1};
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = c_recordRate / 100 * 2;
            int err = 0;
            m_pa = pa_simple_new(nullptr, "opus-jitter-bench", PA_STREAM_RECORD, "spk.monitor", "rec", &ss, nullptr,
                                 &attr, &err);
            if (m_pa) m_thread = std::thread([this] { Run(); });
        }
        ~Recorder() { Stop(); }
        bool Ok() const { return m_pa != nullptr; }
        // The power of each 10 ms window recorded.
        std::vector<double> Stop()
        {
            m_stop = true;
            if (m_thread.joinable()) m_thread.join();
            if (m_pa) pa_simple_free(m_pa);
            m_pa = nullptr;
            return m_powers;
        }

    private:
        void Run()
        {
            std::vector<std::int16_t> buf(c_recordRate / 100);
            int err = 0;
            while (!m_stop)
            {
                if (pa_simple_read(m_pa, buf.data(), buf.size() * 2, &err) < 0) return;
                double p = 0;
                for (std::int16_t s : buf) p += static_cast<double>(s) * s;
                m_powers.push_back(p / static_cast<double>(buf.size()));
            }
        }

        pa_simple* m_pa = nullptr;
        std::thread m_thread;
        std::atomic<bool> m_stop{false};
        std::vector<double> m_powers;
    };

    struct Result
    {
        bool ok = false;
        std::string why;
        unsigned windows = 0;
        unsigned gapped = 0;
        unsigned packets = 0;
    };

    // The call: the engine started, its call set up to the far end's socket, the packets sent
    // on their schedule while the speaker is recorded; then the controller closes.
    Result RunCall(const std::vector<Segment>& segments, const std::string& ptime)
    {
        Result r;
        EngineTest::EngineProcess engine("SN_DelayExit = 0\r\nAecAudioDelayMaxMs = 0\r\n");
        EngineControl control(engine, c_waitMs);

        // The far end's socket; the engine's first RTP to it says the call is up.
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(self);
        ::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof(self));
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&self), &len);
        const int port = ntohs(self.sin_port);
        pollfd pfd{udp, POLLIN, 0};
        if (!control.Ready())
            r.why = control.Why();
        else if (!control.Send(Wire::Packet(true, Wire::c_cmdStreamStartData,
                                                 Wire::TextFields({"bench", Sdp(c_engineRtpPort, ptime), Sdp(port, ptime)}))) ||
                 ::poll(&pfd, 1, c_waitMs) <= 0)
            r.why = "no RTP from the engine";
        else
        {
            // Every packet and when it leaves: its sending time plus a seeded delay, in order.
            struct Out
            {
                std::int64_t atUs;
                std::vector<unsigned char> rtp;
            };
            std::vector<Out> out;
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

            // Sent to where the engine's RTP comes from.
            sockaddr_in to{};
            socklen_t toLen = sizeof(to);
            char first[2048];
            ::recvfrom(udp, first, sizeof(first), 0, reinterpret_cast<sockaddr*>(&to), &toLen);
            Recorder rec;
            const auto start = Clock::now();
            for (const Out& o : out)
            {
                std::this_thread::sleep_until(start + std::chrono::microseconds(o.atUs));
                ::sendto(udp, o.rtp.data(), o.rtp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                char drop[2048];
                while (::recv(udp, drop, sizeof(drop), MSG_DONTWAIT) >= 0) {}
            }
            const bool recorded = rec.Ok();
            const std::vector<double> powers = rec.Stop();
            r.packets = static_cast<unsigned>(out.size());

            // From 1.5 s after the tone first sounds to 0.5 s before the sending ended.
            const std::size_t sent = static_cast<std::size_t>(sendUs / 10000);
            std::size_t onset = 0;
            while (onset < powers.size() && powers[onset] < 300.0 * 300.0) ++onset;
            const std::size_t from = onset + 150, to_ = std::min(powers.size(), onset + sent - 50);
            if (recorded && from + 100 < to_)
            {
                std::vector<double> w(powers.begin() + static_cast<long>(from), powers.begin() + static_cast<long>(to_));
                std::vector<double> sorted = w;
                std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
                const double floor = sorted[sorted.size() / 2] / std::pow(10.0, 1.2);
                r.windows = static_cast<unsigned>(w.size());
                r.gapped = static_cast<unsigned>(std::count_if(w.begin(), w.end(), [&](double p) { return p < floor; }));
                r.ok = r.why.empty();
            }
            else if (r.why.empty())
                r.why = "the tone was not heard at the speaker (" + std::to_string(powers.size()) + " windows recorded)";
        }
        ::close(udp);
        control.Close();    // closing the controller ends the engine
        const int exit = engine.WaitExit(c_waitMs);
        if (exit != 0)
        {
            r.ok = false;
            r.why += "; the engine ended with " + std::to_string(exit);
        }
        if (!r.ok) r.why += "\n" + engine.Output();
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

    bool Flag(const char* arg, const char* name, std::string& value)
    {
        const std::string prefix = std::string("--") + name + "=";
        if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
        value = arg + prefix.size();
        return true;
    }

    std::vector<std::unique_ptr<Case>> g_cases;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
    {
        std::string v;
        if (Flag(argv[i], "seconds", v)) g_options.seconds = std::max(4, std::atoi(v.c_str()));
        else if (Flag(argv[i], "jitter_ms", v)) g_options.jitterMs = std::max(0, std::atoi(v.c_str()));
        else if (Flag(argv[i], "seed", v)) g_options.seed = static_cast<unsigned>(std::atoi(v.c_str()));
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
