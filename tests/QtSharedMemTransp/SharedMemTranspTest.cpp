// The shared-memory transport: a byte stream through two rings, heartbeats, orderly ends,
// and a segment whose contents may be anything a faulty peer wrote.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include <QFile>
#include <QMetaType>
#include <QSharedMemory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTransp.h"
#include "ShmStreamPeer.h"
#include "Support/EssDeath.h"
#include "Support/Subprocess.h"
#include "Support/ProgramName.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/TickSource.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace QtSharedMemTransp;
using namespace QtSharedMemTransp::Layout;

namespace
{
    // Message threads need the start-up's delayed initialisation; death tests start afresh
    // because message threads run.
    class DelayInitEnv : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            TestSupport::InitProgramName();
            Utils::DelayInitHost::Instance().DoInit();
        }
    };
    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DelayInitEnv);

    constexpr int c_waitMs = 10000;

    std::wstring UniqueName(const char* tag)
    {
        static std::atomic<int> counter{0};
        return Utils::Utf8ToUnicode("shmtest-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter.fetch_add(1)));
    }

    template <class Pred>
    bool WaitUntil(Pred pred, int timeoutMs = c_waitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Utils::ByteArray Pattern(unsigned size, unsigned seed)
    {
        Utils::ByteArray ba(size);
        for (unsigned i = 0; i < size; ++i)
        {
            const auto b = static_cast<std::uint8_t>(i * 7 + seed);
            ba.Append(&b, 1, false);
        }
        return ba;
    }

    std::string Str(const Utils::ByteArray& ba)
    {
        return ba.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(ba.Data()), ba.Size());
    }

    // A transport on a message thread, with everything it reports recorded.
    class Side
    {
    public:
        using Maker = std::function<std::unique_ptr<ITransp>(const EventFn&)>;

        Side(iCore::MsgThread& thread, const Maker& make) : m_thread(thread)
        {
            Run([&] { m_transp = make([this](const Event::Variant& e) { OnEvent(e); }); });
        }
        ~Side() { Reset(); }

        void Reset()
        {
            Run([&] { m_transp.reset(); });
        }

        void Run(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void Send(const Utils::ByteArray& data)
        {
            Run([&] { m_transp->SendData(data); });
        }

        StateInfo State()
        {
            StateInfo info;
            Run([&] { info = m_transp->GetState(); });
            return info;
        }

        bool WaitState(const std::string& text)
        {
            return status.WaitFor([&](const ShmTest::Status& s) { return s.LastState() == text; }, c_waitMs);
        }

        bool WaitLeft()
        {
            return status.WaitFor(
                [](const ShmTest::Status& s) {
                    return !s.states.empty() && s.LastState() != "Connected" && s.LastState() != "Initial";
                },
                c_waitMs);
        }

        std::vector<std::string> States()
        {
            return status.Read([](const ShmTest::Status& s) { return s.states; });
        }

        ITransp& Transp() { return *m_transp; }

        ShmTest::Status status;

    private:
        void OnEvent(const Event::Variant& e)
        {
            if (boost::get<Event::StateChanged>(&e))
            {
                const std::string text = ShmTest::StateText(m_transp->GetState());
                status.Update([&](ShmTest::Status& s) { s.states.push_back(text); });
            }
            else if (boost::get<Event::SendBuffEmpty>(&e))
            {
                status.Update([](ShmTest::Status& s) { ++s.sendBuffEmpty; });
            }
            else if (const auto* d = boost::get<Event::Data>(&e))
            {
                status.Update([&](ShmTest::Status& s) {
                    s.data += Str(d->m_data);
                    s.received = s.data.size();
                });
            }
        }

        iCore::MsgThread& m_thread;
        std::unique_ptr<ITransp> m_transp;
    };

    // The test's own view of a segment: a fake peer, or a third party that writes into it.
    class RawSegment
    {
    public:
        explicit RawSegment(const std::wstring& name) { m_mem.setKey(QString::fromStdWString(name)); }

        // Laid out as a server lays it out, with the sizes the header announces.
        bool Create(std::uint32_t s1, std::uint32_t s2, std::uint32_t magic = c_magic, int extra = 0)
        {
            if (!m_mem.create(int(s1 + s2 + c_overhead) + extra)) return false;
            std::memset(m_mem.data(), 0, std::size_t(m_mem.size()));
            Set(c_offsMagic, magic);
            Set(c_offsSrvToCliSize, s1);
            Set(c_offsCliToSrvSize, s2);
            return true;
        }

        bool CreateRaw(int size, std::uint32_t s1, std::uint32_t s2)
        {
            if (!m_mem.create(size)) return false;
            std::memset(m_mem.data(), 0, std::size_t(m_mem.size()));
            Set(c_offsMagic, c_magic);
            Set(c_offsSrvToCliSize, s1);
            Set(c_offsCliToSrvSize, s2);
            return true;
        }

        bool Attach() { return m_mem.attach(); }

        // Hands the System V segment to another user, as a segment another user made looks.
        bool GiveTo(uid_t uid)
        {
            const key_t key = ::ftok(QFile::encodeName(m_mem.nativeKey()).constData(), 'Q');
            const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
            shmid_ds ds{};
            if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) return false;
            ds.shm_perm.uid = uid;
            return ::shmctl(id, IPC_SET, &ds) == 0;
        }

        std::uint32_t Get(std::uint32_t offset)
        {
            return std::atomic_ref<std::uint32_t>(*Word(offset)).load();
        }
        void Set(std::uint32_t offset, std::uint32_t value) { std::atomic_ref<std::uint32_t>(*Word(offset)).store(value); }
        std::uint8_t* At(std::uint32_t offset) { return static_cast<std::uint8_t*>(m_mem.data()) + offset; }

        QSharedMemory& Mem() { return m_mem; }

    private:
        std::uint32_t* Word(std::uint32_t offset) { return reinterpret_cast<std::uint32_t*>(At(offset)); }

        QSharedMemory m_mem;
    };

    class SharedMemTransp : public ::testing::Test
    {
    protected:
        Side::Maker Server(const std::wstring& name, std::uint32_t size = 4096, int tickMs = 5,
                           int discTimeoutMs = 16000, double factor = 8.0)
        {
            return [=](const EventFn& fn) {
                ServerProfile p(name, fn);
                p.m_srvToCliSize = size;
                p.m_cliToSrvSize = size;
                p.m_tickMs = tickMs;
                p.m_discTimeoutMs = discTimeoutMs;
                p.m_sendQueueFactor = factor;
                return CreateServer(p);
            };
        }

        Side::Maker Client(const std::wstring& name, int tickMs = 5, int discTimeoutMs = 16000)
        {
            return [=](const EventFn& fn) {
                ClientProfile p(name, fn);
                p.m_tickMs = tickMs;
                p.m_discTimeoutMs = discTimeoutMs;
                return CreateClient(p);
            };
        }

        iCore::MsgThread m_serverThread{"ShmServer", Platform::LowPriority, true};
        iCore::MsgThread m_clientThread{"ShmClient", Platform::LowPriority, true};
    };
}

