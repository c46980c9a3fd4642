/*
 * Runs one measured call and gathers its figures into a Result. Setup picks the codec, the
 * engine's settings and the load; Run then joins what the peer counted, what the speaker probe
 * heard, stream latencies polled from pactl, the daemon's log and two snapshots of thread CPU. The
 * log position and the probe are taken before the peer sends, and the peer is stopped before its
 * figures are read. The controller has to close before the engine's exit is awaited. A failure
 * comes back as ok false with the reason in why.
 */
#pragma once

// One call of the latency benchmark: the built engine started against a controller played
// here, its call set up to the peer on 127.0.0.1 (StreamStartData), the peer's bursts sent
// for the call's length while the daemon's stream figures and the engine's threads' CPU are
// read; then the controller closes and the engine ends.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchFigures.h"
#include "CpuLoad.h"
#include "EngineControl.h"
#include "EngineStartWire.h"
#include "LatencyPeer.h"
#include "PulseFigures.h"
#include "SpeakerProbe.h"
#include "Support/PulseDaemon.h"
#include "ThreadCpu.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace LatencyCall
{
    using Clock = std::chrono::steady_clock;
    namespace Wire = EngineStartWire;

    // Applies separately to each wait: the set-up, the first RTP packet and the engine's exit.
    constexpr int c_waitMs = 20000;
    // Goes into the engine's own SDP, the second text of StreamStartData; the peer's port goes
    // into the third.
    constexpr int c_engineRtpPort = 8100;

    struct Setup
    {
        PeerCodec::Kind codec = PeerCodec::Kind::Opus;
        bool voiceChain = false;     // false: echo canceller (and with it gain control) off
        bool noiseCancel = true;     // with the voice chain off, whether its denoiser stays
        // Also sets how many latency readings there are: one each 1.5 s before the end, so 12 s
        // give at most 7.
        int seconds = 12;
        int loadProcesses = 0;       // busy loops beside the engine, on loadCores
        // Has to be filled when loadProcesses is above 0, because the engine is pinned to these
        // cores as well.
        cpu_set_t loadCores{};
    };

    struct Result
    {
        // True only if RTP came, the engine's process was found and it ended with exit code 0.
        bool ok = false;
        std::string why;
        double firstRtpMs = 0;                 // StreamStartData to the first RTP at the peer
        std::vector<double> rawRoundTripsMs;   // per burst, loopback and codec delays still in
        std::vector<double> rawToSpeakerMs;    // per burst: sending to the speaker's playing, codec delay in
        int burstsSent = 0;
        double playbackMs = 0;                 // the engine's sink input: buffer + sink latency
        double playbackBufferMs = 0;
        double captureMs = 0;                  // the engine's source output: buffer + source latency
        double captureBufferMs = 0;
        // Stays -1 when neither the daemon's log nor the stream lists gave a figure.
        double loopbackMs = -1;                // module-loopback's own end-to-end latency
        // The sum over the engine's threads; 1000 would be one core kept fully busy.
        double cpuMsPerS = 0;
        std::map<std::string, double> threadCpuMsPerS;
        int underruns = 0;                     // the daemon's "Actual underrun" of the engine's playback
        int implicitUnderruns = 0;
        int seqGaps = 0;
        double clockDeficitFrames = 0;
        // Filled only when the run failed.
        std::string engineOutput;
    };

    // The engine's process: the one running the copied program.
    inline int FindPid(const boost::filesystem::path& bin)
    {
        for (boost::filesystem::directory_iterator it("/proc"), end; it != end; ++it)
        {
            const std::string name = it->path().filename().string();
            // Process folders have names made of digits alone; this skips entries such as "self",
            // which stoi could not read.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            boost::system::error_code ec;
            const boost::filesystem::path exe = boost::filesystem::read_symlink(it->path() / "exe", ec);
            // The link cannot be read for a process that has just ended or belongs to another
            // user; ec lets the search pass over it instead of throwing. The result is -1 when no
            // process matches.
            if (!ec && exe == bin) return std::stoi(name);
        }
        return -1;
    }

    inline double Median(std::vector<double> v) { return BenchFigures::Median(std::move(v)); }

    inline Result Run(TestSupport::PulseDaemon& daemon, const Setup& s)
    {
        Result r;
        std::string config = "SN_DelayExit = 0\r\n";
        if (!s.voiceChain) config += "AecAudioDelayMaxMs = 0\r\n";
        // noiseCancel counts only with the voice chain off: both false give both lines, while
        // voiceChain true leaves the first line alone whatever noiseCancel says.
        if (!s.voiceChain && !s.noiseCancel) config += "NoiseCancellation = 0\r\n";
        EngineTest::EngineProcess engine(config);
        // Declared after engine and so destroyed before it: on an early return the connection
        // closes first, then the engine object goes.
        EngineControl control(engine, c_waitMs);
        if (!control.Ready())
        {
            r.why = control.Why();
            r.engineOutput = engine.Output();
            return r;
        }
        boost::system::error_code ec;
        // The exe links in /proc hold resolved paths, so the program's path has to be resolved
        // too, or a symbolic link in it would prevent a match.
        const boost::filesystem::path bin = boost::filesystem::canonical(engine.Folder() / "Sonorel", ec);
        const int pid = ec ? -1 : FindPid(bin);

        LatencyPeer peer(s.codec, 2000, 1000);
        const std::string request = Wire::Packet(
            true, Wire::c_cmdStreamStartData,
            Wire::TextFields({"bench", PeerCodec::Sdp(s.codec, c_engineRtpPort), PeerCodec::Sdp(s.codec, peer.Port())}));
        // Taken before the request is sent, so that firstRtpMs includes the sending.
        const auto ssd = Clock::now();
        Clock::time_point firstRtp;
        // The order counts: the request is sent only if the peer is usable, and the wait starts
        // only once it has gone out. firstRtp is used in the else branch alone, after the wait has
        // succeeded.
        if (!peer.Ok() || !control.Send(request) || !peer.WaitFirstRtp(c_waitMs, firstRtp))
        {
            r.why = "no RTP from the engine";
        }
        else
        {
            r.firstRtpMs = BenchFigures::Ms(firstRtp - ssd);
            std::unique_ptr<CpuLoad> load;
            if (s.loadProcesses > 0)
            {
                // Engine and busy loops share the same cores and so compete for them. This comes
                // after the first packet, so firstRtpMs is measured without the load.
                if (pid > 0) ThreadCpu::Pin(pid, s.loadCores);
                load = std::make_unique<CpuLoad>(s.loadProcesses, s.loadCores);
            }
            const std::string logPath = (daemon.Folder() / "daemon.log").string();
            // Marks the log's end before the bursts start, which keeps underruns from the call's
            // set-up out of the counts.
            std::streamoff logOffset = PulseFigures::LogEnd(logPath);
            // Has to exist before StartSending, or the first burst could be played unheard.
            SpeakerProbe speaker("spk.monitor");
            peer.StartSending();
            const auto start = Clock::now();
            const ThreadCpu::Snapshot before = pid > 0 ? ThreadCpu::Take(pid) : ThreadCpu::Snapshot{};
            std::vector<double> play, playBuf, cap, capBuf, loopSinkIn;
            const auto end = start + std::chrono::seconds(s.seconds);
            auto next = start + std::chrono::milliseconds(1500);
            while (Clock::now() < end)
            {
                // The smaller of the two times keeps the last sleep from running past the end:
                // with 12 s the readings fall due at 1.5 to 10.5 s, and the wake-up at 12 s leaves
                // the loop.
                std::this_thread::sleep_until(std::min(next, end));
                if (Clock::now() >= end) break;
                next += std::chrono::milliseconds(1500);
                const std::string inputs = daemon.Pactl({"list", "sink-inputs"});
                const std::string outputs = daemon.Pactl({"list", "source-outputs"});
                const auto p = PulseFigures::Find(inputs, "Sink Input #", "application.name = \"Sonorel\"",
                                                  "media.name = \"playback\"");
                const auto c = PulseFigures::Find(outputs, "Source Output #", "application.name = \"Sonorel\"",
                                                  "media.name = \"capture\"");
                // A stream missing from the list is left out; counting it as 0 ms would pull the
                // median down.
                if (p.found)
                {
                    play.push_back(p.TotalMs());
                    playBuf.push_back(p.bufferMs);
                }
                if (c.found)
                {
                    cap.push_back(c.TotalMs());
                    capBuf.push_back(c.bufferMs);
                }
                const auto li = PulseFigures::Find(inputs, "Sink Input #", "media.name = \"Loopback", "media.name");
                const auto lo = PulseFigures::Find(outputs, "Source Output #", "media.name = \"Loopback", "media.name");
                // The loopback's delay is split over its two streams, so a reading needs both: 20
                // ms and 15 ms count as 35.
                if (li.found && lo.found) loopSinkIn.push_back(li.TotalMs() + lo.TotalMs());
            }
            // Taken while bursts and load still run, and just before the wall time, so that CPU
            // and elapsed time cover the same stretch.
            const ThreadCpu::Snapshot after = pid > 0 ? ThreadCpu::Take(pid) : ThreadCpu::Snapshot{};
            const double wallS = std::chrono::duration<double>(Clock::now() - start).count();
            peer.Stop();
            load.reset();
            const std::string log = PulseFigures::LogSince(logPath, logOffset);

            const LatencyPeer::Figures pf = peer.Result();
            r.rawRoundTripsMs = pf.roundTripsMs;
            // Pairs the times the bursts were sent with the onsets heard at the speaker.
            r.rawToSpeakerMs = LatencyPeer::SinceBursts(pf.burstTimes, speaker.Onsets());
            r.burstsSent = pf.burstsSent;
            r.seqGaps = pf.seqGaps;
            r.clockDeficitFrames = pf.clockDeficitFrames;
            r.playbackMs = Median(play);
            r.playbackBufferMs = Median(playBuf);
            r.captureMs = Median(cap);
            r.captureBufferMs = Median(capBuf);
            const std::vector<double> loop = PulseFigures::LoopbackLatencies(log);
            // The latencies in the daemon's log come first, then the sums from the stream lists,
            // then -1 for no figure.
            r.loopbackMs = !loop.empty() ? Median(loop) : (!loopSinkIn.empty() ? Median(loopSinkIn) : -1);
            r.threadCpuMsPerS = ThreadCpu::PerSecond(before, after, wallS);
            for (const auto& [name, ms] : r.threadCpuMsPerS) r.cpuMsPerS += ms;
            r.underruns = PulseFigures::Underruns(log, "Actual", "playback");
            r.implicitUnderruns = PulseFigures::Underruns(log, "Implicit", "playback");
            // Without the process there are no CPU figures, so the run counts as failed although
            // the other figures are filled in.
            r.ok = pid > 0;
            if (pid <= 0) r.why = "the engine's process was not found";
        }
        // Has to come before WaitExit: with the connection still open the engine would have no
        // cause to end, and the wait would use up its time.
        control.Close();   // closing the controller ends the engine
        const int exit = engine.WaitExit(c_waitMs);
        if (exit != 0)
        {
            r.ok = false;
            // Added to an earlier reason rather than replacing it, as in "no RTP from the engine;
            // the engine ended with 1".
            r.why += (r.why.empty() ? "" : "; ") + std::string("the engine ended with ") + std::to_string(exit);
        }
        if (!r.ok) r.engineOutput = engine.Output();
        return r;
    }
}
