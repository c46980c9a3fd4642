// Device switch: how long two running calls lose their RTP when the controller switches the
// sound devices. The engine program runs on the private PulseAudio daemon's null devices with
// two calls to loopback peers that send a tone (so that the engine's voice detection keeps its
// RTP going); the controller then sends SetAudioDeviceRequest c_switches times.
// Per switch: the time from the request to the first packet of the re-created streams at the
// later of the two peers, and the largest gap between two packets at either peer.
//   Goal: RTP resumes within 1000 ms of the request and no gap at a peer is longer.
// The figures are medians, in milliseconds.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DesktopWire/ControlWire.h"
#include "BenchDaemon.h"
#include "BenchFigures.h"
#include "EngineStartWire.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    namespace Wire = EngineStartWire;

    constexpr int c_switches = 7;
    constexpr int c_waitMs = 20000;
    constexpr int c_settleMs = 1000;    // calls running before each switch
    constexpr int c_observeMs = 2500;   // watched after each switch
    constexpr int c_cmdDeviceLists = 3;
    constexpr int c_cmdDevVolume = 4;
    constexpr int c_reqSetAudioDevice = 6;
    constexpr int c_goalMs = 1000;

    using BenchFigures::Median;
    using BenchFigures::Ms;

    std::uint8_t ToUlaw(int s)
    {
        const int sign = s < 0 ? 0x80 : 0;
        int m = std::min(std::abs(s), 32635) + 0x84;
        int exp = 7;
        for (int mask = 0x4000; (m & mask) == 0 && exp > 0; mask >>= 1) --exp;
        const int mant = (m >> (exp + 3)) & 0x0f;
        return static_cast<std::uint8_t>(~(sign | (exp << 4) | mant));
    }

    // A loopback RTP peer: keeps the arrival time and SSRC of every PCMU packet, and once it
    // knows the engine's port sends it a 440 Hz tone every 20 ms.
    struct Peer
    {
        struct In
        {
            Clock::time_point at;
            std::uint32_t ssrc;
        };

        Wire::Socket sock{SOCK_DGRAM};
        int port = sock.Bind();
        int enginePort = 0;
        std::uint16_t seq = 1;
        std::uint32_t phase = 0;
        std::vector<In> in;

        void Receive()
        {
            std::array<char, 2048> buf{};
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(sock.Fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12 || (static_cast<std::uint8_t>(buf[1]) & 0x7f) != 0) return;
            enginePort = ntohs(from.sin_port);
            in.push_back({Clock::now(), Wire::GetBe32(std::string(buf.data(), 12), 8)});
        }

        void Send()
        {
            if (enginePort == 0) return;
            std::string pkt(12, '\0');
            pkt[0] = static_cast<char>(0x80);
            pkt[2] = static_cast<char>(seq >> 8);
            pkt[3] = static_cast<char>(seq & 0xff);
            const std::uint32_t ts = seq * 160u;
            for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
            pkt[8] = 0x12;
            pkt[11] = static_cast<char>(port & 0xff);
            ++seq;
            for (int i = 0; i < 160; ++i, ++phase)
                pkt.push_back(static_cast<char>(ToUlaw(static_cast<int>(8000 * std::sin(2 * M_PI * 440 * phase / 8000.0)))));
            const sockaddr_in to = Wire::Loopback(enginePort);
            ::sendto(sock.Fd(), pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    };

    // Both peers for ms: receive as packets come, send every 20 ms.
    void Pump(std::array<Peer, 2>& peers, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        auto nextSend = Clock::now();
        while (Clock::now() < end)
        {
            if (Clock::now() >= nextSend)
            {
                for (Peer& p : peers) p.Send();
                nextSend += std::chrono::milliseconds(20);
            }
            std::array<pollfd, 2> fds{pollfd{peers[0].sock.Fd(), POLLIN, 0}, pollfd{peers[1].sock.Fd(), POLLIN, 0}};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now()).count();
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, std::min<long>(wait, 5)))) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) peers[i].Receive();
        }
    }

    struct Switch
    {
        bool ok = false;
        double toResume = 0;   // request to the re-created streams' first packet, the later peer
        double largestGap = 0;
    };

    Switch MeasureSwitch(Wire::Socket& control, std::array<Peer, 2>& peers)
    {
        Switch s;
        for (Peer& p : peers) p.in.clear();
        Pump(peers, c_settleMs);
        std::array<std::uint32_t, 2> oldSsrc{};
        for (std::size_t i = 0; i < peers.size(); ++i)
        {
            if (peers[i].in.empty()) return s;
            oldSsrc[i] = peers[i].in.back().ssrc;
        }
        // Names the system does not have: the switch falls back to the defaults each time.
        const std::string request = DesktopWire::Request(
            c_reqSetAudioDevice,
            DesktopWire::Fields().Wide(L"").Wide(L"OtherMic").Wide(L"").Wide(L"OtherSpk").Payload());
        const auto t0 = Clock::now();
        if (!control.WriteAll(request)) return s;
        Pump(peers, c_observeMs);

        for (std::size_t i = 0; i < peers.size(); ++i)
        {
            const std::vector<Peer::In>& in = peers[i].in;
            auto resumed = std::find_if(in.begin(), in.end(),
                                        [&](const Peer::In& r) { return r.at > t0 && r.ssrc != oldSsrc[i]; });
            if (resumed == in.end()) return s;
            s.toResume = std::max(s.toResume, Ms(resumed->at - t0));
            for (std::size_t k = 1; k < in.size(); ++k) s.largestGap = std::max(s.largestGap, Ms(in[k].at - in[k - 1].at));
        }
        s.ok = true;
        return s;
    }

    // The engine started against a listener, through its set-up records.
    bool StartEngine(EngineTest::EngineProcess& engine, Wire::Socket& listener, std::unique_ptr<Wire::Socket>& control)
    {
        const int port = listener.Listen();
        engine.Start({"VMware", std::to_string(::getpid()), "127.0.0.1:" + std::to_string(port)});
        const int fd = listener.Accept(c_waitMs);
        if (fd < 0) return false;
        control = std::make_unique<Wire::Socket>(fd, true);
        std::int32_t cmd = -1;
        std::string payload;
        bool lists = false;
        do
        {
            if (!control->ReadPacket(cmd, payload, c_waitMs)) return false;
            lists = lists || cmd == c_cmdDeviceLists;
        } while (!(lists && cmd == c_cmdDevVolume));
        return true;
    }

    void BM_DeviceSwitchRtpGap(benchmark::State& state)
    {
        if (!BenchDaemon::Ready(state)) return;
        std::vector<double> resume, gap;
        int failed = 0;
        for (auto _ : state)
        {
            EngineTest::EngineProcess engine("SN_DelayExit = 0\r\n");
            Wire::Socket listener(SOCK_STREAM);
            std::unique_ptr<Wire::Socket> control;
            if (!StartEngine(engine, listener, control))
            {
                state.SkipWithError("the engine did not start");
                std::fprintf(stderr, "engine:\n%s\n", engine.Output().c_str());
                return;
            }
            std::array<Peer, 2> peers;
            for (std::size_t i = 0; i < peers.size(); ++i)
            {
                const std::string name = "call" + std::to_string(i);
                control->WriteAll(Wire::Packet(true, Wire::c_cmdStreamStartData,
                                               Wire::TextFields({name, Wire::Sdp(8100), Wire::Sdp(peers[i].port)})));
            }
            for (int i = 0; i < c_switches; ++i)
            {
                const Switch s = MeasureSwitch(*control, peers);
                if (!s.ok)
                {
                    ++failed;
                    continue;
                }
                resume.push_back(s.toResume);
                gap.push_back(s.largestGap);
            }
            control.reset();
            // Closing the controller ends the engine.
            if (engine.WaitExit(c_waitMs) != 0) std::fprintf(stderr, "engine:\n%s\n", engine.Output().c_str());
        }
        const double resumeMs = Median(resume);
        const double gapMs = Median(gap);
        state.counters["switch_to_rtp_ms"] = resumeMs;
        state.counters["switch_to_rtp_max_ms"] = resume.empty() ? 0 : *std::max_element(resume.begin(), resume.end());
        state.counters["largest_gap_ms"] = gapMs;
        state.counters["failed_switches"] = failed;
        state.counters["goal_met"] = !resume.empty() && resumeMs <= c_goalMs && gapMs <= c_goalMs ? 1 : 0;
    }
    BENCHMARK(BM_DeviceSwitchRtpGap)->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