// Both ends send a stream many times the ring's size in chunks of random size, so that
// writes and reads wrap at every position; each end gets the other's stream byte for byte.
TEST_F(SharedMemTransp, CarriesByteStreamBothWays)
{
    for (const std::uint32_t ring : {4096u, 1028u})
    {
        SCOPED_TRACE(ring);
        ShmTest::StreamPeer::Config cfg;
        cfg.name = UniqueName("stream");
        cfg.ringSize = ring;
        cfg.total = 150000;
        ShmTest::Status srv, cli;
        std::unique_ptr<ShmTest::StreamPeer> server, client;
        iCore::MsgThreadFnBlocked(m_serverThread, [&] { server = std::make_unique<ShmTest::StreamPeer>(cfg, srv); });
        cfg.server = false;
        iCore::MsgThreadFnBlocked(m_clientThread, [&] { client = std::make_unique<ShmTest::StreamPeer>(cfg, cli); });

        EXPECT_TRUE(srv.WaitFor([&](const ShmTest::Status& s) { return s.Done(cfg.total) || s.mismatch; }));
        EXPECT_TRUE(cli.WaitFor([&](const ShmTest::Status& s) { return s.Done(cfg.total) || s.mismatch; }));
        srv.Read([&](const ShmTest::Status& s) {
            EXPECT_FALSE(s.mismatch) << "server: first bad byte at " << s.mismatchAt;
            EXPECT_EQ(s.received, cfg.total);
            EXPECT_EQ(s.states, std::vector<std::string>{"Connected"});
            return 0;
        });
        cli.Read([&](const ShmTest::Status& s) {
            EXPECT_FALSE(s.mismatch) << "client: first bad byte at " << s.mismatchAt;
            EXPECT_EQ(s.received, cfg.total);
            EXPECT_EQ(s.states, std::vector<std::string>{"Connected"});
            return 0;
        });
        iCore::MsgThreadFnBlocked(m_clientThread, [&] { client.reset(); });
        iCore::MsgThreadFnBlocked(m_serverThread, [&] { server.reset(); });
    }
}

