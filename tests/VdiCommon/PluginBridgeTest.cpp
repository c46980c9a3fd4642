// The bridge's decisions with its three neighbours played by the test: the channel side
// (a session that reconnects when asked to), the engine side (a server the test connects
// and drops) and the launcher, with a clock the test moves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTestUtils.h"
#include "Support/ProgramName.h"
#include "VdiCommon/PluginBridge/PluginBridgeEx.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"

namespace
{
    using namespace VdiCommon::PluginBridge;
    using SonorelControl::ISncTransp;
    using SonorelControl::ISncTranspEvents;
    using SonorelControl::TranspState;
    using SonorelControl::TranspStateInfo;
    using namespace std::chrono_literals;

    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    std::string Text(const Utils::ByteArray& b)
    {
        return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
    }

    // What the neighbours saw, shared with the test thread.
    struct World
    {
        std::mutex mutex;
        std::condition_variable cv;
        iCore::MsgThread* bridgeThread = nullptr;
        ISncTranspEvents* channelEvents = nullptr;
        ISncTranspEvents* serverEvents = nullptr;
        class FakeServer* server = nullptr;
        class FakeChannel* channel = nullptr;
        std::vector<bool> disconnects;          // restart flags, in order
        std::vector<std::string> launchPorts;
        std::string toEngine;
        std::string toDesktop;
        int serversMade = 0;
        std::int64_t launchPid = 4242;          // 0: launches fail
        std::string serverPort = "4000";
        std::atomic<std::int64_t> nowMs{0};

