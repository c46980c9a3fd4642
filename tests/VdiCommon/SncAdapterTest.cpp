// The session adapter between two of its kind: a client and a server adapter whose low-level
// links hand each other's packets over on the adapters' thread, with the real session layer
// on top; the test plays the channel's transport events.

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTestUtils.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/SncAdapter.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using SonorelControl::TranspState;
    using namespace std::chrono_literals;

    // One side's link: a packet sent arrives at the peer's adapter in a message of its own, and
    // the send is reported done in another.
    class LoopLink : public iCore::MsgObject, public VdiCommon::ILowLevelTransport
    {
    public:
        LoopLink(iCore::MsgThread& thread, VdiCommon::ILowLevelTransportEvents& events, LoopLink*& slot)
            : iCore::MsgObject(thread, CreatorOwns), m_events(events), m_slot(slot)
        {
            m_slot = this;
        }
        ~LoopLink() override { m_slot = nullptr; }

        void SendPacket(const Utils::ByteArray& data, const SendCallback& callback) override
        {
            PutFunctor([this, data, callback] {
                if (m_peer != nullptr && *m_peer != nullptr) (*m_peer)->m_events.OnDataRecv(data);
                callback(VdiCommon::SendDataRes(VdiCommon::SendDataRes::Ok));
            });
        }
        void Start() override {}

        VdiCommon::ILowLevelTransportEvents& m_events;
        LoopLink** m_peer = nullptr;

    private:
        LoopLink*& m_slot;
    };

    class Side : public SonorelControl::ISncTranspEvents
    {
    public:
        void OnStateChanged() override { state = transp->GetState().m_state; }
        void OnRecvData(const Utils::ByteArray& data) override { received += data.Size(); }

        std::unique_ptr<SonorelControl::ISncTransp> transp;
        LoopLink* link = nullptr;
        TranspState state = TranspState::Disconnected;
        std::size_t received = 0;
    };

    class SncAdapterTest : public ::testing::Test
    {
    protected:
        SncAdapterTest()
            : m_dirs([this](CvLogV2::LogDirections& d) { m_mem = CvLogTest::MemDirection(d); }),
              m_thread("Adapter", Platform::NormalPriority, true),
              m_log(CvLogV2::GetRootLog(), "AdapterTest")
        {
            m_log.SetLevel(0xFFFF, true);
            On([this] {
                Make(m_client, false);
                Make(m_server, true);
                m_client.link->m_peer = &m_server.link;
                m_server.link->m_peer = &m_client.link;
            });
        }
        ~SncAdapterTest() override
        {
            On([this] {
                m_client.transp.reset();
                m_server.transp.reset();
            });
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void Make(Side& side, bool server)
        {
            VdiCommon::SncAdapterEnv env{m_thread, m_log, server, &side,
                                         [this, &side](const VdiCommon::LlEnvToCreate& e) {
                                             return std::make_unique<LoopLink>(m_thread, e.events, side.link);
                                         }};
            side.transp = VdiCommon::CreateSncAdapter(env);
        }

        static void LinkEvent(Side& side, bool connected)
        {
            side.link->m_events.OnTransportEvent(connected, connected ? 1600 : 0);
        }

        std::string Details(Side& side)
        {
            std::wstring d;
            On([&] { d = side.transp->GetState().m_details; });
            return Utils::UnicodeToUtf8(d);
        }

        template <class P>
        bool WaitFor(P pred)
        {
            for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
            {
                bool ok = false;
                On([&] { ok = pred(); });
                if (ok) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        }

        std::size_t Lines(const std::wstring& part)
        {
            std::lock_guard<Platform::MutexRecursive> hold(CvLogV2::GetLogRoot().GetMutex());
            return CvLogTest::Containing(m_mem->texts, part).size();
        }

        std::shared_ptr<CvLogTest::MemDevice> m_mem;
        CvLogTest::ScopedDirections m_dirs;
        iCore::MsgThread m_thread;
        CvLogV2::Log m_log;
        Side m_client;
        Side m_server;
    };

    // "count N, total Tbytes, avg Abytes": sizes below 1024 as plain integers, larger ones in
    // units of 1024 with one decimal and the unit letter.
    const std::string c_size = R"((\d+|\d+\.\d[KMGTP]))";
    const std::string c_element = "count (\\d+), total " + c_size + "bytes, avg " + c_size + "bytes";
}

TEST_F(SncAdapterTest, StatisticsTextBeforeAndAfterTraffic)
{
    EXPECT_EQ("", Details(m_client));   // no session connection yet: no details

    // A fresh connection that has neither sent nor received anything.
    std::string fresh;
    On([&] {
        LinkEvent(m_server, true);
        fresh = Utils::UnicodeToUtf8(m_server.transp->GetState().m_details);
    });
    EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(max packet 1600 bytes; sessions \d+; send N/A; recv N/A)")))
        << fresh;

    On([&] { LinkEvent(m_client, true); });
    ASSERT_TRUE(WaitFor([&] { return m_client.state == TranspState::Connected && m_server.state == TranspState::Connected; }));
    EXPECT_EQ(1u, Lines(L"Init StlConnection on Client, maxPacketSize: 1600, respTimeout: 8000"));

    // 4096 bytes go as one session packet in three link packets; the receiver gets them whole.
    On([&] { m_client.transp->SendData(Utils::ByteArray(4096u, static_cast<unsigned char>(0x5A))); });
    ASSERT_TRUE(WaitFor([&] { return m_server.received == 4096; }));

    const std::string d = Details(m_client);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(d, m, std::regex("max packet 1600 bytes; sessions 1; send " + c_element + "; recv " +
                                                   c_element)))
        << d;
    // The data packet alone is above 4 KiB: the total is written in K with one decimal.
    EXPECT_EQ('K', m[2].str().back()) << d;
}