// The same check with the client in a process of its own.
TEST_F(SharedMemTransp, CarriesByteStreamBetweenProcesses)
{
    ShmTest::StreamPeer::Config cfg;
    cfg.name = UniqueName("proc");
    cfg.total = 120000;
    ShmTest::Status srv;
    std::unique_ptr<ShmTest::StreamPeer> server;
    iCore::MsgThreadFnBlocked(m_serverThread, [&] { server = std::make_unique<ShmTest::StreamPeer>(cfg, srv); });
    ASSERT_TRUE(server);

    TestSupport::ProcessResult peer;
    std::thread child([&] {
        peer = TestSupport::RunProcess(SHM_PEER_PATH,
                                       {"stream", "client", Utils::UnicodeToUtf8(cfg.name), std::to_string(cfg.total)});
    });
    const bool done = srv.WaitFor([&](const ShmTest::Status& s) { return s.Done(cfg.total) || s.mismatch; }, 30000);
    child.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(peer.exitCode, 0) << peer.out << peer.err;
    EXPECT_EQ(peer.out, "OK\n");
    srv.Read([&](const ShmTest::Status& s) {
        EXPECT_FALSE(s.mismatch) << "first bad byte at " << s.mismatchAt;
        EXPECT_EQ(s.received, cfg.total);
        return 0;
    });
    iCore::MsgThreadFnBlocked(m_serverThread, [&] { server.reset(); });
}

// A ring of S bytes holds S - 1; the rest waits in the queue, goes in once the reader has
// read (crossing the end of the ring), and only then is the drain reported.
TEST_F(SharedMemTransp, RingHoldsSizeLessOneAndReportsDrainOnceAllIsIn)
{
    const std::wstring name = UniqueName("ring");
    Side server(m_serverThread, Server(name));
    RawSegment peer(name);
    ASSERT_TRUE(peer.Attach());
    peer.Set(c_offsConnection, c_connAttached);
    ASSERT_TRUE(server.WaitState("Connected"));

    const Utils::ByteArray data = Pattern(5000, 3);
    server.Send(data);
    const std::uint32_t ring1 = c_offsRing1;
    EXPECT_EQ(peer.Get(ring1), 4095u);
    // Ticks come and go while the reader reads nothing: the ring stays full, no drain event.
    const std::uint32_t beat = peer.Get(c_offsServerBeat);
    ASSERT_TRUE(WaitUntil([&] { return peer.Get(c_offsServerBeat) != beat; }));
    EXPECT_EQ(peer.Get(ring1), 4095u);
    EXPECT_EQ(server.status.Read([](const ShmTest::Status& s) { return s.sendBuffEmpty; }), 0);

    std::string got(reinterpret_cast<const char*>(peer.At(ring1 + 8)), 4095);
    peer.Set(ring1 + 4, 4095);
    ASSERT_TRUE(server.status.WaitFor([](const ShmTest::Status& s) { return s.sendBuffEmpty == 1; }));
    EXPECT_EQ(peer.Get(ring1), (4095u + 905u) % 4096u);
    got.append(reinterpret_cast<const char*>(peer.At(ring1 + 8 + 4095)), 1);
    got.append(reinterpret_cast<const char*>(peer.At(ring1 + 8)), 904);
    EXPECT_EQ(got, Str(data));
}

