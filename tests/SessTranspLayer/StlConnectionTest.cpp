/*
 * Runs a client and a server StlConnection against each other over an in-memory link and checks
 * the packets they exchange, the owner events they raise and the times of both. Send queues bytes
 * in a FakeLink; Deliver parses that queue for the record, may lose or join chunks, and hands them
 * to the other end. Pump repeats this until the link is quiet, and Advance moves the manual clock
 * step by step, pumping after each step. Connections are created, called and destroyed on one
 * message thread through On, which blocks the test until the call is done.
 */
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "Support/ManualTimerThread.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlConnectionImpl.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/DelayInit.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SessTranspLayer;

namespace
{
    class DelayInitEnv : public ::testing::Environment
    {
    public:
        void SetUp() override { Utils::DelayInitHost::Instance().DoInit(); }
    };
    // The variable exists for its initialiser, which registers the environment before the tests
    // run. GoogleTest takes ownership of the object, so it must not be deleted here.
    [[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DelayInitEnv);

    // One direction of the in-memory link: the link packets handed to Send, waiting for the
    // test to deliver them.
    class FakeLink : public IStlTransport
    {
    public:
        bool IsConnected() override { return m_connected; }
        void SetUser(IStlTransport2Owner* pUser) override { m_user = pUser; }
        // Queues instead of calling the other end, so a packet sent from inside a callback is not
        // delivered recursively. The 1600-byte bound is for one link chunk; a longer packet comes
        // here in pieces.
        void Send(const Utils::ByteArray& data) override
        {
            EXPECT_LE(data.Size(), 1600u);
            m_out.push_back(data);
            m_sizes.push_back(data.Size());
        }

        // Affects the answer of IsConnected and nothing else: Send still queues and Deliver still
        // delivers while it is false. The link coming up is signalled separately, by calling
        // OnConnected on m_user.
        bool m_connected = true;
        // Not owned. While it is null, Deliver discards the chunks meant for this end.
        IStlTransport2Owner* m_user = nullptr;
        std::deque<Utils::ByteArray> m_out;
        std::vector<unsigned> m_sizes;
    };

    class Owner : public IStl2Owner
    {
    public:
        // Records whether the connection already counts as connected at the moment its owner is
        // told. The fixture's unique_ptr is still empty while the connection is being constructed,
        // so a call from the constructor would be recorded as not yet connected.
        void Connected(std::uint64_t srcId) override
        {
            m_srcId = srcId;
            m_events.push_back(m_conn != nullptr && *m_conn && (*m_conn)->IsConnected() ? "Connected"
                                                                                         : "Connected(not yet)");
        }
        void ReceiveData(const Utils::ByteArray& data, std::uint64_t) override { m_data.push_back(data); }
        void Disconnected(DiscCause cause, std::uint64_t) override { m_events.push_back(cause.ToString()); }

        // Joins the events with single spaces, so one string comparison checks both their order
        // and their number.
        std::string Events() const
        {
            std::string s;
            for (const auto& e : m_events) s += (s.empty() ? "" : " ") + e;
            return s;
        }

        std::unique_ptr<StlConnection>* m_conn = nullptr;
        std::uint64_t m_srcId = 0;
        std::vector<std::string> m_events;
        std::vector<Utils::ByteArray> m_data;
    };

    // One packet as parsed in Deliver, recorded even if it is then dropped. The time is that of
    // delivery, which is also the sending tick as long as the test pumps before it moves the
    // clock.
    struct Seen
    {
        std::uint32_t at;  // ms since the start of the test
        std::uint16_t cmd;
        std::uint16_t num;
        std::uint32_t sessionId;
        std::uint64_t srcId;
    };

    // A client and a server on one message thread, joined by an in-memory link that the test
    // delivers by hand on a clock it moves by hand.
    class StlPairTest : public ::testing::Test
    {
    protected:
        StlPairTest()
        {
            m_thread.reset(new iCore::MsgThread("Stl", Platform::NormalPriority, true));
            m_log.reset(new CvLogV2::Log(CvLogV2::GetRootLog(), "StlTest", CvLogV2::CtorMode::Generator));
            m_cliOwner.m_conn = &m_cli;
            m_srvOwner.m_conn = &m_srv;
        }

        // The connections refer to the log, the owners and the links and work on the thread, so
        // they go first, and on that thread. The thread follows, and the log outlives both.
        ~StlPairTest() override
        {
            On([&] {
                m_cli.reset();
                m_srv.reset();
            });
            m_thread.reset();
            m_log.reset();
        }

        // Blocking matters: the lambdas capture the caller's locals by reference, and the values
        // they write are read right after the call.
        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(*m_thread, fn); }

        void MakeServer()
        {
            StlProfile p;
            // Mode 0 makes this end the server; MakeClient keeps the default profile and gets a
            // client.
            p.m_mode = 0;
            On([&] { m_srv.reset(new StlConnection(p, *m_log, m_srvOwner, m_srvLink)); });
        }

        void MakeClient()
        {
            StlProfile p;
            On([&] { m_cli.reset(new StlConnection(p, *m_log, m_cliOwner, m_cliLink)); });
        }

        // The link forgets the client too, so nothing reaches it after it is gone.
        void DropClient()
        {
            On([&] {
                m_cli.reset();
                m_cliLink.m_user = nullptr;
            });
        }

        void MakePair()
        {
            MakeServer();
            MakeClient();
            Pump();
        }

        // Delivers one direction's queued link packets, recording the packets they carry.
        bool Deliver(FakeLink& from, FakeLink& to, StlPacketSerializer& sniffer, std::vector<Seen>& seen,
                     std::map<int, int>& drop, bool coalesce)
        {
            bool any = false;
            Utils::ByteArray joined;
            while (!from.m_out.empty())
            {
                Utils::ByteArray chunk = from.m_out.front();
                from.m_out.pop_front();
                any = true;
                bool dropped = false;
                // The sniffer keeps an unfinished packet between chunks, so a split packet is
                // recorded once, with the chunk that completes it: a 5000-byte payload goes out in
                // four chunks and gives one entry at the fourth.
                for (auto p = sniffer.ProcessData(chunk); p; p = sniffer.TakePacket())
                {
                    seen.push_back({m_elapsed, p->m_cmd, p->m_packetNum, p->m_sessionId, p->m_srcId});
                    auto it = drop.find(p->m_cmd);
                    // A drop entry is a countdown per command: 1 loses the next such packet and
                    // lets later ones pass. What is lost is the whole chunk in which the packet
                    // ended.
                    if (it != drop.end() && it->second > 0)
                    {
                        --it->second;
                        dropped = true;
                    }
                }
                if (dropped) continue;
                // Coalescing holds the chunks back until the queue is empty and then passes them
                // on in one OnData call.
                if (coalesce) joined.Append(chunk, true);
                else if (to.m_user) to.m_user->OnData(chunk);
            }
            if (coalesce && !joined.IsEmpty() && to.m_user) to.m_user->OnData(joined);
            return any;
        }

        // Runs the link and the thread until nothing moves.
        void Pump()
        {
            // The bound turns an endless exchange into a failure instead of a hang. FAIL leaves
            // Pump, but not the test that called it.
            for (int i = 0; i < 1000; ++i)
            {
                bool any = false;
                On([&] {
                    // With |= both directions are delivered in each pass; || would skip the second
                    // once the first had moved something.
                    any |= Deliver(m_cliLink, m_srvLink, m_c2sSniffer, m_c2s, m_dropC2S, m_coalesceC2S);
                    any |= Deliver(m_srvLink, m_cliLink, m_s2cSniffer, m_s2c, m_dropS2C, m_coalesceS2C);
                });
                On([] {});  // the messages the deliveries posted
                bool queued = false;
                // The posted messages may have sent something new, so the queues are looked at
                // again. Quiet means that this pass delivered nothing and left nothing behind.
                On([&] { queued = !m_cliLink.m_out.empty() || !m_srvLink.m_out.empty(); });
                if (!any && !queued) return;
            }
            FAIL() << "the link never went quiet";
        }

        // Moves the clock in small steps so that every timer fires at its own tick.
        void Advance(std::uint32_t ms, std::uint32_t step = 500)
        {
            // The step must hit the times the tests check: 500 divides 8000, 12000 and 20000.
            // Other lengths are rounded up, so 750 with step 500 moves the clock by 1000.
            for (std::uint32_t done = 0; done < ms; done += step)
            {
                // The clock and m_elapsed move before the timers run, so packets sent by this
                // cycle are recorded at the new time. The empty On then waits for what the timers
                // posted, before Pump looks at the link.
                m_timers.Clock().Add(step);
                m_elapsed += step;
                ASSERT_TRUE(m_timers.RunCycle());
                On([] {});
                Pump();
            }
        }

        bool CliConnected()
        {
            bool r = false;
            On([&] { r = m_cli->IsConnected(); });
            return r;
        }
        bool SrvConnected()
        {
            bool r = false;
            On([&] { r = m_srv->IsConnected(); });
            return r;
        }

        static std::vector<Seen> OfCmd(const std::vector<Seen>& v, StlCmd::EnumType cmd)
        {
            std::vector<Seen> r;
            for (const auto& s : v)
                if (s.cmd == cmd) r.push_back(s);
            return r;
        }

        // The pattern repeats after 256 bytes, and 1600 is no multiple of that, so full link
        // chunks joined in the wrong order would not compare equal. Bytes(3, 9) gives 9, 16, 23.
        static Utils::ByteArray Bytes(unsigned n, unsigned seed)
        {
            Utils::ByteArray b(n, 0);
            for (unsigned i = 0; i < n; ++i) b.Data()[i] = static_cast<std::uint8_t>(i * 7 + seed);
            return b;
        }

        // Declared first, so the manual timers exist before the thread and the connections and
        // outlive them.
        TestSupport::ManualTimerThread m_timers{5000000};
        std::uint32_t m_elapsed = 0;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<CvLogV2::Log> m_log;
        FakeLink m_cliLink, m_srvLink;
        Owner m_cliOwner, m_srvOwner;
        std::unique_ptr<StlConnection> m_cli, m_srv;
        StlPacketSerializer m_c2sSniffer{StlConnectionImpl::c_maxRxPacketSize};
        StlPacketSerializer m_s2cSniffer{StlConnectionImpl::c_maxRxPacketSize};
        std::vector<Seen> m_c2s, m_s2c;
        std::map<int, int> m_dropC2S, m_dropS2C;
        bool m_coalesceS2C = false;
        bool m_coalesceC2S = false;
    };
}

