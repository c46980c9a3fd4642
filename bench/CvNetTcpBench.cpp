// TCP on loopback with 1 KiB messages, side by side in one run:
//   Plain  a blocking POSIX client socket driven by the benchmark thread;
//   CvNet  a CvNet::TcpSocket whose user lives on an iCore::MsgThread (events arrive there
//          from the net thread, sends are made there).
// The far end is the same plain blocking peer thread for both, since CvNet has no listening
// socket: the difference between the rows is the cost of our socket on one end.
//   RoundTrip     send 1 KiB, the peer echoes it, wait for all of it; median and 99th
//                 percentile per round trip (the ping-pong runs on the user's thread itself).
//   SendThroughput  4096 messages to the peer, which answers one byte after the last.
//   RecvThroughput  the peer sends 4096 messages on request; done when all have arrived.
// Goal: CvNet throughput >= 0.5x and median round trip <= 2x of Plain.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AppUtils/AppStart.h"
#include "CvNet/HostAddr.h"
#include "CvNet/TcpSocket.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr std::size_t c_msgSize = 1024;
    constexpr std::size_t c_batchMsgs = 4096;
    constexpr std::size_t c_batchBytes = c_msgSize * c_batchMsgs;
    constexpr int c_roundTripsPerIteration = 200;

    enum class PeerMode
    {
        Echo,
        Sink,
        Source,
    };

    [[noreturn]] void Fail(const char* what)
    {
        std::fprintf(stderr, "CvNetTcpBench: %s: %s\n", what, std::strerror(errno));
        std::abort();
    }

    sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    bool ReadAll(int fd, char* p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    bool WriteAll(int fd, const char* p, std::size_t n)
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

    // The far end: a listener on 127.0.0.1 and a thread that serves one connection.
    class Peer
    {
    public:
        explicit Peer(PeerMode mode) : m_mode(mode)
        {
            m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = Loopback(0);
            if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Fail("bind");
            socklen_t len = sizeof(a);
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
            if (::listen(m_listener, 1) != 0) Fail("listen");
            m_thread = std::thread([this] { Serve(); });
        }

        ~Peer()
        {
            m_thread.join();
            ::close(m_listener);
        }

        int Port() const { return m_port; }

    private:
        void Serve()
        {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) Fail("accept");
            std::vector<char> buf(64 * 1024);
            const std::string msg(c_msgSize, 'p');
            switch (m_mode)
            {
            case PeerMode::Echo:
                while (ReadAll(fd, buf.data(), c_msgSize) && WriteAll(fd, buf.data(), c_msgSize))
                {
                }
                break;
            case PeerMode::Sink:
                for (;;)
                {
                    std::size_t got = 0;
                    ssize_t r = 1;
                    while (got < c_batchBytes && (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
                        got += static_cast<std::size_t>(r);
                    if (r <= 0 || !WriteAll(fd, "k", 1)) break;
                }
                break;
            case PeerMode::Source:
                while (ReadAll(fd, buf.data(), 1))
                {
                    bool ok = true;
                    for (std::size_t i = 0; i < c_batchMsgs && ok; ++i) ok = WriteAll(fd, msg.data(), msg.size());
                    if (!ok) break;
                }
                break;
            }
            ::close(fd);
        }

        PeerMode m_mode;
        int m_listener = -1;
        int m_port = 0;
        std::thread m_thread;
    };

    // ---- Plain ----

    class PlainClient
    {
    public:
        explicit PlainClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
        {
            sockaddr_in a = Loopback(port);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Fail("connect");
        }
        ~PlainClient() { ::close(m_fd); }

        int Fd() const { return m_fd; }

    private:
        int m_fd;
    };

    // ---- CvNet ----

    // The user of our socket, on its message thread. The benchmark thread waits for `Done`.
    class OurUser : public CvNet::ITcpSocketToUser, public virtual Utils::SafeRefServer
    {
    public:
        explicit OurUser(PeerMode mode) : m_mode(mode), m_msg(std::string(c_msgSize, 'c').data(), c_msgSize) {}

        // On the user's thread.
        void StartRoundTrips(int count, std::vector<double>* pSamples)
        {
            m_left = count;
            m_pSamples = pSamples;
            m_received = 0;
            SendPing();
        }
        void StartSendBatch()
        {
            for (std::size_t i = 0; i < c_batchMsgs; ++i) m_socket->SendData(m_msg);
        }
        void StartReceiveBatch()
        {
            m_received = 0;
            m_socket->SendData(Utils::ByteArray("g", 1));
        }

        // Benchmark thread.
        void WaitDone()
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_done; });
            m_done = false;
        }

        CvNet::ITcpSocket* m_socket = nullptr;

    private:
        void Signal()
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_cv.notify_one();
        }

        void SendPing()
        {
            m_sentAt = Clock::now();
            m_socket->SendData(m_msg);
        }

        void Connected(const CvNet::SocketIdBase*) override { Signal(); }
        void DataSent(const CvNet::SocketIdBase*) override {}
        void ReceiveData(boost::shared_ptr<CvNet::SocketData> data) override
        {
            m_received += data->m_data.Size();
            switch (m_mode)
            {
            case PeerMode::Echo:
                if (m_received < c_msgSize) return;
                m_received -= c_msgSize;
                m_pSamples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - m_sentAt).count());
                if (--m_left > 0)
                    SendPing();
                else
                    Signal();
                break;
            case PeerMode::Sink:
                Signal();
                break;
            case PeerMode::Source:
                if (m_received >= c_batchBytes) Signal();
                break;
            }
        }
        void Error(boost::shared_ptr<CvNet::SocketError> error) override
        {
            std::fprintf(stderr, "CvNetTcpBench: socket error %d\n", error->m_code);
            std::abort();
        }

        PeerMode m_mode;
        Utils::ByteArray m_msg;
        std::size_t m_received = 0;
        int m_left = 0;
        std::vector<double>* m_pSamples = nullptr;
        Clock::time_point m_sentAt;

        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_done = false;
    };

    class OurClient
    {
    public:
        OurClient(PeerMode mode, int port) : m_thread("BenchUser", Platform::NormalPriority, true), m_user(mode)
        {
            iCore::MsgThreadFnBlocked(m_thread, [this, port] {
                m_socket = std::make_unique<CvNet::TcpSocket>(
                    m_thread, Utils::SafeRef<CvNet::ITcpSocketToUser>(Utils::SafeRef<OurUser>(&m_user)));
                m_user.m_socket = m_socket.get();
                m_socket->ConnectToHost(CvNet::HostAddr("127.0.0.1", port));
            });
            m_user.WaitDone();
        }

        ~OurClient()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this] {
                m_user.m_socket = nullptr;
                m_socket.reset();
            });
        }

        // Runs fn on the user's thread and waits until the user reports the work done.
        void RunAndWait(const boost::function<void()>& fn)
        {
            iCore::MsgThreadFn(m_thread, fn);
            m_user.WaitDone();
        }

        OurUser& User() { return m_user; }

    private:
        iCore::MsgThread m_thread;
        OurUser m_user;
        std::unique_ptr<CvNet::TcpSocket> m_socket;
    };

    // ---- reporting ----

    double Percentile(std::vector<double> v, double p)
    {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    }

    void ReportRoundTrips(benchmark::State& state, const std::vector<double>& samples)
    {
        state.counters["rtt_med_us"] = Percentile(samples, 0.5);
        state.counters["rtt_p99_us"] = Percentile(samples, 0.99);
        state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
    }

    // ---- benchmarks ----

    void BM_RoundTrip_Plain(benchmark::State& state)
    {
        Peer peer(PeerMode::Echo);
        std::vector<double> samples;
        {
            PlainClient client(peer.Port());
            std::vector<char> msg(c_msgSize, 'c'), in(c_msgSize);
            for (auto _ : state)
            {
                for (int i = 0; i < c_roundTripsPerIteration; ++i)
                {
                    const auto t0 = Clock::now();
                    if (!WriteAll(client.Fd(), msg.data(), msg.size()) || !ReadAll(client.Fd(), in.data(), in.size()))
                        Fail("round trip");
                    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            }
        }
        ReportRoundTrips(state, samples);
    }

    void BM_RoundTrip_CvNet(benchmark::State& state)
    {
        Peer peer(PeerMode::Echo);
        std::vector<double> samples;
        {
            OurClient client(PeerMode::Echo, peer.Port());
            for (auto _ : state)
                client.RunAndWait([&] { client.User().StartRoundTrips(c_roundTripsPerIteration, &samples); });
        }
        ReportRoundTrips(state, samples);
    }

    void BM_SendThroughput_Plain(benchmark::State& state)
    {
        Peer peer(PeerMode::Sink);
        {
            PlainClient client(peer.Port());
            std::vector<char> msg(c_msgSize, 'c');
            char ack = 0;
            for (auto _ : state)
            {
                for (std::size_t i = 0; i < c_batchMsgs; ++i)
                    if (!WriteAll(client.Fd(), msg.data(), msg.size())) Fail("send");
                if (!ReadAll(client.Fd(), &ack, 1)) Fail("ack");
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c_batchBytes));
    }

    void BM_SendThroughput_CvNet(benchmark::State& state)
    {
        Peer peer(PeerMode::Sink);
        {
            OurClient client(PeerMode::Sink, peer.Port());
            for (auto _ : state) client.RunAndWait([&] { client.User().StartSendBatch(); });
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c_batchBytes));
    }

    void BM_RecvThroughput_Plain(benchmark::State& state)
    {
        Peer peer(PeerMode::Source);
        {
            PlainClient client(peer.Port());
            // The same read size as our socket's.
            std::vector<char> buf(CvNet::TcpSocketImpl::c_readBufferSize);
            for (auto _ : state)
            {
                if (!WriteAll(client.Fd(), "g", 1)) Fail("request");
                std::size_t got = 0;
                while (got < c_batchBytes)
                {
                    const ssize_t r = ::recv(client.Fd(), buf.data(), buf.size(), 0);
                    if (r <= 0) Fail("recv");
                    got += static_cast<std::size_t>(r);
                }
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c_batchBytes));
    }

    void BM_RecvThroughput_CvNet(benchmark::State& state)
    {
        Peer peer(PeerMode::Source);
        {
            OurClient client(PeerMode::Source, peer.Port());
            for (auto _ : state) client.RunAndWait([&] { client.User().StartReceiveBatch(); });
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c_batchBytes));
    }

    BENCHMARK(BM_RoundTrip_Plain)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_RoundTrip_CvNet)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_SendThroughput_Plain)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_SendThroughput_CvNet)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_RecvThroughput_Plain)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_RecvThroughput_CvNet)->UseRealTime()->MinTime(1.0);

    // Collects the rows so that the ratios against the goal are printed at the end.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const auto& run : runs)
            {
                const std::string name = run.benchmark_name();
                auto bytes = run.counters.find("bytes_per_second");
                if (bytes != run.counters.end()) m_values[name] = bytes->second.value;
                auto median = run.counters.find("rtt_med_us");
                if (median != run.counters.end()) m_values[name] = median->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }

        double Value(const std::string& prefix) const
        {
            for (const auto& [name, value] : m_values)
                if (name.rfind(prefix, 0) == 0) return value;
            return 0;
        }

    private:
        std::map<std::string, double> m_values;
    };
}

int main(int argc, char** argv)
{
    // The process starts the way the engine does (delayed initialisers, hooks), without the
    // benchmark's own arguments.
    char* startArgs[] = {argv[0], nullptr};
    auto start = AppStartWithAsyncDest(1, startArgs);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char* ours, const char* plain) {
        const double p = reporter.Value(plain);
        return p > 0 ? reporter.Value(ours) / p : 0.0;
    };
    const double send = ratio("BM_SendThroughput_CvNet", "BM_SendThroughput_Plain");
    const double recv = ratio("BM_RecvThroughput_CvNet", "BM_RecvThroughput_Plain");
    const double rtt = ratio("BM_RoundTrip_CvNet", "BM_RoundTrip_Plain");
    std::printf("\nCvNet / Plain (goal: throughput >= 0.5, median round trip <= 2.0):\n");
    std::printf("  send throughput     %.2f %s\n", send, send >= 0.5 ? "ok" : "MISSED");
    std::printf("  receive throughput  %.2f %s\n", recv, recv >= 0.5 ? "ok" : "MISSED");
    std::printf("  median round trip   %.2f %s\n", rtt, rtt > 0 && rtt <= 2.0 ? "ok" : "MISSED");
    return 0;
}