// A client reads bytes that a writer left across the end of the ring in their order.
TEST_F(SharedMemTransp, ClientReadsAcrossTheEndOfTheRing)
{
    const std::wstring name = UniqueName("wrap");
    RawSegment srv(name);
    ASSERT_TRUE(srv.Create(64, 64));
    const std::string text = "0123456789";
    const std::uint32_t ring1 = c_offsRing1;
    std::memcpy(srv.At(ring1 + 8 + 60), text.data(), 4);
    std::memcpy(srv.At(ring1 + 8), text.data() + 4, 6);
    srv.Set(ring1 + 4, 60);
    srv.Set(ring1, 6);

    Side client(m_clientThread, Client(name));
    EXPECT_EQ(srv.Get(c_offsConnection), c_connAttached);
    ASSERT_TRUE(client.status.WaitFor([&](const ShmTest::Status& s) { return s.data.size() >= text.size(); }));
    EXPECT_EQ(client.status.Read([](const ShmTest::Status& s) { return s.data; }), text);
    EXPECT_EQ(srv.Get(ring1 + 4), 6u);
    EXPECT_EQ(client.States(), std::vector<std::string>{"Connected"});
}

// With rings of 4096 and the factor 32 the queue may hold 131072 bytes, counted with what
// the ring could not take; one byte more ends the transport.
TEST_F(SharedMemTransp, SendQueueLimit)
{
    const std::wstring name = UniqueName("queue");
    Side server(m_serverThread, Server(name, 4096, 5, 16000, 32.0));
    RawSegment peer(name);
    ASSERT_TRUE(peer.Attach());
    peer.Set(c_offsConnection, c_connAttached);
    ASSERT_TRUE(server.WaitState("Connected"));

    server.Send(Pattern(126976 + 4095, 1));
    server.Send(Pattern(4096, 2));
    EXPECT_EQ(server.State().m_state, State::Connected);
    server.Send(Pattern(1, 3));
    EXPECT_EQ(ShmTest::StateText(server.State()), "Error: send queue limit");
    EXPECT_EQ(peer.Get(c_offsConnection), c_connLeft);
    EXPECT_TRUE(server.WaitState("Error: send queue limit"));
}

// Sending is for the connected state only; any other ends the transport in Error, and the
// change is reported later as a message, never from inside the call.
TEST_F(SharedMemTransp, SendOutsideConnectedIsAnError)
{
    {
        const std::wstring name = UniqueName("initial");
        Side server(m_serverThread, Server(name));
        RawSegment peer(name);
        ASSERT_TRUE(peer.Attach());
        server.Run([&] {
            server.Transp().SendData(Pattern(10, 0));
            EXPECT_TRUE(server.States().empty());
        });
        EXPECT_TRUE(server.WaitState("Error: Sending data in a wrong state 'Initial'"));
        EXPECT_EQ(peer.Get(c_offsConnection), c_connLeft);
    }
    {
        const std::wstring name = UniqueName("disc");
        Side server(m_serverThread, Server(name));
        Side client(m_clientThread, Client(name));
        ASSERT_TRUE(server.WaitState("Connected"));
        client.Reset();
        ASSERT_TRUE(server.WaitState("Disconnected: Disc by header value"));
        server.Send(Pattern(10, 0));
        EXPECT_TRUE(server.WaitState("Error: Sending data in a wrong state 'Disconnected'"));
    }
}