TEST(StlNames, StatesCausesAndEventsPrintTheirNames)
{
    using St = StlConnectionImpl::St;
    // The index in the table is also the expected numeric value, so the entries must stay in the
    // order of the enumeration.
    const std::vector<std::pair<St, std::string>> states = {
        {St::stInitialCli, "stInitialCli"}, {St::stInitialSrv, "stInitialSrv"},
        {St::stWaitConnected, "stWaitConnected"}, {St::stConnected, "stConnected"},
        {St::stWaitDisc, "stWaitDisc"}, {St::stWaitTranspCli, "stWaitTranspCli"}};
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        EXPECT_EQ(states[i].second, states[i].first.ToString());
        EXPECT_EQ(static_cast<int>(i), states[i].first.CastToInt());
    }

    const std::vector<std::pair<DiscCause, std::string>> causes = {
        {DiscCause::dcTranspErr, "dcTranspErr"}, {DiscCause::dcWrongHeader, "dcWrongHeader"},
        {DiscCause::dcRspTimeout, "dcRspTimeout"}, {DiscCause::dcDiscRemote, "dcDiscRemote"},
        {DiscCause::dcDiscByUser, "dcDiscByUser"}};
    for (std::size_t i = 0; i < causes.size(); ++i)
    {
        EXPECT_EQ(causes[i].second, causes[i].first.ToString());
        EXPECT_EQ(static_cast<int>(i), causes[i].first.CastToInt());
    }

    EXPECT_EQ(L"EvErr cause: dcRspTimeout", StlConnectionImpl::EvErr(DiscCause::dcRspTimeout).ToString());
    EXPECT_EQ(L"EvDisconected", StlConnectionImpl::EvDisconected().ToString());
    EXPECT_EQ(L"EvRxData", StlConnectionImpl::EvRxData(Utils::ByteArray()).ToString());
}

