// Bytes per second of user data through a connected session client/server pair over an
// in-memory link (serialize, split into 1600-byte link packets, parse, check CRCs, deliver),
// side by side with a bare loop that only copies the same bytes and CRCs them with zlib.
//   Goal: the pair at least 0.5x the bare loop, for 1 KiB and for 64 KiB blocks.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "SessTranspLayer/StlConnection.h"
#include "Utils/ByteArray.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SessTranspLayer;

namespace
{
    // Each iteration moves this many bytes, so that the hand-over to the message thread is
    // spread over enough data to be noise for both block sizes.
    constexpr unsigned c_batchBytes = 1024 * 1024;

    Utils::ByteArray Bytes(unsigned n, unsigned seed)
    {
        Utils::ByteArray b(n, 0);
        for (unsigned i = 0; i < n; ++i) b.Data()[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return b;
    }

    // One direction of the link: queued on Send, delivered by the bench after SendData
    // returns, so that no call re-enters the sender.
    class Link : public IStlTransport
    {
    public:
        bool IsConnected() override { return true; }
        void SetUser(IStlTransport2Owner* pUser) override { m_user = pUser; }
        void Send(const Utils::ByteArray& data) override { m_out.push_back(data); }

        void DeliverTo(Link& to)
        {
            for (const auto& chunk : m_out) to.m_user->OnData(chunk);
            m_out.clear();
        }

        IStlTransport2Owner* m_user = nullptr;
        std::vector<Utils::ByteArray> m_out;
    };

    class Owner : public IStl2Owner
    {
    public:
        void Connected(std::uint64_t) override {}
        void ReceiveData(const Utils::ByteArray& data, std::uint64_t) override
        {
            m_bytes += data.Size();
            benchmark::DoNotOptimize(data.Data());
        }
        void Disconnected(DiscCause, std::uint64_t) override { ++m_disconnects; }

        std::uint64_t m_bytes = 0;
        int m_disconnects = 0;
    };

    class Pair
    {
    public:
        Pair() : m_thread("StlBench", Platform::NormalPriority, true)
        {
            m_log.reset(new CvLogV2::Log(CvLogV2::GetRootLog(), "StlBench", CvLogV2::CtorMode::Generator));
            // Per-packet records would be what is measured; warnings and errors stay on.
            m_log->SetLevel(CvLogV2::LevelMask(5), true);
            StlProfile srv;
            srv.m_mode = 0;
            On([&] {
                m_srv.reset(new StlConnection(srv, *m_log, m_srvOwner, m_srvLink));
                m_cli.reset(new StlConnection(StlProfile(), *m_log, m_cliOwner, m_cliLink));
            });
            // The client's connect request is posted: a few rounds finish the handshake.
            for (int i = 0; i < 10; ++i) On([&] { Exchange(); });
            bool up = false;
            On([&] { up = m_cli->IsConnected() && m_srv->IsConnected(); });
            ESS_ASSERT(up);
        }

        ~Pair()
        {
            On([&] {
                m_cli.reset();
                m_srv.reset();
            });
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void Exchange()
        {
            m_cliLink.DeliverTo(m_srvLink);
            m_srvLink.DeliverTo(m_cliLink);
        }

        void SendBatch(const std::vector<Utils::ByteArray>& blocks)
        {
            On([&] {
                for (const auto& b : blocks)
                {
                    m_cli->SendData(b);
                    m_cliLink.DeliverTo(m_srvLink);
                }
            });
        }

        iCore::MsgThread m_thread;
        std::unique_ptr<CvLogV2::Log> m_log;
        Link m_cliLink, m_srvLink;
        Owner m_cliOwner, m_srvOwner;
        std::unique_ptr<StlConnection> m_cli, m_srv;
    };

    std::vector<Utils::ByteArray> Blocks(unsigned blockSize)
    {
        std::vector<Utils::ByteArray> v;
        for (unsigned i = 0; i < c_batchBytes / blockSize; ++i) v.push_back(Bytes(blockSize, i));
        return v;
    }

    void BM_SessTransp_Pair(benchmark::State& state)
    {
        const auto blocks = Blocks(static_cast<unsigned>(state.range(0)));
        Pair pair;
        for (auto _ : state) pair.SendBatch(blocks);

        const std::uint64_t sent = static_cast<std::uint64_t>(state.iterations()) * blocks.size() * blocks[0].Size();
        std::uint64_t got = 0;
        int discs = 0;
        pair.On([&] {
            got = pair.m_srvOwner.m_bytes;
            discs = pair.m_srvOwner.m_disconnects + pair.m_cliOwner.m_disconnects;
        });
        if (got != sent || discs != 0) state.SkipWithError("data lost or session dropped");
        state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    }
    BENCHMARK(BM_SessTransp_Pair)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

    // The floor: the same bytes copied once and CRC'd once, no framing and no threads.
    void BM_SessTransp_BareCopyCrc(benchmark::State& state)
    {
        const auto blocks = Blocks(static_cast<unsigned>(state.range(0)));
        std::vector<std::uint8_t> dst(blocks[0].Size());
        for (auto _ : state)
        {
            uLong crc = 0;
            for (const auto& b : blocks)
            {
                std::memcpy(dst.data(), b.Data(), b.Size());
                crc = ::crc32(0L, dst.data(), static_cast<uInt>(dst.size()));
                benchmark::DoNotOptimize(crc);
                benchmark::ClobberMemory();
            }
        }
        state.SetBytesProcessed(
            static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(blocks.size() * blocks[0].Size()));
    }
    BENCHMARK(BM_SessTransp_BareCopyCrc)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

    // Keeps each run's rate so that the ratios can be printed after the table.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const auto& r : runs)
            {
                auto it = r.counters.find("bytes_per_second");
                if (it != r.counters.end() && !r.error_occurred) m_rates[r.benchmark_name()] = it->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }

        std::map<std::string, double> m_rates;
    };
}

int main(int argc, char** argv)
{
    Utils::DelayInitHost::Instance().DoInit();
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nSummary (MiB/s):\n");
    for (const char* arg : {"1024", "65536"})
    {
        auto get = [&](const std::string& name) {
            auto it = reporter.m_rates.find(name + "/" + arg + "/real_time");
            return it == reporter.m_rates.end() ? 0.0 : it->second / (1024.0 * 1024.0);
        };
        const double pair = get("BM_SessTransp_Pair"), bare = get("BM_SessTransp_BareCopyCrc");
        std::printf("  %5s-byte blocks: pair %.0f, bare copy+crc32 %.0f, ratio %.2fx (goal >= 0.5x)\n", arg, pair,
                    bare, bare > 0 ? pair / bare : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