// A server waits for its client without a time-out; when either side goes, the other sees
// the connection word at its next tick and ends in Disconnected.
TEST_F(SharedMemTransp, OrderlyEndSeenByPeer)
{
    for (const bool serverGoes : {false, true})
    {
        SCOPED_TRACE(serverGoes ? "server goes" : "client goes");
        const std::wstring name = UniqueName("end");
        Side server(m_serverThread, Server(name, 4096, 5, 50));
        RawSegment watcher(name);
        ASSERT_TRUE(watcher.Attach());
        // Many ticks and several disc time-outs pass without a client.
        const std::uint32_t start = iCore::GetTickCount();
        ASSERT_TRUE(WaitUntil([&] { return iCore::GetTickCount() - start > 200; }));
        EXPECT_EQ(server.State().m_state, State::Initial);
        EXPECT_TRUE(server.States().empty());
        EXPECT_EQ(watcher.Get(c_offsConnection), c_connNone);

        Side client(m_clientThread, Client(name, 5, 16000));
        ASSERT_TRUE(server.WaitState("Connected"));
        ASSERT_TRUE(client.WaitState("Connected"));
        Side& goes = serverGoes ? server : client;
        Side& stays = serverGoes ? client : server;
        goes.Reset();
        EXPECT_TRUE(stays.WaitLeft());
        EXPECT_EQ(stays.States(), (std::vector<std::string>{"Connected", "Disconnected: Disc by header value"}));
    }
}

// Bytes that were in the ring when the sender left in an orderly way still arrive.
TEST_F(SharedMemTransp, DataInRingBeforeOrderlyEndIsDelivered)
{
    const std::wstring name = UniqueName("drain");
    Side server(m_serverThread, Server(name, 4096, 50));
    Side client(m_clientThread, Client(name));
    ASSERT_TRUE(server.WaitState("Connected"));
    ASSERT_TRUE(client.WaitState("Connected"));
    const Utils::ByteArray data = Pattern(3000, 9);
    client.Run([&] {
        client.Transp().SendData(data);
        client.Reset();
    });
    ASSERT_TRUE(server.WaitLeft());
    EXPECT_EQ(server.status.Read([](const ShmTest::Status& s) { return s.data; }), Str(data));
    EXPECT_EQ(server.States().back(), "Disconnected: Disc by header value");
}

// A peer whose heartbeat stands still is given up once the time-out has passed, not before;
// the side that waits keeps its own heartbeat going meanwhile.
TEST_F(SharedMemTransp, StillHeartbeatTimesOut)
{
    const int timeoutMs = 150;
    for (const bool realServer : {true, false})
    {
        SCOPED_TRACE(realServer ? "fake client" : "fake server");
        const std::wstring name = UniqueName("beat");
        RawSegment fake(name);
        if (!realServer)
        {
            ASSERT_TRUE(fake.Create(4096, 4096));
        }
        const auto begin = std::chrono::steady_clock::now();
        Side real(realServer ? m_serverThread : m_clientThread,
                  realServer ? Server(name, 4096, 5, timeoutMs) : Client(name, 5, timeoutMs));
        if (realServer)
        {
            ASSERT_TRUE(fake.Attach());
            fake.Set(c_offsConnection, c_connAttached);
        }
        ASSERT_TRUE(real.WaitState("Connected"));
        const std::uint32_t ownBeat = realServer ? c_offsServerBeat : c_offsClientBeat;
        const std::uint32_t first = fake.Get(ownBeat);
        EXPECT_TRUE(WaitUntil([&] { return fake.Get(ownBeat) != first; }));

        ASSERT_TRUE(real.WaitLeft());
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(real.States().back(), "Disconnected: Disc timeout");
        EXPECT_GT(elapsed, std::chrono::milliseconds(timeoutMs));
        EXPECT_EQ(fake.Get(c_offsConnection), c_connLeft);
    }
}