TEST_F(SncAdapterTest, SameLinkStateTwiceIsADoubleEvent)
{
    On([&] { LinkEvent(m_client, false); });   // equal to the initial state
    EXPECT_EQ(1u, Lines(L"Double LL transport event!"));
    EXPECT_EQ(0u, Lines(L"Init StlConnection"));

    On([&] {
        LinkEvent(m_client, true);
        LinkEvent(m_client, true);
    });
    EXPECT_EQ(2u, Lines(L"Double LL transport event!"));
    EXPECT_EQ(1u, Lines(L"Init StlConnection"));

    On([&] {
        LinkEvent(m_client, false);
        LinkEvent(m_client, false);
    });
    EXPECT_EQ(3u, Lines(L"Double LL transport event!"));
    EXPECT_EQ(0u, Lines(L"IStlTransportOwner not set"));
}

// The packet trace shows at most the first 16 bytes of a link packet, sent or received: the
// rest of a control payload may be an SDP with SRTP keys.
TEST_F(SncAdapterTest, PacketTraceShowsNoMoreThan16Bytes)
{
    On([&] {
        LinkEvent(m_server, true);
        LinkEvent(m_client, true);
    });
    ASSERT_TRUE(WaitFor([&] { return m_client.state == TranspState::Connected && m_server.state == TranspState::Connected; }));
    // 16 bytes of 0x11, then the "key": the session header alone already fills the 16.
    std::string data(16, '\x11');
    data += std::string(200, '\xAB');
    On([&] { m_client.transp->SendData(Utils::ByteArray(data)); });
    ASSERT_TRUE(WaitFor([&] { return m_server.received == data.size(); }));

    EXPECT_GE(Lines(L"Packet to send ["), 1u);
    EXPECT_GE(Lines(L"Packet received ["), 1u);
    EXPECT_GE(Lines(L"OnSendPacketRes '"), 1u);
    EXPECT_EQ(0u, Lines(L"ab ab")) << "a byte past the first 16 reached the trace";
}
