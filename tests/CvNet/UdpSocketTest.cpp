/*
 * Drives a UdpSocket against a plain datagram socket on the loopback address. The fixture runs
 * each socket call on the user thread and waits for it, while the socket's events are collected by
 * m_user and taken one by one with Next. A socket has to be created, then bound once, before it
 * may send. The tests cover sending by number and by name, datagrams around the buffer size,
 * destruction with events still queued, and the assertions that misuse triggers.
 */
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvNetTestSupport.h"
#include "Support/EssDeath.h"

using namespace CvNetTest;
using CvNet::HostAddr;
using CvNet::UdpSocket;

namespace
{
    class UdpFixture : public ::testing::Test
    {
    protected:
        UdpFixture() : m_thread("User", Platform::NormalPriority, true), m_user(m_thread) {}

        ~UdpFixture() override
        {
            // The socket goes on the same thread that created it. This body runs before the
            // members are destroyed, so m_thread can still take the call.
            iCore::MsgThreadFnBlocked(m_thread, [this] { m_socket.reset(); });
        }

        void Create()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this] {
                // On a second call the new socket is built before the assignment destroys the old
                // one, both on the user thread.
                m_socket = std::make_unique<UdpSocket>(m_thread, RefAs<CvNet::IUdpSocketToUser>(&m_user));
            });
        }

        bool Bind(const HostAddr& h)
        {
            bool r = false;
            // Capturing r by reference is sound only because the call blocks until the function
            // has run.
            iCore::MsgThreadFnBlocked(m_thread, [&] { r = m_socket->Bind(h); });
            return r;
        }

        void Send(const std::string& s, const HostAddr& h)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&] { m_socket->SendData(ToBytes(s), h); });
        }

        // The order matters: m_user is built from m_thread, and the socket refers to both, so they
        // are declared before it and outlive it.
        iCore::MsgThread m_thread;
        UdpUser m_user;
        std::unique_ptr<UdpSocket> m_socket;
    };
}

TEST_F(UdpFixture, SendToNumberAndNameReceiveOnUserThread)
{
    Create();
    ASSERT_TRUE(Bind(HostAddr(HostAddr::shLoopbackV4, 0)));   // a port the system chooses

    RawSocket peer(SOCK_DGRAM);
    const int peerPort = peer.BindLoopback();

    Send("to number", HostAddr("127.0.0.1", peerPort));
    auto got = peer.ReceiveFrom();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "to number");
    // Bind reports only success, so the port the system chose is read from the sender address of
    // the first datagram.
    const int ourPort = got->second;
    EXPECT_NE(ourPort, 0);

    // Resolved by name, twice: each datagram is resolved anew.
    for (int i = 0; i < 2; ++i)
    {
        Send("to name", HostAddr("localhost", peerPort));
        got = peer.ReceiveFrom();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "to name");
        EXPECT_EQ(got->second, ourPort);
    }

    // Has to stay longer than c_receiveBufferSize, or the truncation check below loses its
    // meaning.
    const std::string big = Pattern(7000, 1);
    peer.SendTo("hello", ourPort);
    peer.SendTo(big, ourPort);
    peer.SendTo("", ourPort);
    peer.SendTo(Pattern(UdpSocket::c_receiveBufferSize, 2), ourPort);

    auto e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Data);
    EXPECT_TRUE(e->onUserThread);
    EXPECT_EQ(e->id, static_cast<const CvNet::SocketIdBase*>(m_socket.get()));
    EXPECT_EQ(Bytes(*e->data), "hello");
    EXPECT_EQ(e->data->m_peer, HostAddr("127.0.0.1", peerPort));
    EXPECT_FALSE(e->data->m_truncated);

    // Longer than the buffer: the first part, marked as cut.
    e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Data);
    EXPECT_EQ(Bytes(*e->data), big.substr(0, UdpSocket::c_receiveBufferSize));
    EXPECT_TRUE(e->data->m_truncated);

    e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Data);
    // An empty datagram is valid in UDP, so it arrives as a Data event without bytes and not as an
    // end or an error.
    EXPECT_TRUE(e->data->m_data.IsEmpty());
    EXPECT_FALSE(e->data->m_truncated);

    // Exactly the buffer's size is not cut.
    e = m_user.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Data);
    EXPECT_EQ(e->data->m_data.Size(), UdpSocket::c_receiveBufferSize);
    EXPECT_FALSE(e->data->m_truncated);
}

TEST_F(UdpFixture, SecondBindFailsAndDestroyDropsPendingEvents)
{
    Create();
    ASSERT_TRUE(Bind(HostAddr(HostAddr::shAnyV4, 0)));
    // Port 0 lets the system pick a free port, so a port in use cannot explain this failure: the
    // socket is already bound.
    EXPECT_FALSE(Bind(HostAddr(HostAddr::shAnyV4, 0)));

    // Bound again so that datagrams can come; the port is learnt from a datagram we send.
    Create();
    ASSERT_TRUE(Bind(HostAddr(HostAddr::shLoopbackV4, 0)));
    RawSocket peer(SOCK_DGRAM);
    const int peerPort = peer.BindLoopback();
    Send("x", HostAddr("127.0.0.1", peerPort));
    auto got = peer.ReceiveFrom();
    ASSERT_TRUE(got);

    // Datagrams queued for the user when the socket goes are never delivered.
    iCore::MsgThreadFnBlocked(m_thread, [&] {
        for (int i = 0; i < 20; ++i) peer.SendTo("late", got->second);
        // Sleeping here keeps the user thread busy, so events for the 20 datagrams can only queue
        // up behind this function. The reset in the same function then comes before any of them is
        // handled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_socket.reset();
    });
    EXPECT_FALSE(m_user.Next(200));
}

TEST(UdpSocketDeath, Misuse)
{
    const auto withSocket = [](const boost::function<void(UdpSocket&)>& fn) {
        iCore::MsgThread t("User", Platform::NormalPriority, true);
        UdpUser user(t);
        iCore::MsgThreadFnBlocked(t, [&] {
            // Local to the function, so it is destroyed on the user thread before user and t go.
            UdpSocket s(t, RefAs<CvNet::IUdpSocketToUser>(&user));
            fn(s);
        });
    };
    EXPECT_ESS_ASSERT(withSocket([](UdpSocket& s) { s.SendData(ToBytes("x"), HostAddr("127.0.0.1", 9)); }),
                      "m_binded");
    // Bind takes only an address that converts directly to an endpoint, whereas SendData also
    // resolves names.
    EXPECT_ESS_ASSERT(withSocket([](UdpSocket& s) { s.Bind(HostAddr("localhost", 0)); }),
                      "TryConvertUdpEndPoint(host, localEp)");
    EXPECT_ESS_ASSERT(withSocket([](UdpSocket& s) {
                          s.Bind(HostAddr(HostAddr::shLoopbackV4, 0));
                          // Bound first so that the m_binded check passes and the one for empty
                          // data is reached. The array counts as empty, so 16 is not its size.
                          s.SendData(Utils::ByteArray(16u), HostAddr("127.0.0.1", 9));
                      }),
                      "!data.IsEmpty()");
}