// Offsets in the segment are the peer's word: one outside its ring ends the transport in
// Error with a reason, and nothing is copied from or to outside the ring.
TEST_F(SharedMemTransp, CorruptRingOffsetIsAnError)
{
    const std::uint32_t size = 4096;
    struct Case
    {
        const char* what;
        std::uint32_t offset;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"ring 1 write", c_offsRing1, size},
        {"ring 1 read", c_offsRing1 + 4, 0xFFFFFFFFu},
        {"ring 2 write", Ring2Offset(size), 0x80000000u},
        {"ring 2 read", Ring2Offset(size) + 4, size + 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::wstring name = UniqueName("corrupt");
        Side server(m_serverThread, Server(name, size));
        Side client(m_clientThread, Client(name));
        ASSERT_TRUE(server.WaitState("Connected"));
        ASSERT_TRUE(client.WaitState("Connected"));
        RawSegment third(name);
        ASSERT_TRUE(third.Attach());
        third.Set(c.offset, c.value);

        ASSERT_TRUE(server.WaitLeft());
        ASSERT_TRUE(client.WaitLeft());
        const std::string s = server.States().back();
        const std::string k = client.States().back();
        EXPECT_TRUE(s.rfind("Error: bad offsets in the ", 0) == 0 || k.rfind("Error: bad offsets in the ", 0) == 0)
            << s << " / " << k;
        EXPECT_EQ(server.status.Read([](const ShmTest::Status& st) { return st.received; }), 0u);
        EXPECT_EQ(client.status.Read([](const ShmTest::Status& st) { return st.received; }), 0u);
    }
}

// A client refuses a segment that is missing, not ours, or whose sizes do not fit it.
TEST_F(SharedMemTransp, ClientRefusesBadSegment)
{
    struct Case
    {
        const char* what;
        std::function<bool(RawSegment&)> make;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"missing", [](RawSegment&) { return true; }, "Error: unable to attach to memory, name '"},
        {"wrong magic", [](RawSegment& r) { return r.Create(64, 64, 0x5600A308); }, "Error: wrong magic"},
        {"sizes beyond segment", [](RawSegment& r) { return r.CreateRaw(64 + 64 + 40, 64, 68); },
         "Error: bad ring sizes 64 and 68 for a segment of "},
        {"zero ring", [](RawSegment& r) { return r.CreateRaw(64 + 40, 0, 64); }, "Error: bad ring sizes 0 and 64"},
        {"unaligned ring", [](RawSegment& r) { return r.CreateRaw(200, 66, 64); }, "Error: bad ring sizes 66 and 64"},
        {"sizes overflow", [](RawSegment& r) { return r.CreateRaw(200, 0xFFFFFFFCu, 64); },
         "Error: bad ring sizes 4294967292 and 64"},
        {"header cut short", [](RawSegment& r) { return r.Mem().create(16); }, "Error: segment too small: "},
        // Root may attach to anything, so the owner check is what keeps it out; others
        // cannot attach at all.
        {"another user's", [](RawSegment& r) { return r.Create(64, 64) && r.GiveTo(65534); },
         ::geteuid() == 0 ? "Error: segment of another user" : "Error: unable to attach to memory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::wstring name = UniqueName("bad");
        RawSegment raw(name);
        ASSERT_TRUE(c.make(raw));
        Side client(m_clientThread, Client(name));
        EXPECT_THAT(ShmTest::StateText(client.State()), StartsWith(c.state));
        ASSERT_TRUE(client.WaitLeft());
        EXPECT_EQ(client.States().size(), 1u);
        // A refused segment is left as it was, also when the client goes.
        client.Reset();
        if (raw.Mem().isAttached() && raw.Mem().size() >= int(c_overhead))
        {
            EXPECT_EQ(raw.Get(c_offsConnection), c_connNone);
            EXPECT_EQ(raw.Get(c_offsClientBeat), 0u);
        }
    }
}

