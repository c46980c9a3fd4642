#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <future>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "SncFakeController.h"
#include "SonorelControl/SncTcpTransp.h"
#include "Support/TempDir.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadSync.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SncTest;
using SonorelControl::Detail::DiscMarkerScanner;
using SonorelControl::TranspState;
using SonorelControl::TranspStateInfo;

namespace
{
    Utils::ByteArray ToBytes(const std::string& s) { return s.empty() ? Utils::ByteArray() : Utils::ByteArray(s); }

    std::string FromBytes(const Utils::ByteArray& b)
    {
        return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
    }

    // ---- The marker in the stream

    struct ScanResult
    {
        std::string data;
        int markers = 0;
        std::string rest;
        unsigned held = 0;

        bool operator==(const ScanResult&) const = default;
    };

    // What the transport would see: data passed up, the marker, and what follows it (the
    // transport drops the rest).
    ScanResult Scan(const std::vector<std::string>& chunks)
    {
        DiscMarkerScanner scanner;
        ScanResult res;
        for (const std::string& chunk : chunks)
        {
            if (res.markers > 0)
            {
                res.rest += chunk;
                continue;
            }
            const DiscMarkerScanner::Result r = scanner.Put(ToBytes(chunk));
            res.data += FromBytes(r.m_data);
            if (r.m_marker)
            {
                ++res.markers;
                res.rest += FromBytes(r.m_rest);
            }
        }
        res.held = scanner.HeldBytes();
        return res;
    }

    std::string PacketWithPayload(const std::string& payload)
    {
        HeaderFields h;
        h.req = 0;
        h.cmd = 2;
        return Packet(h, payload);
    }

    struct ScanCase
    {
        const char* name;
        std::string stream;
        ScanResult expected;
    };

    std::vector<ScanCase> ScanCases()
    {
        // Payload bytes that spell the marker are data.
        const std::string spelled = PacketWithPayload("ab" + c_marker + "cd");
        // A header that begins like the marker: only its version field tells them apart.
        HeaderFields nearMiss;
        nearMiss.req = 'T';
        nearMiss.silent = 'c';
        nearMiss.cmd = 0x70547261;                // "pTra"
        nearMiss.contextToDispatch = 0x6e737043;  // "nspC"
        nearMiss.contextToReply = 0x6d642044;     // "md D"
        const std::string nearMissPacket = Packet(nearMiss, "xy");
        EXPECT_EQ(c_marker.substr(0, 14), nearMissPacket.substr(0, 14));
        const std::string empty = PacketWithPayload("");
        const std::string prefixPayload = PacketWithPayload("zz" + c_marker.substr(0, 9));

        return {
            {"marker between packets, bytes behind it", spelled + c_marker + "xyz", {spelled, 1, "xyz", 0}},
            {"marker after a header that begins like it", nearMissPacket + c_marker, {nearMissPacket, 1, "", 0}},
            {"marker after an empty payload", empty + empty + c_marker, {empty + empty, 1, "", 0}},
            {"marker alone", c_marker, {"", 1, "", 0}},
            {"marker directly followed by a packet", c_marker + spelled, {"", 1, spelled, 0}},
            {"no marker; a payload ends like its beginning", prefixPayload + spelled, {prefixPayload + spelled, 0, "", 0}},
            {"stream ends on a beginning of the marker", spelled + c_marker.substr(0, 6), {spelled, 0, "", 6}},
        };
    }
}

TEST(DiscMarkerScannerTest, SameResultWhereverTheReadsCut)
{
    for (const ScanCase& c : ScanCases())
    {
        SCOPED_TRACE(c.name);
        const std::string& s = c.stream;
        EXPECT_EQ(c.expected, Scan({s}));
        for (std::size_t i = 0; i <= s.size(); ++i)
        {
            ASSERT_EQ(c.expected, Scan({s.substr(0, i), s.substr(i)})) << "cut at " << i;
            for (std::size_t j = i; j <= s.size(); ++j)
                ASSERT_EQ(c.expected, Scan({s.substr(0, i), s.substr(i, j - i), s.substr(j)}))
                    << "cuts at " << i << ", " << j;
        }
        // One byte per read.
        std::vector<std::string> bytes;
        for (char ch : s) bytes.emplace_back(1, ch);
        EXPECT_EQ(c.expected, Scan(bytes));
    }
}

TEST(DiscMarkerScannerTest, WholeBlocksPassWithoutCopy)
{
    DiscMarkerScanner scanner;
    const Utils::ByteArray block = ToBytes(PacketWithPayload("payload"));
    const DiscMarkerScanner::Result r = scanner.Put(block);
    EXPECT_EQ(block.Data(), r.m_data.Data());
    EXPECT_FALSE(r.m_marker);
}

