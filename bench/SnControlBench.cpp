// Control packets per second for a StreamStartData with two 600-byte SDP texts:
//   - in process: the controller's endpoint encodes and frames, the bytes are cut into reads
//     of the socket's read size, and the engine's receive path (marker scan, reassembly,
//     validation, decoding, dispatch) takes them;
//   - over loopback TCP: a plain socket writes the packets, and our TCP transport and control
//     client receive them up to the sink's call.
//   Goal: above 100,000 packets per second in process.
// Per-packet traces are off (log levels up to "Warning"), as in a normal run.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "SnProtocol/SnProto.h"
#include "SonorelControl/DataTypes.h"
#include "SonorelControl/SncClient.h"
#include "SonorelControl/SncTcpTransp.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SonorelControl;

namespace
{
    using Proto = SnProtocol::SnProto<1, RequestList, RespList>;

    // The reads a TCP socket delivers.
    constexpr unsigned c_readSize = 4096;
    constexpr int c_batch = 1000;

    std::string Sdp(char tag)
    {
        std::string s = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                        "m=audio 8100 RTP/SAVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n";
        while (s.size() < 600) s += std::string("a=x-filler:") + tag + "\r\n";
        s.resize(600);
        return s;
    }

    StreamStartData Record()
    {
        StreamStartData r;
        r.m_name = "stream-1";
        r.m_localSdp = Sdp('L');
        r.m_remoteSdp = Sdp('R');
        return r;
    }

    CvLogV2::Log& BenchLog()
    {
        static CvLogV2::Log* log = [] {
            auto* p = new CvLogV2::Log(CvLogV2::GetRootLog(), "SnControlBench");
            p->SetLevel(CvLogV2::LevelMask(5), true);
            return p;
        }();
        return *log;
    }

    void BM_SnControl_InProcess(benchmark::State& state)
    {
        const StreamStartData record = Record();
        Utils::ByteArray wire;
        Proto controller(false, BenchLog(), [&](const Utils::ByteArray& p) { wire.Append(p, true); },
                         [](const SnProtocol::Packet&) { return true; });
        std::int64_t received = 0;
        std::size_t sdpBytes = 0;
        Proto engine(true, BenchLog(), [](const Utils::ByteArray&) {}, [&](const SnProtocol::Packet& p) {
            const boost::shared_ptr<StreamStartData> r = p.As<StreamStartData>();
            if (!r) return false;
            sdpBytes += r->m_localSdp.size() + r->m_remoteSdp.size();
            ++received;
            return true;
        });
        Detail::DiscMarkerScanner scanner;

        for (auto _ : state)
        {
            wire = Utils::ByteArray(c_batch * 1300u);
            for (int i = 0; i < c_batch; ++i) controller.Send(SnProtocol::ContextId(0), SnProtocol::ContextId(0), record);
            for (unsigned pos = 0; pos < wire.Size(); pos += c_readSize)
            {
                const unsigned n = std::min(c_readSize, wire.Size() - pos);
                const Detail::DiscMarkerScanner::Result r = scanner.Put(Utils::ByteArray(wire.Data() + pos, n));
                engine.PutData(r.m_data);
            }
        }
        if (received != c_batch * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("packets lost");
        benchmark::DoNotOptimize(sdpBytes);
        state.SetItemsProcessed(received);
        state.counters["packet_bytes"] = static_cast<double>(wire.Size()) / c_batch;
    }
    BENCHMARK(BM_SnControl_InProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

    // ---- Loopback TCP

    class CountingSink : public ISncClientEvents
    {
    public:
        void OnStateChanged() override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = m_client->GetTranspState().m_state == TranspState::Connected;
            m_cv.notify_all();
        }
        void OnStartStream(const StreamStartData&) override
        {
            if (m_count.fetch_add(1) + 1 == m_target.load())
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_cv.notify_all();
            }
        }
        void OnStopStream(const StreamStopData&) override {}
        void OnGlobalStateChanged(const GlobalState&) override {}
        void OnSendDtmf(const DtmfData&) override {}
        void OnCreateDtmfPlayer(const DtmfPlayer&) override {}
        void OnSetDtmfDetector(const DtmfDetector&) override {}
        void OnSetAudioDevice(const SetAudioDeviceRequest&) override {}
        void OnSetSpkDigitalLevel(const SetSpkDigitalLevel&) override {}
        void OnSetMicDigitalLevel(const SetMicDigitalLevel&) override {}
        void OnSetDevVolume(const DevVolume&) override {}
        void OnEnableMicTracking(const MicLevelTrackingEnable&) override {}
        void OnAgcEnable(const AgcCtrl&) override {}
        void OnPlayFile(const TestAudioDev&) override {}
        void OnSpkMp3(const SpkMp3Binary&) override {}

        bool WaitConnected()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_connected; });
        }

        void Expect(std::int64_t target) { m_target.store(target); }

        bool WaitCount()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_count.load() >= m_target.load(); });
        }

        ISncClient* m_client = nullptr;

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_connected = false;
        std::atomic<std::int64_t> m_count{0};
        std::atomic<std::int64_t> m_target{0};
    };

    int ListenLoopback(int& port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd, 1);
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    bool WriteAll(int fd, const std::uint8_t* p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    void BM_SnControl_LoopbackTcp(benchmark::State& state)
    {
        // The controller's bytes, encoded once.
        Utils::ByteArray wire;
        {
            Proto controller(false, BenchLog(), [&](const Utils::ByteArray& p) { wire.Append(p, true); },
                             [](const SnProtocol::Packet&) { return true; });
            const StreamStartData record = Record();
            for (int i = 0; i < c_batch; ++i) controller.Send(SnProtocol::ContextId(0), SnProtocol::ContextId(0), record);
        }

        int port = 0;
        const int listener = ListenLoopback(port);
        iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
        CountingSink sink;
        std::unique_ptr<ISncClient> client;
        const SncTranspSettings settings = TcpClientArg(CvNet::HostAddr("127.0.0.1", port));
        iCore::MsgThreadFnBlocked(thread, [&] {
            client = CreateSncClient(BenchLog(), sink, &settings);
            sink.m_client = client.get();
        });
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0 || !sink.WaitConnected())
        {
            state.SkipWithError("no connection");
        }
        else
        {
            std::int64_t sent = 0;
            for (auto _ : state)
            {
                sent += c_batch;
                sink.Expect(sent);
                if (!WriteAll(peer, wire.Data(), wire.Size()) || !sink.WaitCount())
                {
                    state.SkipWithError("packets lost");
                    break;
                }
            }
            state.SetItemsProcessed(sent);
        }
        iCore::MsgThreadFnBlocked(thread, [&] { client.reset(); });
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    BENCHMARK(BM_SnControl_LoopbackTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

int main(int argc, char** argv)
{
    Utils::DelayInitHost::Instance().DoInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