// A client may attach between the server's creating the segment and its writing the header:
// it waits for the magic, writing nothing, and connects once it is there; without a server
// that gets ready it gives up after its disconnection time.
TEST_F(SharedMemTransp, ClientWaitsForTheServersHeader)
{
    const std::wstring name = UniqueName("early");
    RawSegment raw(name);
    ASSERT_TRUE(raw.Create(64, 64, 0));
    Side client(m_clientThread, Client(name));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.State().m_state, State::Initial);
    EXPECT_EQ(raw.Get(c_offsConnection), c_connNone);
    raw.Set(c_offsMagic, c_magic);
    ASSERT_TRUE(client.WaitState("Connected"));
    EXPECT_EQ(raw.Get(c_offsConnection), c_connAttached);

    const std::wstring never = UniqueName("never");
    RawSegment silent(never);
    ASSERT_TRUE(silent.Create(64, 64, 0));
    Side late(m_clientThread, Client(never, 5, 100));
    ASSERT_TRUE(late.WaitLeft());
    EXPECT_EQ(late.States(), std::vector<std::string>{"Error: server not ready"});
    late.Reset();
    EXPECT_EQ(silent.Get(c_offsConnection), c_connNone);
}

// A server that crashed leaves its segment behind; the next one under the name replaces it.
TEST_F(SharedMemTransp, ServerReplacesSegmentOfDeadServer)
{
    const std::wstring name = UniqueName("stale");
    const TestSupport::ProcessResult r =
        TestSupport::RunProcess(SHM_PEER_PATH, {"abandon", Utils::UnicodeToUtf8(name)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Looked up by its System V key: attaching and detaching through Qt would remove it.
    QSharedMemory probe(QString::fromStdWString(name));
    const key_t key = ::ftok(QFile::encodeName(probe.nativeKey()).constData(), 'Q');
    ASSERT_NE(key, -1);
    ASSERT_GE(::shmget(key, 0, 0), 0) << "the dead process left no segment";

    Side server(m_serverThread, Server(name));
    EXPECT_EQ(ShmTest::StateText(server.State()), "Initial");
    Side client(m_clientThread, Client(name));
    EXPECT_TRUE(client.WaitState("Connected"));
    EXPECT_TRUE(server.WaitState("Connected"));
}

TEST_F(SharedMemTransp, ServerRefusesTakenNameAndBadSizes)
{
    const std::wstring name = UniqueName("taken");
    Side first(m_serverThread, Server(name));
    Side second(m_serverThread, Server(name));
    EXPECT_THAT(ShmTest::StateText(second.State()),
                StartsWith("Error: unable to create memory, name '" + Utils::UnicodeToUtf8(name) + "': "));
    EXPECT_EQ(first.State().m_state, State::Initial);

    Side zero(m_serverThread, Server(UniqueName("zero"), 0));
    EXPECT_EQ(ShmTest::StateText(zero.State()), "Error: bad ring sizes 0 and 0");
    Side odd(m_serverThread, Server(UniqueName("odd"), 4097));
    EXPECT_EQ(ShmTest::StateText(odd.State()), "Error: bad ring sizes 4097 and 4097");
}

// Only the creating user may read or write the segment.
TEST_F(SharedMemTransp, SegmentIsOwnerOnly)
{
    const std::wstring name = UniqueName("perm");
    Side server(m_serverThread, Server(name));
    QSharedMemory probe(QString::fromStdWString(name));
    const key_t key = ::ftok(QFile::encodeName(probe.nativeKey()).constData(), 'Q');
    ASSERT_NE(key, -1);
    const int id = ::shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, ::getuid());
}

TEST(SharedMemTranspFatal, EmptyNameIsFatal)
{
    const auto make = [](bool server) {
        iCore::MsgThread thread("ShmFatal", Platform::LowPriority, true);
        const EventFn fn = [](const Event::Variant&) {};
        iCore::MsgThreadFnBlocked(thread, [&] {
            if (server)
                CreateServer(ServerProfile(L"", fn));
            else
                CreateClient(ClientProfile(L"", fn));
        });
    };
    EXPECT_ESS_ASSERT(make(true), "!name.isEmpty()");
    EXPECT_ESS_ASSERT(make(false), "!name.isEmpty()");
}

TEST(SharedMemTranspMeta, FunctionTypeIsKnownAfterStartUp)
{
    const int id = QMetaType::type("boost::function<void ()>");
    ASSERT_NE(id, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::sizeOf(id), int(sizeof(boost::function<void()>)));
}
