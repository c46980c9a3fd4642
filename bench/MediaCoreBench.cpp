// Media engine core: process CPU per second of call for one PCMU stream through our stream,
// bridge and sound port on a clocked null device, beside the same pipeline made of stock
// pjmedia calls alone (stream, conference without device, sound port on the same device).
// A far end on loopback sends PCMU every 20 ms and drains what the stream sends.
//   Goal: ours at most 1.2x the stock pipeline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "SonorelControl/SncClient.h"
#include "StockPjmediaCall.h"
#include "TestSndDevice.h"
#include "Utils/DelayInit.h"
#include "VdiSonorel/PjMedia.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    // Length of the measured span, the same for both pipelines so that their figures compare.
    constexpr int c_callSeconds = 5;

    // User plus system time of the whole process, all threads together, so the far end's own
    // thread is counted too. It adds the same kind of load to both pipelines. A single reading
    // means little; MeasureCall takes the difference of two.
    double ProcessCpuSeconds()
    {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

    // Serves for both sides of the call, since they differ in the port alone. Payload type 0 is
    // the static number for PCMU, matching the zero second byte in FarEnd's packets.
    std::string Sdp(int port)
    {
        return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio {} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n",
                           port);
    }

    // The far end: sends a PCMU packet every 20 ms to the stream and reads what comes back.
    class FarEnd
    {
    public:
        // Binding here to a port of the system's choice makes Port() known before the remote SDP
        // is written, well before Start.
        FarEnd() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        }
        ~FarEnd()
        {
            // The thread must be gone before the socket closes, as Run uses m_fd until it sees
            // m_quit.
            Stop();
            ::close(m_fd);
        }
        int Port() const { return m_port; }

        void Start(int toPort)
        {
            // Clearing the flag allows a new Start after a Stop. The previous thread must have
            // been joined by then.
            m_quit = false;
            m_thread = std::thread([this, toPort] { Run(toPort); });
        }
        void Stop()
        {
            // MeasureCall stops the far end and the destructor does so again; the second time
            // there is no thread left to join.
            m_quit = true;
            if (m_thread.joinable()) m_thread.join();
        }
        std::uint64_t Received() const { return m_received.load(); }

    private:
        void Run(int toPort)
        {
            // A 12-byte header and 160 payload bytes: PCMU has one byte per sample, and 20 ms at
            // 8000 Hz is 160 samples. The payload never changes, so the far end spends no CPU on
            // encoding.
            std::uint8_t pkt[12 + 160] = {0x80, 0};
            std::fill(pkt + 12, pkt + sizeof(pkt), 0x20);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(toPort));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Deadlines advance by a fixed 20 ms from the previous one, not from the time of
            // sending, so delays do not add up. After a long stall the overdue packets go out back
            // to back.
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t n = 0; !m_quit.load(); ++n)
            {
                // Keeping the low 16 bits of n makes the sequence number wrap as RTP expects.
                pkt[2] = static_cast<std::uint8_t>(n >> 8);
                pkt[3] = static_cast<std::uint8_t>(n);
                // The timestamp counts samples, so packet 3 carries 480.
                const std::uint32_t ts = n * 160;
                for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
                // First byte of the stream's source identifier; the other three stay zero, and it
                // is the same in all packets.
                pkt[8] = 0x11;
                ::sendto(m_fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                next += std::chrono::milliseconds(20);
                // Drain until the next send is due.
                for (;;)
                {
                    // Rounded down to whole milliseconds, so with 0.7 ms left the drain ends and
                    // the next packet goes out slightly early. The deadline itself does not move.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        next - std::chrono::steady_clock::now()).count();
                    if (left <= 0) break;
                    pollfd p{m_fd, POLLIN, 0};
                    if (::poll(&p, 1, static_cast<int>(left)) > 0)
                    {
                        std::uint8_t buf[2048];
                        // Counts any datagram with content, without looking whether it is RTP.
                        if (::recv(m_fd, buf, sizeof(buf), 0) > 0) ++m_received;
                    }
                }
            }
        }

        int m_fd;
        int m_port = 0;
        std::thread m_thread;
        std::atomic<bool> m_quit{false};
        // Atomic because the benchmark thread reads it while Run may be counting.
        std::atomic<std::uint64_t> m_received{0};
    };

    // CPU seconds per second of call while `during` runs for c_callSeconds.
    template <class F>
    double MeasureCall(FarEnd& far, int streamPort, F during)
    {
        // A talking microphone: silence would let the codec's VAD stop the packets.
        VdiSonorelTest::TestSnd().micSample = 3000;
        far.Start(streamPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
        // First reading after the settling time, so that opening the call and its first packets
        // are left out.
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // Must block for the span to be measured; the media work goes on in other threads
        // meanwhile.
        during();
        const double cpu = ProcessCpuSeconds() - cpu0;
        // The real elapsed time is the divisor, as a sleep can overrun. With 0.05 CPU seconds over
        // 5 seconds the result is 0.01.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        far.Stop();
        return cpu / wall;
    }

    // Written by the two call benchmarks and read by BM_OursOverStock, which therefore has to be
    // registered after them.
    double g_ours = 0;
    double g_stock = 0;

    // Supplies the client that PjMedia asks for, with empty handlers, so client work adds nothing
    // to the measured cost.
    class NullClient : public SonorelControl::ISncClient
    {
    public:
        SonorelControl::TranspStateInfo GetTranspState() const override { return SonorelControl::TranspStateInfo(); }
        void Disconnect() override {}
        void SendError(const SonorelControl::Error&) override {}
        void SendClientInfo(const SonorelControl::ClientInfo&) override {}
        void SendEvent(const SonorelControl::ClientEvent&) override {}
        void SendAudioDeviceListUpdate(const SonorelControl::AudioDeviceListUpdate&) override {}
        void SendPlatformDevLevelChaned(const SonorelControl::DevVolume&) override {}
        void SendMicTracking(int) override {}
    };

    // Points the engine at the test sound device: the same index serves for capture and playback,
    // and a microphone is always reported.
    class BenchProxyDriver : public VdiSonorel::IProxyDriver
    {
    public:
        BenchProxyDriver()
            : m_profile(boost::make_shared<PjsAudioDev::PjDrvCtrlProfileMutexed>(
                  PjsAudioDev::PjDrvCtrlProfileImpl(320, 5, false, true, true, 16000, [] {}, false)))
        {
        }
        PjsAudioDev::DriverInformation Info() const override
        {
            const auto i = static_cast<std::uint32_t>(VdiSonorelTest::TestSndIndex());
            return PjsAudioDev::DriverInformation{i, i};
        }
        void DetachLevelCtrl() override {}
        bool IsMicPresent() const override { return true; }
        PjsAudioDev::PjDrvCtrlProfileMutexed::Ptr LockProfile() override { return m_profile->Lock(); }

    private:
        PjsAudioDev::PjDrvCtrlProfile m_profile;
    };

    void BM_OursPcmuCall(benchmark::State& state)
    {
        if (!Utils::DelayInitHost::Instance().InitDone()) Utils::DelayInitHost::Instance().DoInit();
        CvLogV2::Log log(CvLogV2::GetRootLog(), "mediaBench", CvLogV2::CtorMode::Generator);
        NullClient client;
        iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
        // Declared after log, client and thread, so it is destroyed before them. It is outside the
        // loop because one posted function creates the object and another destroys it.
        std::unique_ptr<VdiSonorel::PjMedia> media;
        for (auto _ : state)
        {
            FarEnd far;
            // PjMedia is created, used and destroyed on this message thread. The captures are by
            // reference, so the function must have finished before the next statement runs.
            iCore::MsgThreadFnBlocked(thread, [&] {
                media = std::make_unique<VdiSonorel::PjMedia>(log, client, nullptr);
                VdiSonorelTest::RegisterTestSnd();
                media->SetProxyDriver(std::make_unique<BenchProxyDriver>());
                SonorelControl::StreamStartData d;
                d.m_name = "bench";
                // This port has to match the one given to MeasureCall below, or the far end sends
                // to nobody.
                d.m_localSdp = Sdp(8100);
                d.m_remoteSdp = Sdp(far.Port());
                media->StartStream(d);
            });
            g_ours = MeasureCall(far, 8100, [] { std::this_thread::sleep_for(std::chrono::seconds(c_callSeconds)); });
            state.counters["cpu_per_call_s"] = g_ours;
            // Shows that media really flowed. Counting starts with the far end, so packets from
            // the 300 ms of settling are in it as well.
            state.counters["rtp_back"] = static_cast<double>(far.Received());
            iCore::MsgThreadFnBlocked(thread, [&] {
                // The name must equal d.m_name above. The stream is removed before its owner goes.
                media->RemoveStream("bench", false);
                media.reset();
            });
        }
        thread.Stop();
    }
    // One iteration, since a run already lasts over five seconds and the library would otherwise
    // choose the count itself.
    BENCHMARK(BM_OursPcmuCall)->Iterations(1)->Unit(benchmark::kMillisecond);

    void BM_StockPcmuCall(benchmark::State& state)
    {
        for (auto _ : state)
        {
            pj_init();
            pj_thread_desc desc{};
            pj_thread_t* self = nullptr;
            // pjlib requires its callers to be registered threads; the check avoids registering
            // this one twice.
            if (!pj_thread_is_registered()) pj_thread_register("bench", desc, &self);
            pj_caching_pool cp;
            pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
            pjmedia_endpt* endpt = nullptr;
            // With no I/O queue passed in, the endpoint makes its own, served by one worker
            // thread.
            pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
            pjmedia_codec_register_audio_codecs(endpt, nullptr);
            VdiSonorelTest::RegisterTestSnd();
            pj_pool_t* pool = pjmedia_endpt_create_pool(endpt, "stock", 4096, 1024);

            FarEnd far;
            pjmedia_transport* tp = nullptr;
            pjmedia_transport_udp_create3(endpt, pj_AF_INET(), "stock", nullptr, 8200, 0, &tp);
            pjmedia_sdp_session *local = nullptr, *remote = nullptr;
            // Named strings and not temporaries, because the parsed sessions point into this text
            // and need it until the call is closed.
            std::string l = Sdp(8200), r = Sdp(far.Port());
            pjmedia_sdp_parse(pool, l.data(), l.size(), &local);
            pjmedia_sdp_parse(pool, r.data(), r.size(), &remote);
            StockPjmediaCall::Call call;
            const char* failed = nullptr;
            // One device for both directions, as BenchProxyDriver gives our pipeline.
            const int dev = VdiSonorelTest::TestSndIndex();
            StockPjmediaCall::Open(endpt, pool, tp, local, remote, dev, dev, call, failed);

            g_stock = MeasureCall(far, 8200, [] { std::this_thread::sleep_for(std::chrono::seconds(c_callSeconds)); });
            state.counters["cpu_per_call_s"] = g_stock;
            state.counters["rtp_back"] = static_cast<double>(far.Received());

            // Runs while far is still alive, so the stream's peer socket outlasts the transport.
            StockPjmediaCall::CloseAll(call, tp, pool, endpt, cp);
        }
    }
    BENCHMARK(BM_StockPcmuCall)->Iterations(1)->Unit(benchmark::kMillisecond);

    // Ours against stock, from the two runs above. Goal: at most 1.2.
    void BM_OursOverStock(benchmark::State& state)
    {
        for (auto _ : state) benchmark::DoNotOptimize(g_stock);
        // CPU figures of 0.012 and 0.010 give 1.2, just at the goal. If the stock run was filtered
        // out, g_stock is 0 and the ratio is reported as 0.
        state.counters["ratio"] = g_stock > 0 ? g_ours / g_stock : 0;
    }
    BENCHMARK(BM_OursOverStock)->Iterations(1);
}

BENCHMARK_MAIN();
