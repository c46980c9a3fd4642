#pragma once

// A call of the built engine to a far end on 127.0.0.1 that sends it prepared RTP packets on
// their own schedule while the engine's speaker monitor is recorded in 10 ms windows: what
// the benchmarks that judge the engine's playback of a far end's tone share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchFigures.h"
#include "EngineControl.h"
#include "EngineStartWire.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace ToneCall
{
    constexpr int c_waitMs = 20000;
    constexpr int c_engineRtpPort = 8100;
    constexpr unsigned c_recordRate = 48000;

    // One 10 ms window of the speaker's monitor.
    struct Window
    {
        double power = 0;
        int peak = 0;
    };

    // The speaker's monitor, 10 ms at a time.
    class Recorder
    {
    public:
        explicit Recorder(const char* name)
        {
            const pa_sample_spec ss{PA_SAMPLE_S16LE, c_recordRate, 1};
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = c_recordRate / 100 * 2;
            int err = 0;
            m_pa = pa_simple_new(nullptr, name, PA_STREAM_RECORD, "spk.monitor", "rec", &ss, nullptr, &attr, &err);
            if (m_pa) m_thread = std::thread([this] { Run(); });
        }
        ~Recorder() { Stop(); }
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;
        bool Ok() const { return m_pa != nullptr; }
        std::vector<Window> Stop()
        {
            m_stop = true;
            if (m_thread.joinable()) m_thread.join();
            if (m_pa) pa_simple_free(m_pa);
            m_pa = nullptr;
            return m_windows;
        }

    private:
        void Run()
        {
            std::vector<std::int16_t> buf(c_recordRate / 100);
            int err = 0;
            while (!m_stop)
            {
                if (pa_simple_read(m_pa, buf.data(), buf.size() * 2, &err) < 0) return;
                Window w;
                for (std::int16_t s : buf)
                {
                    w.power += static_cast<double>(s) * s;
                    w.peak = std::max(w.peak, std::abs(static_cast<int>(s)));
                }
                w.power /= static_cast<double>(buf.size());
                m_windows.push_back(w);
            }
        }

        pa_simple* m_pa = nullptr;
        std::thread m_thread;
        std::atomic<bool> m_stop{false};
        std::vector<Window> m_windows;
    };

    // One packet of the far end and when it leaves, from the first packet's sending.
    struct Out
    {
        std::int64_t atUs;
        std::vector<unsigned char> rtp;
    };

    struct Played
    {
        std::string why;    // empty: the call ran and was recorded
        std::vector<Window> windows;
        std::string engineOutput;    // what the engine wrote to its stdout and stderr
    };

    // The engine started with `config`, its call set up between `localSdp` (the engine's,
    // on c_engineRtpPort) and the far end's SDP made by `remoteSdp(port)`; once the engine's
    // first RTP came, `out` is sent on its schedule to where it came from while the speaker
    // is recorded; then the controller closes, which ends the engine.
    template <typename RemoteSdp>
    Played Run(const char* name, const std::string& config, const std::string& localSdp, RemoteSdp remoteSdp,
               const std::vector<Out>& out)
    {
        namespace Wire = EngineStartWire;
        using Clock = std::chrono::steady_clock;
        Played r;
        EngineTest::EngineProcess engine(config);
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
                                            Wire::TextFields({"bench", localSdp, remoteSdp(port)}))) ||
                 ::poll(&pfd, 1, c_waitMs) <= 0)
            r.why = "no RTP from the engine";
        else
        {
            sockaddr_in to{};
            socklen_t toLen = sizeof(to);
            char first[2048];
            ::recvfrom(udp, first, sizeof(first), 0, reinterpret_cast<sockaddr*>(&to), &toLen);
            Recorder rec(name);
            const auto start = Clock::now();
            for (const Out& o : out)
            {
                std::this_thread::sleep_until(start + std::chrono::microseconds(o.atUs));
                ::sendto(udp, o.rtp.data(), o.rtp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                char drop[2048];
                while (::recv(udp, drop, sizeof(drop), MSG_DONTWAIT) >= 0) {}
            }
            if (!rec.Ok()) r.why = "the speaker's monitor could not be recorded";
            r.windows = rec.Stop();
        }
        ::close(udp);
        control.Close();
        const int exit = engine.WaitExit(c_waitMs);
        if (exit != 0) r.why += "; the engine ended with " + std::to_string(exit);
        r.engineOutput = engine.Output();
        if (!r.why.empty()) r.why += "\n" + r.engineOutput;
        return r;
    }

    // The median power of windows [from, to); 0 for none.
    inline double MedianPower(const std::vector<Window>& w, std::size_t from, std::size_t to)
    {
        std::vector<double> p;
        for (std::size_t i = from; i < to && i < w.size(); ++i) p.push_back(w[i].power);
        return BenchFigures::Median(std::move(p));
    }

    // The first window at least this loud: where the far end's tone starts to sound.
    inline std::size_t Onset(const std::vector<Window>& w, double power)
    {
        std::size_t at = 0;
        while (at < w.size() && w[at].power < power) ++at;
        return at;
    }
}