TEST_F(StlPairTest, HandshakeOpensOneSessionOnBothSides)
{
    MakePair();

    // One packet each way makes the session, both numbered 0. The server repeats the client's
    // session id but has a source id of its own.
    ASSERT_EQ(1u, m_c2s.size());
    ASSERT_EQ(1u, m_s2c.size());
    const Seen& c = m_c2s.at(0);
    EXPECT_EQ(StlCmd::cmdConnect, c.cmd);
    EXPECT_EQ(0, c.num);
    EXPECT_NE(0u, c.sessionId);
    const Seen& s = m_s2c.at(0);
    EXPECT_EQ(StlCmd::cmdConnected, s.cmd);
    EXPECT_EQ(0, s.num);
    EXPECT_EQ(c.sessionId, s.sessionId);
    EXPECT_NE(c.srcId, s.srcId);

    // Already connected when the owner hears of it.
    EXPECT_EQ("Connected", m_cliOwner.Events());
    EXPECT_EQ("Connected", m_srvOwner.Events());
    EXPECT_EQ(c.srcId, m_cliOwner.m_srcId);
    EXPECT_TRUE(CliConnected());
    EXPECT_TRUE(SrvConnected());

    // Connect on a connected client changes nothing.
    On([&] { m_cli->Connect(); });
    Pump();
    EXPECT_EQ(1u, m_c2s.size());
    EXPECT_TRUE(CliConnected());

    StlStatistic st;
    On([&] { st = m_cli->GetStatistic(); });
    EXPECT_EQ(1600u, st.m_maxPacketSize);
    EXPECT_EQ(1u, st.m_sessions);
    EXPECT_EQ(1u, st.m_send.Count());
    EXPECT_EQ(1u, st.m_recv.Count());
}

