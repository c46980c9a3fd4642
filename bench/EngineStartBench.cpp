// Engine start: the time from starting the engine program to its ClientInfo at the
// controller, and from the controller's StreamStartData to the first RTP packet at the far
// end, beside a bare program that takes the same road in stock pjmedia calls alone
// (EngineStartBare). Both run on the private PulseAudio daemon's null devices, over loopback.
//   Goal: first RTP within 1.2x the bare program's time plus 50 ms.
// Each side runs c_runs times; the figures are medians, in milliseconds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include "BenchFigures.h"
#include "EngineStartWire.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    namespace Wire = EngineStartWire;

    constexpr int c_runs = 7;
    constexpr int c_waitMs = 20000;
    constexpr int c_cmdAudioDeviceList = 3;
    constexpr int c_cmdDevVolume = 4;
    constexpr int c_localRtpPort = 8100;

    using BenchFigures::Median;
    using BenchFigures::Ms;

    struct Run
    {
        bool ok = false;
        double toClientInfo = 0;   // program start to ClientInfo
        double toReady = 0;        // program start to the end of its set-up records
        double toFirstRtp = 0;     // StreamStartData to the first RTP packet
    };

    // The bare program, spawned with the environment of this one (the daemon's PULSE_SERVER).
    class BareProcess
    {
    public:
        void Start(int controllerPort)
        {
            std::string bin = ENGINE_START_BARE;
            std::string port = std::to_string(controllerPort);
            char* argv[] = {bin.data(), port.data(), nullptr};
            posix_spawn_file_actions_t fa;
            ::posix_spawn_file_actions_init(&fa);
            ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
            ::posix_spawn(&m_pid, bin.c_str(), &fa, nullptr, argv, environ);
            ::posix_spawn_file_actions_destroy(&fa);
        }
        int WaitExit(int boundMs)
        {
            const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
            while (m_pid > 0 && Clock::now() < end)
            {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            Kill();
            return -1;
        }
        void Kill()
        {
            if (m_pid <= 0) return;
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        ~BareProcess() { Kill(); }

    private:
        pid_t m_pid = -1;
    };

    // One start and one call's first packet; `start` launches the program against the port.
    template <class Start>
    Run MeasureOnce(Start start, bool engine)
    {
        Run run;
        Wire::Socket listener(SOCK_STREAM);
        const int controlPort = listener.Listen();
        Wire::Socket rtpPeer(SOCK_DGRAM);
        const int peerPort = rtpPeer.Bind();

        const auto t0 = Clock::now();
        start(controlPort);
        const int fd = listener.Accept(c_waitMs);
        if (fd < 0) return run;
        Wire::Socket control(fd, true);

        std::int32_t cmd = -1;
        std::string payload;
        do
            if (!control.ReadPacket(cmd, payload, c_waitMs)) return run;
        while (cmd != Wire::c_cmdClientInfo);
        run.toClientInfo = Ms(Clock::now() - t0);
        // The engine opens its media side after ClientInfo: its device lists and the speaker
        // volume come last. The bare program has done all of it before.
        if (engine)
        {
            bool lists = false;
            do
            {
                if (!control.ReadPacket(cmd, payload, c_waitMs)) return run;
                lists = lists || cmd == c_cmdAudioDeviceList;
            } while (!(lists && cmd == c_cmdDevVolume));
        }
        run.toReady = Ms(Clock::now() - t0);

        const std::string request = Wire::Packet(
            true, Wire::c_cmdStreamStartData,
            Wire::TextFields({"bench", Wire::Sdp(c_localRtpPort), Wire::Sdp(peerPort)}));
        const auto t2 = Clock::now();
        if (!control.WriteAll(request)) return run;
        if (!rtpPeer.Wait(c_waitMs)) return run;
        run.toFirstRtp = Ms(Clock::now() - t2);
        run.ok = true;
        return run;
    }

    struct Figures
    {
        double toClientInfo = 0;
        double toReady = 0;
        double toFirstRtp = 0;
        int failed = 0;
    };

    Figures g_engine;
    Figures g_bare;

    template <class One>
    Figures Repeat(One one)
    {
        std::vector<double> info, ready, rtp;
        Figures f;
        for (int i = 0; i < c_runs; ++i)
        {
            const Run r = one();
            if (!r.ok)
            {
                ++f.failed;
                continue;
            }
            info.push_back(r.toClientInfo);
            ready.push_back(r.toReady);
            rtp.push_back(r.toFirstRtp);
        }
        f.toClientInfo = Median(info);
        f.toReady = Median(ready);
        f.toFirstRtp = Median(rtp);
        return f;
    }

    void Report(benchmark::State& state, const Figures& f)
    {
        state.counters["start_to_clientinfo_ms"] = f.toClientInfo;
        state.counters["start_to_ready_ms"] = f.toReady;
        state.counters["ssd_to_first_rtp_ms"] = f.toFirstRtp;
        state.counters["failed_runs"] = f.failed;
    }

    void BM_EngineStart(benchmark::State& state)
    {
        if (!BenchDaemon::Ready(state)) return;
        for (auto _ : state)
        {
            g_engine = Repeat([] {
                EngineTest::EngineProcess engine("SN_DelayExit = 0\r\n");
                const Run r = MeasureOnce(
                    [&](int port) {
                        engine.Start({"VMware", std::to_string(::getpid()), "127.0.0.1:" + std::to_string(port)});
                    },
                    true);
                // Closing the controller ends the engine.
                if (engine.WaitExit(c_waitMs) != 0) std::fprintf(stderr, "engine:\n%s\n", engine.Output().c_str());
                return r;
            });
        }
        Report(state, g_engine);
    }
    BENCHMARK(BM_EngineStart)->Iterations(1)->Unit(benchmark::kMillisecond);

    void BM_BarePjmediaStart(benchmark::State& state)
    {
        if (!BenchDaemon::Ready(state)) return;
        for (auto _ : state)
        {
            g_bare = Repeat([] {
                BareProcess bare;
                const Run r = MeasureOnce([&](int port) { bare.Start(port); }, false);
                bare.WaitExit(c_waitMs);
                return r;
            });
        }
        Report(state, g_bare);
    }
    BENCHMARK(BM_BarePjmediaStart)->Iterations(1)->Unit(benchmark::kMillisecond);

    // The goal: engine's first RTP <= 1.2 x bare + 50 ms (goal_met 1).
    void BM_EngineOverBare(benchmark::State& state)
    {
        for (auto _ : state) benchmark::DoNotOptimize(g_bare);
        state.counters["first_rtp_ratio"] = g_bare.toFirstRtp > 0 ? g_engine.toFirstRtp / g_bare.toFirstRtp : 0;
        state.counters["first_rtp_limit_ms"] = 1.2 * g_bare.toFirstRtp + 50;
        state.counters["goal_met"] = g_engine.toFirstRtp <= 1.2 * g_bare.toFirstRtp + 50 ? 1 : 0;
        state.counters["clientinfo_ratio"] =
            g_bare.toClientInfo > 0 ? g_engine.toClientInfo / g_bare.toClientInfo : 0;
    }
    BENCHMARK(BM_EngineOverBare)->Iterations(1);
}

BENCHMARK_MAIN();