// ---- The transport over loopback TCP

namespace
{
    class TranspSink : public SonorelControl::ISncTranspEvents
    {
    public:
        // Runs inside OnRecvData, after the data is recorded.
        boost::function<void()> m_onData;
        SonorelControl::ISncTransp* m_transp = nullptr;

        void OnStateChanged() override { m_events.Put("state " + Narrow(m_transp->GetState().ToString())); }
        void OnRecvData(const Utils::ByteArray& data) override
        {
            m_events.Put("data " + FromBytes(data));
            if (m_onData) m_onData();
        }

        boost::optional<std::string> Next(unsigned timeoutMs = c_waitMs) { return m_events.Get(timeoutMs); }

    private:
        static std::string Narrow(const std::wstring& s) { return Utils::UnicodeToUtf8(s); }

        Utils::MutexedQueue<std::string> m_events;
    };

    class TranspFixture : public ::testing::Test
    {
    protected:
        TranspFixture() : m_thread("SncUser", Platform::NormalPriority, true), m_log(CvLogV2::GetRootLog(), "SncTranspTest")
        {
            m_log.SetLevel(CvLogV2::LevelMask(16), true);
            m_port = m_listener.Listen();
        }

        ~TranspFixture() override
        {
            On([this] {
                m_sink.m_transp = nullptr;
                m_transp.reset();
            });
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // On the user thread.
        void Create(int port)
        {
            const SonorelControl::SncTranspEnv env{m_thread, m_log, m_sink,
                                                   SonorelControl::TcpClientArg(CvNet::HostAddr("127.0.0.1", port))};
            m_transp = SonorelControl::CreateTcpTransport(env);
            ASSERT_TRUE(m_transp);
            m_sink.m_transp = m_transp.get();
        }

        std::unique_ptr<RawSocket> Connect()
        {
            On([this] { Create(m_port); });
            auto peer = m_listener.Accept();
            EXPECT_TRUE(peer);
            EXPECT_EQ("state Connected", m_sink.Next().value_or("none"));
            return peer;
        }

        TranspStateInfo State()
        {
            TranspStateInfo res;
            On([&] { res = m_transp->GetState(); });
            return res;
        }

        LogCapture m_logs;
        iCore::MsgThread m_thread;
        CvLogV2::Log m_log;
        RawSocket m_listener;
        int m_port = 0;
        TranspSink m_sink;
        std::unique_ptr<SonorelControl::ISncTransp> m_transp;
    };
}

TEST_F(TranspFixture, DataBothWaysThenMarkerInTheSameReadAsAPacket)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    EXPECT_EQ(TranspState(TranspState::Connected), State().m_state);
    EXPECT_EQ(L"Connected", State().ToString());

    On([this] { m_transp->SendData(ToBytes("to the peer")); });
    EXPECT_EQ("to the peer", peer->ReadExactly(11));

    // The peer ends with a last packet and the marker in one write: the packet goes up, the
    // marker ends the connection.
    const std::string last = PacketWithPayload("last");
    ASSERT_TRUE(peer->WriteAll(last + c_marker));
    std::string got;
    boost::optional<std::string> e;
    while ((e = m_sink.Next()) && e->rfind("data ", 0) == 0) got += e->substr(5);
    EXPECT_EQ(last, got);
    EXPECT_EQ("state Disconnected Disconnected by TcpTranspCmd from remote side", e.value_or("none"));
    EXPECT_TRUE(peer->WaitForEnd());

    const TranspStateInfo st = State();
    EXPECT_EQ(TranspState(TranspState::Disconnected), st.m_state);
    EXPECT_EQ(L"Disconnected by TcpTranspCmd from remote side", st.m_reason);
    EXPECT_TRUE(st.m_details.empty());

    // Nothing more goes out, and nothing more is reported.
    On([this] {
        m_transp->SendData(ToBytes("late"));
        m_transp->Disconnect(false);
    });
    EXPECT_EQ(1u, m_logs.Containing(L"send data ignored due to state!").size());
    EXPECT_FALSE(m_sink.Next(100));
}

TEST_F(TranspFixture, MarkerSplitOverTwoReads)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->WriteAll(c_marker.substr(0, 5)));
    // The first part is held back, not passed up as data.
    EXPECT_FALSE(m_sink.Next(100));
    ASSERT_TRUE(peer->WriteAll(c_marker.substr(5)));
    EXPECT_EQ("state Disconnected Disconnected by TcpTranspCmd from remote side", m_sink.Next().value_or("none"));
    EXPECT_TRUE(peer->WaitForEnd());
}