TEST_F(StlPairTest, ClientWaitsForTheLinkBeforeConnecting)
{
    m_cliLink.m_connected = false;
    MakePair();
    Advance(20000);
    EXPECT_TRUE(m_c2s.empty());
    EXPECT_FALSE(CliConnected());

    m_cliLink.m_connected = true;
    On([&] { m_cliLink.m_user->OnConnected(); });
    Pump();
    EXPECT_TRUE(CliConnected());
    EXPECT_TRUE(SrvConnected());
}

TEST_F(StlPairTest, PingsKeepTheSessionAndSilenceEndsIt)
{
    MakePair();
    Advance(60000);

    // Pings go out at 12000, 24000, 36000, 48000 and 60000 ms. The handshake used number 0 in both
    // directions, so the first ping and the first pong are both number 1.
    const auto pings = OfCmd(m_c2s, StlCmd::cmdPing);
    const auto pongs = OfCmd(m_s2c, StlCmd::cmdPong);
    ASSERT_EQ(5u, pings.size());
    ASSERT_EQ(5u, pongs.size());
    for (std::size_t i = 0; i < pings.size(); ++i)
    {
        EXPECT_EQ(12000u * (i + 1), pings[i].at);
        EXPECT_EQ(i + 1, pings[i].num);
        EXPECT_EQ(i + 1, pongs[i].num);
    }
    EXPECT_EQ("Connected", m_cliOwner.Events());
    EXPECT_EQ("Connected", m_srvOwner.Events());

    // A client that goes silent: the server gives up 20000 ms after the last ping.
    DropClient();
    // The last ping came at 60000 ms, so the session still stands at 79500 and ends at 80000.
    Advance(19500);
    EXPECT_TRUE(SrvConnected());
    Advance(500);
    EXPECT_FALSE(SrvConnected());
    EXPECT_EQ("Connected dcRspTimeout", m_srvOwner.Events());
}

