// Telling which process holds the far end of a loopback connection, on real sockets.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "Support/LoopbackSocket.h"
#include "Support/TempDir.h"
#include "VdiCommon/Platform/TcpPeerOwner.h"

namespace
{
    using boost::asio::ip::tcp;

    tcp::endpoint Endpoint(int fd, bool peer)
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (peer)
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
        else
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return tcp::endpoint(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
    }
}

TEST(TcpPeerOwnerTest, TheConnectingProcessOwnsThePeer)
{
    TestSupport::LoopbackSocket listener;
    const int port = listener.Listen();

    // A child connects and waits until we have looked.
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(gate[1]);
        TestSupport::LoopbackSocket s;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(1);
        char c;
        [[maybe_unused]] const ssize_t r = ::read(gate[0], &c, 1);
        ::_exit(0);
    }
    ::close(gate[0]);

    std::unique_ptr<TestSupport::LoopbackSocket> fromChild = listener.Accept();
    ASSERT_TRUE(fromChild);
    const tcp::endpoint peer = Endpoint(fromChild->Fd(), true);
    const tcp::endpoint local = Endpoint(fromChild->Fd(), false);
    EXPECT_TRUE(Platform::TcpPeerOwnedBy(child, peer, local));
    EXPECT_FALSE(Platform::TcpPeerOwnedBy(::getpid(), peer, local));
    // The same endpoints the other way round are our own accepted socket, not the peer.
    EXPECT_FALSE(Platform::TcpPeerOwnedBy(child, local, peer));

    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Gone with its process: no owner any more.
    EXPECT_FALSE(Platform::TcpPeerOwnedBy(child, peer, local));
}

// The kernel's table as text: IPv4 words in host order, and an IPv4 peer of a dual-stack
// socket shown mapped in the IPv6 table.
TEST(TcpPeerOwnerTest, ReadsBothTables)
{
    TestSupport::TempDir root;
    boost::filesystem::create_directories(root.Path() / "net");
    std::ofstream(root.Path().string() + "/net/tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
        << "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n";
    std::ofstream(root.Path().string() + "/net/tcp6")
        << "  sl  local_address                         remote_address                        st ...\n"
        << "   0: 0000000000000000FFFF00000100007F:C351 0000000000000000FFFF00000100007F:1F90 01 "
           "00000000:00000000 00:00000000 00000000     0        0 333 1\n";

    const auto lo = boost::asio::ip::make_address_v4("127.0.0.1");
    const tcp::endpoint server(lo, 0x1F90);
    EXPECT_EQ(222u, Platform::FindTcpSocketInode(tcp::endpoint(lo, 0xC350), server, root.Path().string()).value_or(0));
    EXPECT_EQ(333u, Platform::FindTcpSocketInode(tcp::endpoint(lo, 0xC351), server, root.Path().string()).value_or(0));
    EXPECT_FALSE(Platform::FindTcpSocketInode(tcp::endpoint(lo, 0xC352), server, root.Path().string()));
}