TEST_F(TranspFixture, DisconnectSendsTheMarkerAndWaitsForThePeer)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);

    On([this] { m_transp->Disconnect(false); });
    EXPECT_EQ(c_marker, peer->ReadExactly(c_marker.size()));
    EXPECT_EQ(TranspState(TranspState::Connected), State().m_state);
    EXPECT_FALSE(m_sink.Next(100));
    EXPECT_EQ(1u, m_logs.Containing(L"Send TcpTranspCmd disconnect false").size());

    // The peer acts on it by closing.
    peer->Close();
    EXPECT_EQ("state FatalError sock error: End of file", m_sink.Next().value_or("none"));

    // Disconnecting now only lets the socket go; the failure stays the last word.
    On([this] {
        m_transp->Disconnect(false);
        m_transp->Disconnect(false);
    });
    EXPECT_EQ(L"FatalError sock error: End of file", State().ToString());
    EXPECT_FALSE(m_sink.Next(100));
}

TEST_F(TranspFixture, SocketFailuresAreStates)
{
    {
        SCOPED_TRACE("reset by the peer");
        auto peer = Connect();
        ASSERT_TRUE(peer);
        peer->CloseWithReset();
        EXPECT_EQ("state FatalError sock error: Connection reset by peer", m_sink.Next().value_or("none"));
        On([this] { m_transp.reset(); });
    }
    {
        SCOPED_TRACE("refused");
        m_listener.Close();
        On([this] { Create(m_port); });
        EXPECT_EQ("state FatalError sock error: Connection refused", m_sink.Next().value_or("none"));
        EXPECT_FALSE(m_sink.Next(200));
        EXPECT_EQ(TranspState(TranspState::FatalError), State().m_state);
    }
}

