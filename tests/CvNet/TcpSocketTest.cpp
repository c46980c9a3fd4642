#include <memory>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvNet/TcpSocket.h"
#include "CvNetTestSupport.h"
#include "Support/EssDeath.h"

using namespace CvNetTest;
using CvNet::HostAddr;
using CvNet::TcpSocket;
using ::testing::HasSubstr;

namespace
{
    class TcpFixture : public ::testing::Test
    {
    protected:
        TcpFixture() : m_thread("User", Platform::NormalPriority, true), m_user(m_thread), m_listener(SOCK_STREAM)
        {
            m_port = m_listener.Listen();
            On([this] {
                m_socket = std::make_unique<TcpSocket>(m_thread, RefAs<CvNet::ITcpSocketToUser>(&m_user));
                m_user.m_socket = m_socket.get();
            });
        }

        ~TcpFixture() override
        {
            On([this] {
                m_user.m_socket = nullptr;
                m_socket.reset();
            });
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // Connects to the listener and returns the accepted end.
        std::unique_ptr<RawSocket> Connect(const std::string& host = "127.0.0.1")
        {
            On([&] { m_socket->ConnectToHost(HostAddr(host, m_port)); });
            auto peer = m_listener.Accept();
            EXPECT_TRUE(peer);
            auto e = m_user.Next();
            EXPECT_TRUE(e && e->kind == Event::Connected && e->onUserThread && e->connectedInHandler);
            return peer;
        }

        void Send(const std::string& s)
        {
            On([&] { m_socket->SendData(ToBytes(s)); });
        }

        const CvNet::SocketIdBase* Id() const { return m_socket->Id(); }

        iCore::MsgThread m_thread;
        TcpUser m_user;
        RawSocket m_listener;
        int m_port = 0;
        std::unique_ptr<TcpSocket> m_socket;
    };
}

TEST_F(TcpFixture, RandomChunksBothWaysByteExact)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);

    HostAddr local, remote;
    On([&] {
        local = m_socket->LocalHostInf();
        remote = m_socket->PeerHostInf();
    });
    EXPECT_EQ(remote, HostAddr("127.0.0.1", m_port));
    EXPECT_EQ(local.m_addr.m_host, "127.0.0.1");
    EXPECT_GT(local.m_port, 0);

    // Out: a first buffer too large to be written before the rest is queued behind it, then
    // chunks of random sizes, all handed over in one go: written in order, one DataSent.
    std::mt19937 rnd(7);
    std::vector<std::string> chunks{Pattern(16 * 1024 * 1024, 100)};
    for (int i = 0; i < 50; ++i) chunks.push_back(Pattern(1 + rnd() % 20000, i));
    std::string all;
    for (const auto& c : chunks) all += c;
    On([&] {
        for (const auto& c : chunks) m_socket->SendData(ToBytes(c));
    });
    EXPECT_TRUE(peer->ReadExactly(all.size()) == all);
    auto e = m_user.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::DataSent);
    EXPECT_EQ(e->id, Id());
    EXPECT_TRUE(e->onUserThread);
    EXPECT_FALSE(m_user.Next(100));

    // The queue runs empty again: one more DataSent.
    Send("tail");
    EXPECT_EQ(peer->ReadExactly(4), "tail");
    e = m_user.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::DataSent);

    // In: random writes arrive as blocks of 1 to 4096 bytes that join to the same stream.
    std::string in;
    for (int i = 0; i < 40; ++i) in += Pattern(1 + rnd() % 9000, 1000 + i);
    std::size_t pos = 0;
    while (pos < in.size())
    {
        const std::size_t n = std::min<std::size_t>(in.size() - pos, 1 + rnd() % 12000);
        ASSERT_TRUE(peer->WriteAll(in.substr(pos, n)));
        pos += n;
    }
    std::string received;
    while (received.size() < in.size())
    {
        e = m_user.Next();
        ASSERT_TRUE(e) << "after " << received.size() << " bytes";
        ASSERT_EQ(e->kind, Event::Data);
        EXPECT_TRUE(e->onUserThread);
        EXPECT_EQ(e->id, Id());
        EXPECT_EQ(e->data->m_peer, HostAddr("127.0.0.1", m_port));
        EXPECT_GE(e->data->m_data.Size(), 1u);
        EXPECT_LE(e->data->m_data.Size(), CvNet::TcpSocketImpl::c_readBufferSize);
        received += Bytes(*e->data);
    }
    EXPECT_TRUE(received == in);
}

TEST_F(TcpFixture, ConnectByNameTriesEndpointsInOrder)
{
    // "localhost" may list ::1 first, where nothing listens: the next endpoint is tried.
    auto peer = Connect("localhost");
    ASSERT_TRUE(peer);
    Send("abc");
    EXPECT_EQ(peer->ReadExactly(3), "abc");
}