TEST_F(StlPairTest, LostPongStartsANewSessionWithTheSameTimeouts)
{
    MakePair();
    const std::uint32_t firstId = m_c2s.at(0).sessionId;
    m_dropS2C[StlCmd::cmdPong] = 1;

    Advance(12000 + 7500);
    EXPECT_EQ("Connected", m_cliOwner.Events());
    Advance(500);
    // Closed 8000 ms after the unanswered ping, and a new session is asked for at once.
    EXPECT_EQ("Connected dcRspTimeout", m_cliOwner.Events());
    const auto connects = OfCmd(m_c2s, StlCmd::cmdConnect);
    ASSERT_EQ(2u, connects.size());
    EXPECT_EQ(20000u, connects[1].at);
    EXPECT_EQ(0, connects[1].num);
    EXPECT_NE(firstId, connects[1].sessionId);
    // The server still held the old session: it drops it and does not answer.
    EXPECT_EQ("Connected dcWrongHeader", m_srvOwner.Events());
    EXPECT_FALSE(CliConnected());

    // The client's retry comes a full response time-out later and is accepted.
    Advance(7500);
    EXPECT_EQ(2u, OfCmd(m_c2s, StlCmd::cmdConnect).size());
    Advance(500);
    ASSERT_EQ(3u, OfCmd(m_c2s, StlCmd::cmdConnect).size());
    EXPECT_EQ(28000u, OfCmd(m_c2s, StlCmd::cmdConnect)[2].at);
    EXPECT_EQ(1, OfCmd(m_c2s, StlCmd::cmdConnect)[2].num);
    EXPECT_TRUE(CliConnected());
    EXPECT_TRUE(SrvConnected());
    EXPECT_EQ("Connected dcRspTimeout Connected", m_cliOwner.Events());

    // The new session pings on the same period and survives.
    Advance(12000);
    // The first entry is the ping at 12000 ms in the lost session. The new session, accepted at
    // 28000, pings at 40000 with number 2, after its two cmdConnect packets numbered 0 and 1.
    const auto pings = OfCmd(m_c2s, StlCmd::cmdPing);
    ASSERT_EQ(2u, pings.size());
    EXPECT_EQ(40000u, pings[1].at);
    EXPECT_EQ(2, pings[1].num);
    Advance(12000);
    EXPECT_TRUE(CliConnected());
    EXPECT_EQ("Connected dcWrongHeader Connected", m_srvOwner.Events());

    StlStatistic st;
    On([&] { st = m_cli->GetStatistic(); });
    EXPECT_EQ(2u, st.m_sessions);
}

TEST_F(StlPairTest, LostConnectedIsRecoveredAfterTheServerTimesOut)
{
    // The server is connected while the client still waits for an answer, and the two disagree
    // until the server gives up.
    m_dropS2C[StlCmd::cmdConnected] = 1;
    MakePair();
    EXPECT_FALSE(CliConnected());
    EXPECT_TRUE(SrvConnected());

    Advance(24000);
    const auto connects = OfCmd(m_c2s, StlCmd::cmdConnect);
    // The tries at 8000 and 16000 ms do not extend the server's 20000 ms limit, so it closes at
    // 20000 and accepts the try at 24000, which carries number 3.
    ASSERT_EQ(4u, connects.size());
    for (std::size_t i = 0; i < connects.size(); ++i)
    {
        // One session, retried every response time-out.
        EXPECT_EQ(8000u * i, connects[i].at);
        EXPECT_EQ(i, connects[i].num);
        EXPECT_EQ(connects[0].sessionId, connects[i].sessionId);
    }
    // Repeats inside the old session went unanswered until the server's silence limit.
    EXPECT_EQ("Connected dcRspTimeout Connected", m_srvOwner.Events());
    EXPECT_EQ("Connected", m_cliOwner.Events());
    EXPECT_TRUE(CliConnected());

    // The server expects the number after the accepted cmdConnect.
    Advance(12000);
    const auto pings = OfCmd(m_c2s, StlCmd::cmdPing);
    ASSERT_EQ(1u, pings.size());
    EXPECT_EQ(4, pings[0].num);
    EXPECT_EQ(1u, OfCmd(m_s2c, StlCmd::cmdPong).size());
    EXPECT_TRUE(CliConnected());
}