        template <class P>
        bool WaitFor(P pred)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, 10s, pred);
        }
        void Notify() { cv.notify_all(); }
    };

    // The channel side: a session that a restart request ends and sets up again.
    class FakeChannel : public iCore::MsgObject, public ISncTransp
    {
    public:
        FakeChannel(World& w, ISncTranspEvents& events) : iCore::MsgObject(CreatorOwns), m_w(w), m_events(events) {}

        void SendData(const Utils::ByteArray& data) override
        {
            std::lock_guard<std::mutex> lock(m_w.mutex);
            m_w.toDesktop += Text(data);
            m_w.Notify();
        }
        TranspStateInfo GetState() const override { return TranspStateInfo(m_state); }
        void Disconnect(bool restart) override
        {
            {
                std::lock_guard<std::mutex> lock(m_w.mutex);
                m_w.disconnects.push_back(restart);
                m_w.Notify();
            }
            PutFunctor([this, restart] {
                Set(TranspState::Disconnected);
                if (restart) Set(TranspState::Connected);
            });
        }

        void Set(TranspState s)
        {
            if (s == m_state) return;
            m_state = s;
            m_events.OnStateChanged();
        }

    private:
        World& m_w;
        ISncTranspEvents& m_events;
        TranspState m_state = TranspState::Disconnected;
    };

    class FakeServer : public ISncTransp
    {
    public:
        FakeServer(World& w, bool listening)
            : m_state(listening ? TranspState::Disconnected : TranspState::FatalError), m_w(w)
        {
        }
        ~FakeServer() override
        {
            std::lock_guard<std::mutex> lock(m_w.mutex);
            if (m_w.server == this) m_w.server = nullptr;
        }

        void SendData(const Utils::ByteArray& data) override
        {
            std::lock_guard<std::mutex> lock(m_w.mutex);
            if (m_state == TranspState::Connected) m_w.toEngine += Text(data);
            m_w.Notify();
        }
        TranspStateInfo GetState() const override { return TranspStateInfo(m_state); }
        void Disconnect(bool) override {}

        TranspState m_state;

    private:
        World& m_w;
    };

    class FakeEngine : public IEngineProcess
    {
    public:
        explicit FakeEngine(std::int64_t pid) : m_pid(pid) {}
        std::int64_t Pid() const override { return m_pid; }

    private:
        std::int64_t m_pid;
    };

    class BridgeTest : public ::testing::Test
    {
    protected:
        BridgeTest()
        {
            PluginBridgeProf prof;
            World& w = m_w;
            prof.m_createChannel = [&w](iCore::MsgThread& t, CvLogV2::Log&, ISncTranspEvents& e) {
                std::lock_guard<std::mutex> lock(w.mutex);
                w.bridgeThread = &t;
                w.channelEvents = &e;
                auto ch = std::make_unique<FakeChannel>(w, e);
                w.channel = ch.get();
                w.Notify();
                return std::unique_ptr<ISncTransp>(std::move(ch));
            };
            prof.m_createServer = [&w](CvLogV2::Log&, ISncTranspEvents& e, const SonorelControl::TcpPeerCheck&) {
                std::lock_guard<std::mutex> lock(w.mutex);
                const bool listening = w.serverPort[0] != '-';
                auto s = std::make_unique<FakeServer>(w, listening);
                w.server = s.get();
                w.serverEvents = &e;
                ++w.serversMade;
                // A server that could not listen says so later, as the real one does.
                if (!listening) iCore::MsgThreadFn(iCore::CurrentMsgThread(), [&e] { e.OnStateChanged(); });
                return std::make_pair(std::unique_ptr<ISncTransp>(std::move(s)), w.serverPort);
            };
            prof.m_launchClient = [&w](CvLogV2::Log&, const std::string& port) {
                std::lock_guard<std::mutex> lock(w.mutex);
                w.launchPorts.push_back(port);
                w.Notify();
                return std::unique_ptr<IEngineProcess>(new FakeEngine(w.launchPid));
            };
            prof.m_clock = [&w] { return w.nowMs.load(); };
            m_bridge = ExecPluginBridge(prof);
            EXPECT_TRUE(m_w.WaitFor([&] { return m_w.bridgeThread != nullptr; }));
        }

        ~BridgeTest() override { m_bridge.reset(); }

        void OnBridge(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(*m_w.bridgeThread, fn); }

        void SessionState(TranspState s)
        {
            OnBridge([this, s] { m_w.channel->Set(s); });
        }

        void EngineState(TranspState s)
        {
            OnBridge([this, s] {
                if (!m_w.server) return;
                m_w.server->m_state = s;
                m_w.serverEvents->OnStateChanged();
            });
        }

        void FromDesktop(const std::string& s)
        {
            OnBridge([this, s] { m_w.channelEvents->OnRecvData(Utils::ByteArray(s)); });
        }

        std::size_t Launches()
        {
            std::lock_guard<std::mutex> lock(m_w.mutex);
            return m_w.launchPorts.size();
        }
        std::vector<bool> Disconnects()
        {
            std::lock_guard<std::mutex> lock(m_w.mutex);
            return m_w.disconnects;
        }
        bool WaitLaunches(std::size_t n) { return m_w.WaitFor([&] { return m_w.launchPorts.size() >= n; }); }
        bool WaitDisconnects(std::size_t n) { return m_w.WaitFor([&] { return m_w.disconnects.size() >= n; }); }
        // Lets the bridge's posted work run.
        void Settle()
        {
            for (int i = 0; i < 3; ++i) OnBridge([] {});
        }

        World m_w;
        std::unique_ptr<Utils::IVirtualDestroy> m_bridge;
    };

    // Every level of the log on and its texts kept, from before the bridge is made.
    struct LogCapture
    {
        LogCapture() : dirs([this](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); })
        {
            CvLogV2::GetRootLog().SetLevel(0xFFFF, true);
        }
        ~LogCapture() { CvLogV2::GetRootLog().SetLevel(savedMask, true); }

        std::vector<std::wstring> Containing(const std::wstring& part)
        {
            std::lock_guard<Platform::MutexRecursive> hold(CvLogV2::GetLogRoot().GetMutex());
            return CvLogTest::Containing(mem->texts, part);
        }

        std::uint32_t savedMask = CvLogV2::GetRootLog().Node().Mask();
        std::shared_ptr<CvLogTest::MemDevice> mem;
        CvLogTest::ScopedDirections dirs;
    };

    class BridgeTraceTest : public LogCapture, public BridgeTest
    {
    };
}

// Three relaunches, then the drop that finds no restart left ends the session for good; the
// allowance comes back 300 s after the first restart of the series, not a moment before.
TEST_F(BridgeTest, RestartBudgetOfThreeRefillsAfter300s)
{
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    EXPECT_EQ("4000", m_w.launchPorts[0]);

    for (int drop = 1; drop <= 4; ++drop)
    {
        EngineState(TranspState::Connected);
        EngineState(TranspState::Disconnected);
        ASSERT_TRUE(WaitDisconnects(static_cast<std::size_t>(drop)));
        Settle();
        // The fake session reconnects at once on a restart, which starts the next engine.
        EXPECT_EQ(drop < 4 ? drop + 1u : 4u, Launches()) << "drop " << drop;
    }
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), Disconnects());

    // 299.999 s after the first restart: still nothing left.
    m_w.nowMs = RestartBudget::c_refillMs - 1;
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(5));
    EngineState(TranspState::Disconnected);
    ASSERT_TRUE(WaitDisconnects(5));
    EXPECT_FALSE(Disconnects().back());

    m_w.nowMs = RestartBudget::c_refillMs;
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(6));
    EngineState(TranspState::Disconnected);
    ASSERT_TRUE(WaitDisconnects(6));
    EXPECT_TRUE(Disconnects().back());
    Settle();
    EXPECT_EQ(7u, Launches());
}