TEST_F(TcpFixture, PeerCloseThenReconnectFromErrorHandler)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);

    m_user.m_onError = [this] {
        m_user.m_onError = {};
        m_socket->ConnectToHost(HostAddr("127.0.0.1", m_port));
    };
    peer->Close();

    auto e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Error);
    EXPECT_TRUE(e->onUserThread);
    EXPECT_FALSE(e->connectedInHandler);
    EXPECT_EQ(e->id, Id());
    EXPECT_EQ(e->error->m_code, boost::system::error_code(boost::asio::error::eof).value());
    EXPECT_EQ(e->error->m_text, L"End of file");

    auto again = m_listener.Accept();
    ASSERT_TRUE(again);
    e = m_user.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::Connected);
    Send("again");
    EXPECT_EQ(again->ReadExactly(5), "again");
}

TEST_F(TcpFixture, PeerResetIsAnErrorEvent)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    peer->CloseWithReset();

    auto e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Error);
    EXPECT_EQ(e->error->m_code, ECONNRESET);
    EXPECT_EQ(e->error->m_text, L"Connection reset by peer");
    bool connected = true;
    On([&] { connected = m_socket->IsConnected(); });
    EXPECT_FALSE(connected);
    EXPECT_FALSE(m_user.Next(100));
}

TEST_F(TcpFixture, ClosedPortGivesOneError)
{
    const int closedPort = m_port;
    m_listener.Close();
    On([&] { m_socket->ConnectToHost(HostAddr("127.0.0.1", closedPort)); });
    auto e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Error);
    EXPECT_TRUE(e->onUserThread);
    EXPECT_EQ(e->error->m_code, ECONNREFUSED);
    EXPECT_EQ(e->error->m_text, L"Connection refused");
    EXPECT_FALSE(m_user.Next(200));
}

TEST_F(TcpFixture, DisconnectAndDestroyWithOperationsInFlight)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);

    // The peer reads nothing, so the large write stays in flight with more queued behind it.
    On([&] {
        m_socket->SendData(ToBytes(Pattern(16 * 1024 * 1024, 1)));
        m_socket->SendData(ToBytes("queued"));
        m_socket->Disconnect();
        EXPECT_FALSE(m_socket->IsConnected());
        m_socket->Disconnect();   // no effect when already disconnected
    });
    // The peer sees the connection end; nothing of that connection reaches the user.
    std::string chunk;
    while (peer->ReadSome(chunk) > 0) {}
    EXPECT_FALSE(m_user.Next(200));

    // A second connection, destroyed with a read pending and data arriving.
    peer = Connect();
    ASSERT_TRUE(peer);
    On([&] {
        m_socket->SendData(ToBytes(Pattern(16 * 1024 * 1024, 2)));
        m_user.m_socket = nullptr;
        m_socket.reset();
    });
    (void)peer->WriteAll("late");   // may meet the closed end; only the user's silence counts
    while (peer->ReadSome(chunk) > 0) {}
    EXPECT_FALSE(m_user.Next(200));
}

TEST_F(TcpFixture, ConnectWhileConnectingAbandonsFirstAttempt)
{
    // The first attempt goes to a closed port, the second to the listener: only the second
    // attempt's event arrives, however fast the refusal was.
    RawSocket closed(SOCK_STREAM);
    const int closedPort = closed.BindLoopback();
    On([&] {
        m_socket->ConnectToHost(HostAddr("127.0.0.1", closedPort));
        m_socket->ConnectToHost(HostAddr("127.0.0.1", m_port));
    });
    auto peer = m_listener.Accept();
    ASSERT_TRUE(peer);
    auto e = m_user.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::Connected);
    EXPECT_FALSE(m_user.Next(200));
}

TEST(TcpSocketDeath, MisuseIsFatal)
{
    const auto withSocket = [](const boost::function<void(TcpSocket&)>& fn) {
        iCore::MsgThread t("User", Platform::NormalPriority, true);
        TcpUser user(t);
        iCore::MsgThreadFnBlocked(t, [&] {
            TcpSocket s(t, RefAs<CvNet::ITcpSocketToUser>(&user));
            fn(s);
        });
    };
    EXPECT_ESS_ASSERT(withSocket([](TcpSocket& s) { s.SendData(ToBytes("x")); }),
                      "Wrong state. Expected stConn Current stDisc");
    EXPECT_ESS_ASSERT(withSocket([](TcpSocket& s) { s.PeerHostInf(); }),
                      "Wrong state. Expected stConn Current stDisc");
}