// The connection comes up and fails before the user thread runs again: the sink hears of
// the failure once, and of nothing after it (no late "Connected").
TEST_F(TranspFixture, FailureRightAfterConnectingIsToldOnce)
{
    std::promise<void> reset;
    std::thread peerSide([&] {
        auto peer = m_listener.Accept();
        if (peer) peer->CloseWithReset();
        reset.set_value();
    });
    On([&] {
        Create(m_port);
        // The socket's "connected" and "error" both queue up behind this message.
        EXPECT_EQ(std::future_status::ready, reset.get_future().wait_for(std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    peerSide.join();
    std::vector<std::string> told;
    while (auto e = m_sink.Next(300)) told.push_back(*e);
    EXPECT_EQ(told, (std::vector<std::string>{"state FatalError sock error: Connection reset by peer"}));
}

TEST_F(TranspFixture, ReceiverFailureEndsTheConnectionOnly)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    On([this] { m_sink.m_onData = [] { ESS_THROW_MSG(ESS::Exception, L"boom"); }; });

    ASSERT_TRUE(peer->WriteAll("abc"));
    EXPECT_EQ("data abc", m_sink.Next().value_or("none"));
    EXPECT_EQ("state FatalError bad incoming data: boom", m_sink.Next().value_or("none"));
    EXPECT_TRUE(peer->WaitForEnd());
    EXPECT_EQ(1u, m_logs.Containing(L"bad incoming data: boom").size());

    On([this] { m_transp->SendData(ToBytes("x")); });
    EXPECT_FALSE(m_sink.Next(100));
}

TEST_F(TranspFixture, CallsBeforeTheConnectionIsUp)
{
    TranspStateInfo afterFirst, afterSecond;
    // All in one message: the connection cannot be reported in between.
    On([&] {
        Create(m_port);
        m_transp->SendData(ToBytes("early"));
        m_transp->Disconnect(true);
        afterFirst = m_transp->GetState();
        m_transp->Disconnect(false);
        afterSecond = m_transp->GetState();
    });
    EXPECT_EQ(TranspState(TranspState::Disconnected), afterFirst.m_state);
    EXPECT_EQ(L"Disconnected by user", afterFirst.m_reason);
    EXPECT_EQ(L"Disconnected Disconnected by user", afterSecond.ToString());
    EXPECT_EQ(1u, m_logs.Containing(L"send data ignored due to state!").size());
    EXPECT_EQ(1u, m_logs.Containing(L"Restart isn`t supported").size());
    EXPECT_FALSE(m_sink.Next(200));

    // Whatever the system had accepted sees the attempt abandoned, without data.
    if (auto peer = m_listener.Accept())
    {
        EXPECT_TRUE(peer->WaitForEnd());
    }
}

// ---- Where the transport connects to

namespace
{
    class ConfigDir
    {
    public:
        explicit ConfigDir(const std::string& content)
        {
            std::ofstream f((m_dir.Path() / "config.ini").string(), std::ios::binary);
            f << content;
        }

        AppUtils::AppConfigParams Params() const
        {
            AppUtils::AppConfigParams p;
            p.m_appDir = m_dir.Path();
            return p;
        }

    private:
        TestSupport::TempDir m_dir;
    };

    std::string ArgText(const boost::optional<SonorelControl::TcpClientArg>& arg)
    {
        return arg ? arg->m_addr.ToString() : "none";
    }

    std::string ErrorText(const boost::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const ESS::BaseException& e)
        {
            return Utils::UnicodeToUtf8(e.Message());
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "no error";
    }
}

TEST(SncTcpTranspAddressTest, SettingOverridesTheGivenAddress)
{
    const SonorelControl::SncTranspSettings given = SonorelControl::TcpClientArg(CvNet::HostAddr("10.1.1.1", 4000));
    const struct
    {
        const char* config;
        std::string expected;
    } cases[] = {
        {"SncRemoteServer = 127.0.0.1:5000\r\n", "127.0.0.1:5000"},
        {"SncRemoteServer = localhost:6000\r\n", "localhost:6000"},
        {"SncRemoteServer = 127.0.0.1:0\r\n", "127.0.0.1:0"},
        {"Other = 1\r\n", "10.1.1.1:4000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.config);
        ConfigDir dir(c.config);
        AppUtils::AppConfig cfg(dir.Params());
        EXPECT_EQ(c.expected, ArgText(SonorelControl::GetTcpClientArg(&cfg, given)));
    }
    EXPECT_EQ("10.1.1.1:4000", ArgText(SonorelControl::GetTcpClientArg(nullptr, given)));
}

TEST(SncTcpTranspAddressTest, MalformedSettingRaises)
{
    const struct
    {
        const char* value;
        const char* error;
    } cases[] = {
        {"7000", "Default IP is empty for 7000"},  // no colon, and no default host
        {"", "Default IP is empty for "},
        {"127.0.0.1:port", "port"},
        {"127.0.0.1:", ""},
        {":7000", "SncRemoteServer: bad address :7000"},
        {"127.0.0.1:70000", "SncRemoteServer: bad address 127.0.0.1:70000"},
        {"127.0.0.1:-2", "SncRemoteServer: bad address 127.0.0.1:-2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        ConfigDir dir(std::string("SncRemoteServer = ") + c.value + "\r\n");
        AppUtils::AppConfig cfg(dir.Params());
        const std::string err =
            ErrorText([&] { SonorelControl::GetTcpClientArg(&cfg, SonorelControl::SncTranspSettings()); });
        EXPECT_NE("no error", err);
        EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    }
}

TEST(SncTcpTranspAddressTest, NoAddressNoTransport)
{
    iCore::MsgThread thread("SncUser", Platform::NormalPriority, true);
    CvLogV2::Log log(CvLogV2::GetRootLog(), "SncAddrTest");
    struct NoEvents : SonorelControl::ISncTranspEvents
    {
        void OnStateChanged() override { ADD_FAILURE(); }
        void OnRecvData(const Utils::ByteArray&) override { ADD_FAILURE(); }
    } events;
    const SonorelControl::SncTranspSettings settings[] = {
        boost::blank(),
        std::string("127.0.0.1:1"),
        SonorelControl::TcpClientArg(),  // an empty address
    };
    for (const auto& s : settings)
    {
        iCore::MsgThreadFnBlocked(thread, [&] {
            EXPECT_FALSE(SonorelControl::CreateTcpTransport(SonorelControl::SncTranspEnv{thread, log, events, s}));
        });
    }
    // A text never makes an address.
    EXPECT_EQ("none", ArgText(SonorelControl::GetTcpClientArg(nullptr, settings[1])));
}

TEST(SncTcpTranspAddressTest, TranspStateText)
{
    EXPECT_EQ(L"Disconnected", TranspStateInfo().ToString());
    EXPECT_EQ(L"FatalError", TranspStateInfo(TranspState::FatalError, L"FatalError", L"details").ToString());
    EXPECT_EQ(L"FatalError Transport is null",
              TranspStateInfo(TranspState::FatalError, L"Transport is null", L"details").ToString());
}