TEST_F(StlPairTest, PacketNumbersWrapOnBothSides)
{
    MakePair();
    // Per-packet records would dominate the run time here; warnings and errors stay on.
    m_log->SetLevel(CvLogV2::LevelMask(5), true);
    // More than 65536 packets, so the 16-bit number wraps. The handshake took number 0, so entry i
    // carries (i + 1) mod 65536: entry 65534 has 65535 and entry 65535 has 0.
    const unsigned n = 65540;
    On([&] {
        for (unsigned i = 0; i < n; ++i) m_cli->SendData(Bytes(1, i));
        for (unsigned i = 0; i < n; ++i) m_srv->SendData(Bytes(1, i));
    });
    Pump();
    EXPECT_EQ(n, m_srvOwner.m_data.size());
    EXPECT_EQ(n, m_cliOwner.m_data.size());

    const auto cliData = OfCmd(m_c2s, StlCmd::cmdData);
    ASSERT_EQ(n, cliData.size());
    EXPECT_EQ(65535, cliData[65534].num);
    EXPECT_EQ(0, cliData[65535].num);
    const auto srvData = OfCmd(m_s2c, StlCmd::cmdData);
    ASSERT_EQ(n, srvData.size());
    EXPECT_EQ(65535, srvData[65534].num);
    EXPECT_EQ(0, srvData[65535].num);

    // The last data packet has number 4, since 65540 mod 65536 is 4. An answered ping shows that
    // the server still follows the count after the wrap.
    Advance(12000);
    EXPECT_EQ(1u, OfCmd(m_s2c, StlCmd::cmdPong).size());
    EXPECT_EQ("Connected", m_cliOwner.Events());
    EXPECT_EQ("Connected", m_srvOwner.Events());
}

TEST_F(StlPairTest, LargeDataIsSplitIntoLinkPacketsAndArrivesWhole)
{
    MakePair();
    const Utils::ByteArray big = Bytes(5000, 3);
    // Forgets the handshake, so the list holds the data alone. 5000 bytes and a 32-byte header
    // make 5032: three chunks of 1600 and one of 232.
    m_cliLink.m_sizes.clear();
    On([&] { m_cli->SendData(big); });
    EXPECT_EQ((std::vector<unsigned>{1600, 1600, 1600, 232}), m_cliLink.m_sizes);
    Pump();
    ASSERT_EQ(1u, m_srvOwner.m_data.size());
    EXPECT_EQ(big.ToString(), m_srvOwner.m_data[0].ToString());

    StlStatistic st;
    On([&] {
        m_cli->SendData(Bytes(100, 1));
        st = m_cli->GetStatistic();
    });
    // The statistics see packets, not link chunks: 100 bytes plus the header give 132, and the
    // count is cmdConnect, the 5000-byte packet and this one.
    EXPECT_EQ(132, st.m_send.Last());
    EXPECT_EQ(3u, st.m_send.Count());
    Pump();
    EXPECT_EQ(2u, m_srvOwner.m_data.size());
}