// A second notice of the same engine side (a failure after the drop) costs no second restart.
TEST_F(BridgeTest, OneDropPerEngineSide)
{
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    OnBridge([this] {
        m_w.server->m_state = TranspState::Disconnected;
        m_w.serverEvents->OnStateChanged();
        m_w.server->m_state = TranspState::FatalError;
        m_w.serverEvents->OnStateChanged();
    });
    ASSERT_TRUE(WaitDisconnects(1));
    Settle();
    EXPECT_EQ(1u, Disconnects().size());
    EXPECT_EQ(2u, Launches());
}

// A server that could not listen gets no engine (it could never connect) and counts as a drop.
TEST_F(BridgeTest, NoLaunchWithoutListener)
{
    m_w.serverPort = "-1";
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitDisconnects(4));
    Settle();
    EXPECT_EQ(0u, Launches());
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), Disconnects());
    EXPECT_EQ(4, m_w.serversMade);
}

// A failed launch leaves the bridge running: the next session tries again, within the budget,
// and a later session launches once the engine can start.
TEST_F(BridgeTest, FailedLaunchRetriedWithNextSession)
{
    m_w.launchPid = 0;
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitDisconnects(4));
    Settle();
    EXPECT_EQ(4u, Launches());
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), Disconnects());

    m_w.launchPid = 4242;
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(5));
    Settle();
    EXPECT_EQ(4u, Disconnects().size());
}

// Desktop bytes that come before the engine are kept and delivered in order when it connects;
// the engine's bytes go to the desktop as they come.
TEST_F(BridgeTest, DesktopBytesWaitForTheEngine)
{
    FromDesktop("lost: no session yet ");
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    FromDesktop("one ");
    FromDesktop("two ");
    EXPECT_EQ("", m_w.toEngine);
    EngineState(TranspState::Connected);
    FromDesktop("three");
    Settle();
    EXPECT_EQ("one two three", m_w.toEngine);

    OnBridge([this] { m_w.serverEvents->OnRecvData(Utils::ByteArray(std::string("reply"))); });
    EXPECT_EQ("reply", m_w.toDesktop);
}

// Kept bytes belong to their session: a session that ends takes them with it.
TEST_F(BridgeTest, KeptBytesEndWithTheSession)
{
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    FromDesktop("old session");
    SessionState(TranspState::Disconnected);
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(2));
    FromDesktop("new");
    EngineState(TranspState::Connected);
    Settle();
    EXPECT_EQ("new", m_w.toEngine);
}

// More than 1 MiB waiting for the engine: the session is ended (and set up again), the bytes
// are dropped, and the engine of the next session gets none of them.
TEST_F(BridgeTest, KeptBytesBounded)
{
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    const std::string half(512 * 1024, 'x');
    FromDesktop(half);
    FromDesktop(half);
    Settle();
    EXPECT_TRUE(Disconnects().empty());
    FromDesktop("y");
    ASSERT_TRUE(WaitDisconnects(1));
    EXPECT_TRUE(Disconnects()[0]);
    ASSERT_TRUE(WaitLaunches(2));
    EngineState(TranspState::Connected);
    FromDesktop("z");
    Settle();
    EXPECT_EQ("z", m_w.toEngine);
}

// The packet trace shows at most the first 16 bytes of what it relays, either way: a control
// payload may be an SDP with SRTP keys.
TEST_F(BridgeTraceTest, PacketTraceShowsNoMoreThan16Bytes)
{
    SessionState(TranspState::Connected);
    ASSERT_TRUE(WaitLaunches(1));
    EngineState(TranspState::Connected);
    const std::string head(16, 'h');
    const std::string key = "inline:SECRETKEYSECRETKEY";
    FromDesktop(head + key);
    OnBridge([&] { m_w.serverEvents->OnRecvData(Utils::ByteArray(head + key)); });
    Settle();
    ASSERT_EQ(head + key, m_w.toEngine);
    ASSERT_EQ(head + key, m_w.toDesktop);

    const std::vector<std::wstring> lines = Containing(L"OnRecvData");
    ASSERT_EQ(2u, lines.size());
    for (const std::wstring& line : lines)
    {
        EXPECT_NE(std::wstring::npos, line.find(L"68 68 68")) << CvLogTest::Narrow(line);   // "hhh"
        EXPECT_EQ(std::wstring::npos, line.find(L"69 6e 6c")) << CvLogTest::Narrow(line);   // "inl"
    }
}
