// The engine-side server transport over loopback TCP, the engine played by a plain socket.

#include <sys/socket.h>

#include <string>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "Support/LoopbackSocket.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadSync.h"
#include "VdiCommon/EngineSide/SncTcpServerTransp.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using SonorelControl::TranspState;
    using SonorelControl::TranspStateInfo;
    using TestSupport::LoopbackSocket;

    // Upper bound for an expected event, not a fixed delay: a passing run goes on as soon as the
    // event is queued.
    constexpr unsigned c_waitMs = 5000;

    // A control packet as the engine writes them: 26-byte header (payload size in bytes 18..21,
    // big-endian), then the payload. The disconnect marker counts only between packets.
    std::string Packet(const std::string& payload)
    {
        std::string h(26, '\0');
        h[0] = 'P';
        const auto n = static_cast<std::uint32_t>(payload.size());
        // Most significant byte first, with shifts of 24, 16, 8 and 0. The 11 bytes of "from
        // engine" give 0, 0, 0, 11 in bytes 18 to 21.
        for (int i = 0; i < 4; ++i) h[18 + i] = static_cast<char>(n >> (24 - 8 * i));
        return h + payload;
    }

    // Turns each callback into one line of text in a locked queue, so the test thread can check
    // both the content and the order of events.
    class Sink : public SonorelControl::ISncTranspEvents
    {
    public:
        // Not owned. OnStateChanged uses it unchecked, so it must be set before the first state
        // callback runs.
        SonorelControl::ISncTransp* m_transp = nullptr;

        void OnStateChanged() override
        {
            const TranspStateInfo st = m_transp->GetState();
            m_events.Put("state " + st.m_state.ToString() + " '" + Utils::UnicodeToUtf8(st.m_reason) + "'");
        }
        void OnRecvData(const Utils::ByteArray& data) override
        {
            // The size is passed explicitly because a packet's header contains zero bytes, which
            // would cut a C string short.
            m_events.Put("data " + std::string(reinterpret_cast<const char*>(data.Data()), data.Size()));
        }
        // A timeout gives "none", which cannot be mistaken for an event, since those begin with
        // "state " or "data ".
        std::string Next(unsigned timeoutMs = c_waitMs) { return m_events.Get(timeoutMs).value_or("none"); }

    private:
        Utils::MutexedQueue<std::string> m_events;
    };

    class ServerTranspTest : public ::testing::Test
    {
    protected:
        ServerTranspTest() : m_thread("SrvUser", Platform::NormalPriority, true), m_log(CvLogV2::GetRootLog(), "SrvTest") {}
        ~ServerTranspTest() override
        {
            // The transport is destroyed on the thread it was created on, while the sink and that
            // thread still exist.
            On([this] {
                m_sink.m_transp = nullptr;
                m_transp.reset();
            });
        }

        // Returns only after fn has run, so callers may capture their locals by reference.
        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void Create(int port, const SonorelControl::TcpPeerCheck& check = {})
        {
            // Creation and setting the sink's pointer share one functor, so nothing else queued to
            // this thread can run between them.
            On([&] {
                m_transp = SonorelControl::CreateTcpServerTransp(m_log, port, m_sink, &m_addr, check);
                m_sink.m_transp = m_transp.get();
            });
        }

        TranspStateInfo State()
        {
            TranspStateInfo res;
            On([&] { res = m_transp->GetState(); });
            return res;
        }

        std::unique_ptr<LoopbackSocket> ConnectEngine()
        {
            auto s = std::make_unique<LoopbackSocket>();
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(m_addr.Port()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A non-fatal check, as gtest's ASSERT macros need a function returning void. Success
            // here does not show that the transport accepted the peer; tests learn that from the
            // sink or the socket.
            EXPECT_EQ(0, ::connect(s->Fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
            return s;
        }

        iCore::MsgThread m_thread;
        CvLogV2::Log m_log;
        Sink m_sink;
        CvNet::HostAddr m_addr;
        std::unique_ptr<SonorelControl::ISncTransp> m_transp;
    };
}

TEST_F(ServerTranspTest, EngineConnectsRelaysAndLeavesEitherWay)
{
    // Port 0 lets the system pick a free port; ConnectEngine reads the actual one from m_addr.
    Create(0);
    EXPECT_EQ("127.0.0.1", m_addr.Host());
    ASSERT_GT(m_addr.Port(), 0);
    EXPECT_EQ(TranspState(TranspState::Disconnected), State().m_state);

    auto engine = ConnectEngine();
    EXPECT_EQ("state Connected ''", m_sink.Next());
    const std::string packet = Packet("from engine");
    ASSERT_TRUE(engine->WriteAll(packet));
    // The payload arrives with its 26-byte header still in front.
    EXPECT_EQ("data " + packet, m_sink.Next());
    On([this] { m_transp->SendData(Utils::ByteArray(std::string("to engine"))); });
    EXPECT_EQ("to engine", engine->ReadExactly(9));

    // A second client while the engine is connected: closed at once, the engine untouched.
    auto second = ConnectEngine();
    EXPECT_TRUE(second->WaitForEnd());
    EXPECT_EQ(TranspState(TranspState::Connected), State().m_state);

    // The marker ends the connection; the listener takes the next engine.
    ASSERT_TRUE(engine->WriteAll("TcpTranspCmd Disc"));
    // Being the next event in the queue, this also shows that the second client produced none.
    EXPECT_EQ("state Disconnected ''", m_sink.Next());
    engine = ConnectEngine();
    EXPECT_EQ("state Connected ''", m_sink.Next());

    // Closing without the marker is a plain disconnect too, not a failure.
    engine->Close();
    EXPECT_EQ("state Disconnected ''", m_sink.Next());
    // Comparing the whole text would also reveal a leftover reason.
    EXPECT_EQ(TranspStateInfo(TranspState::Disconnected).ToString(), State().ToString());
    On([this] { m_transp->SendData(Utils::ByteArray(std::string("lost"))); });
}

TEST_F(ServerTranspTest, TakenPortIsAFatalErrorTold)
{
    LoopbackSocket holder;
    const int port = holder.Listen();
    // A recognisable address, to show below that a failed listen leaves the output address
    // unchanged.
    m_addr = CvNet::HostAddr("10.1.2.3", 7);
    Create(port);
    EXPECT_EQ("state FatalError 'Can't listen'", m_sink.Next());
    // A short wait, because this time silence is the expected result: the error is reported once.
    EXPECT_EQ("none", m_sink.Next(200));
    EXPECT_EQ("10.1.2.3", m_addr.Host());
    EXPECT_EQ(7, m_addr.Port());
}

// The check sees our end and the far end; a refused peer is closed and nothing changes.
TEST_F(ServerTranspTest, RefusedPeerClosedAtOnce)
{
    std::string seenPeer, seenLocal;
    Create(0, [&](const CvNet::HostAddr& peer, const CvNet::HostAddr& local) {
        seenPeer = peer.ToString();
        seenLocal = local.ToString();
        return false;
    });
    auto stranger = ConnectEngine();
    EXPECT_TRUE(stranger->WaitForEnd());
    EXPECT_EQ("none", m_sink.Next(200));
    // The check ran on the transport's thread: read what it saw there.
    std::string peer, local;
    On([&] {
        peer = seenPeer;
        local = seenLocal;
    });
    EXPECT_EQ("127.0.0.1:" + std::to_string(m_addr.Port()), local);
    // The peer's port is chosen by the system, so only the prefix is compared; rfind from position
    // 0 matches at the start or not at all.
    EXPECT_EQ(0u, peer.rfind("127.0.0.1:", 0));
    EXPECT_EQ(TranspState(TranspState::Disconnected), State().m_state);
}