TEST_F(StlPairTest, EveryPacketOfOneChunkIsTaken)
{
    MakePair();
    // The three packets reach the client in a single OnData call, so taking one packet per call
    // would leave two of them waiting.
    m_coalesceS2C = true;
    On([&] {
        for (unsigned i = 0; i < 3; ++i) m_srv->SendData(Bytes(10, i));
    });
    Pump();
    ASSERT_EQ(3u, m_cliOwner.m_data.size());
    EXPECT_EQ(Bytes(10, 2).ToString(), m_cliOwner.m_data[2].ToString());

    // A pong that shares its chunk with data is not kept back.
    Advance(12000);
    On([&] { m_srv->SendData(Bytes(10, 9)); });
    Advance(12000);
    EXPECT_EQ("Connected", m_cliOwner.Events());
    EXPECT_EQ(4u, m_cliOwner.m_data.size());
}

TEST_F(StlPairTest, DataOutsideASessionIsDropped)
{
    m_cliLink.m_connected = false;
    MakePair();
    On([&] {
        m_cli->SendData(Bytes(10, 0));
        m_srv->SendData(Bytes(10, 0));
    });
    Pump();
    EXPECT_TRUE(m_c2s.empty());
    EXPECT_TRUE(m_s2c.empty());
}

TEST_F(StlPairTest, DisconnectByEitherSide)
{
    struct Case
    {
        bool byClient;
        const char* cli;
        const char* srv;
    };
    const Case cases[] = {{true, "Connected dcDiscByUser", "Connected dcDiscRemote"},
                          {false, "Connected dcDiscRemote", "Connected dcDiscByUser"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.byClient ? "client" : "server");
        // Gives each pass a new pair; on the first pass the pointers are still empty and the
        // resets do nothing. The packet record is not cleared, hence the comparison with an
        // earlier count below.
        DropClient();
        On([&] { m_srv.reset(); });
        m_srvLink.m_user = nullptr;
        m_cliOwner.m_events.clear();
        m_srvOwner.m_events.clear();
        MakePair();
        ASSERT_TRUE(CliConnected());

        On([&] { (c.byClient ? m_cli : m_srv)->Disconnect(); });
        Pump();
        EXPECT_EQ(c.cli, m_cliOwner.Events());
        EXPECT_EQ(c.srv, m_srvOwner.Events());
        EXPECT_FALSE(CliConnected());
        EXPECT_FALSE(SrvConnected());

        // Neither side reconnects by itself: the owner decides.
        const std::size_t sent = m_c2s.size();
        // Longer than the ping period and both time-outs, so a ping or a retry would show up in
        // the record.
        Advance(30000, 1000);
        EXPECT_EQ(sent, m_c2s.size());

        On([&] { m_cli->Connect(); });
        Pump();
        EXPECT_TRUE(CliConnected());
    }
}

TEST_F(StlPairTest, UnansweredDisconnectTimesOutAndReconnects)
{
    MakePair();
    // The server gets cmdDisc but its answer is lost, so the client reports dcRspTimeout after
    // 8000 ms, not dcDiscByUser, and asks for a new session. Unlike after a lost pong, the first
    // cmdConnect is accepted, so no further wait is needed.
    m_dropS2C[StlCmd::cmdDisconnected] = 1;
    On([&] { m_cli->Disconnect(); });
    Pump();
    Advance(7500);
    EXPECT_EQ("Connected", m_cliOwner.Events());
    Advance(500);
    EXPECT_EQ("Connected dcRspTimeout Connected", m_cliOwner.Events());
    EXPECT_TRUE(CliConnected());
}

TEST_F(StlPairTest, BadHeadersEndTheSession)
{
    struct Case
    {
        const char* name;
        std::uint64_t srcDelta;
        std::uint32_t sessDelta;
        std::uint16_t numDelta;
        const char* srv;
    };
    // The server expects packet number 1 from the client next.
    const Case cases[] = {
        {"other session: dropped", 0, 1, 0, "Connected"},
        {"other source", 1, 0, 0, "Connected dcWrongHeader"},
        {"number one ahead", 0, 0, 1, "Connected dcWrongHeader"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DropClient();
        On([&] { m_srv.reset(); });
        m_srvOwner.m_events.clear();
        MakePair();
        ASSERT_EQ("Connected", m_srvOwner.Events());
        const Seen first = OfCmd(m_c2s, StlCmd::cmdConnect).back();
        On([&] {
            // Builds a client packet from the real handshake values with one field off by one and
            // hands it straight to the server, past the queue and the record. A wrong session id
            // is ignored and the session goes on; a wrong source or number ends it.
            StlPacket p(first.srcId + c.srcDelta, first.sessionId + c.sessDelta,
                        static_cast<std::uint16_t>(1 + c.numDelta), StlCmd::cmdData, Bytes(4, 0));
            m_srvLink.m_user->OnData(StlPacketSerializer::Serialize(p));
        });
        EXPECT_EQ(c.srv, m_srvOwner.Events());
        EXPECT_TRUE(m_srvOwner.m_data.empty());
    }
}

TEST_F(StlPairTest, BadConnectedAnswerRestartsTheClient)
{
    struct Case
    {
        const char* name;
        std::uint16_t num;
        std::uint32_t sessionId;
        std::uint64_t srcId;
    };
    const Case cases[] = {{"number 1", 1, 77, 99}, {"session 0", 0, 0, 99}, {"source 0", 0, 77, 0}};
    // There is no server, so Deliver discards the cmdConnect and the client keeps waiting for the
    // answer that the test makes up.
    MakeClient();
    Pump();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = OfCmd(m_c2s, StlCmd::cmdConnect).size();
        const std::uint32_t oldId = OfCmd(m_c2s, StlCmd::cmdConnect).back().sessionId;
        m_cliOwner.m_events.clear();
        On([&] {
            StlPacket p(c.srcId, c.sessionId, c.num, StlCmd::cmdConnected, Utils::ByteArray());
            m_cliLink.m_user->OnData(StlPacketSerializer::Serialize(p));
        });
        Pump();
        EXPECT_EQ("dcWrongHeader", m_cliOwner.Events());
        const auto connects = OfCmd(m_c2s, StlCmd::cmdConnect);
        ASSERT_EQ(before + 1, connects.size());
        EXPECT_NE(oldId, connects.back().sessionId);
        EXPECT_EQ(0, connects.back().num);
    }
    StlStatistic st;
    On([&] { st = m_cli->GetStatistic(); });
    // The first session and one more for each of the three bad answers.
    EXPECT_EQ(4u, st.m_sessions);
}

TEST_F(StlPairTest, LinkErrorWaitsForTheLink)
{
    // The flag stays false for the whole test, so the OnConnected calls below are what sets the
    // client going.
    m_cliLink.m_connected = false;
    MakePair();
    // Reported also without a session.
    On([&] { m_cliLink.m_user->OnError(L"gone"); });
    Pump();
    EXPECT_EQ("dcTranspErr", m_cliOwner.Events());

    On([&] { m_cliLink.m_user->OnConnected(); });
    Pump();
    EXPECT_TRUE(CliConnected());

    // In a session: closed, and nothing is sent until the link is back.
    On([&] { m_cliLink.m_user->OnError(L"gone again"); });
    Pump();
    EXPECT_EQ("dcTranspErr Connected dcTranspErr", m_cliOwner.Events());
    const std::size_t sent = m_c2s.size();
    // The server last heard from the client at 0, so at 10000 ms it still holds the old session.
    // After 20000 ms it would have closed with dcRspTimeout instead.
    Advance(10000, 1000);
    EXPECT_EQ(sent, m_c2s.size());
    On([&] { m_cliLink.m_user->OnConnected(); });
    Pump();
    // The server still held the old session and drops it; the client's retry gets through.
    EXPECT_EQ("Connected dcWrongHeader", m_srvOwner.Events());
    EXPECT_FALSE(CliConnected());
    Advance(8000);
    EXPECT_TRUE(CliConnected());
    EXPECT_TRUE(SrvConnected());
}
