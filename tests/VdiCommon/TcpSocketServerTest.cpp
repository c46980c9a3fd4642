// The listening socket over loopback, clients played by plain sockets: connections beyond the
// first fifty, a peer that resets before its accept completes, and a failing accept.

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "CvNet/NetThread.h"
#include "CvNet/SocketEvents.h"
#include "CvNet/TcpSocket.h"
#include "Support/LoopbackSocket.h"
#include "Utils/SafeRef.h"
#include "VdiCommon/Net/TcpSocketServer.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using TestSupport::LoopbackSocket;
    using namespace std::chrono_literals;

    class User : public Utils::SafeRefServer, public CvNet::ITcpServerToUser
    {
    public:
        void Accepted(boost::shared_ptr<CvNet::TcpSocket> socket) override
        {
            // Which client it is: its port, or -1 for a connection that has lost its peer.
            const CvNet::HostAddr peer = socket->PeerHostInf();
            std::lock_guard lock(m_mutex);
            ++m_accepted;   // not kept: the connection closes when this returns
            m_peerPorts.push_back(peer.IsEmpty() ? -1 : peer.Port());
        }
        void Error(CvNet::TcpError error) override
        {
            std::lock_guard lock(m_mutex);
            m_errors.push_back(error.m_code);
        }

        int AcceptedCount()
        {
            std::lock_guard lock(m_mutex);
            return m_accepted;
        }
        std::vector<int> Errors()
        {
            std::lock_guard lock(m_mutex);
            return m_errors;
        }
        std::vector<int> PeerPorts()
        {
            std::lock_guard lock(m_mutex);
            return m_peerPorts;
        }

    private:
        std::mutex m_mutex;
        int m_accepted = 0;
        std::vector<int> m_peerPorts;
        std::vector<int> m_errors;
    };

    class TcpSocketServerTest : public ::testing::Test
    {
    protected:
        TcpSocketServerTest() : m_thread("SrvUser", Platform::NormalPriority, true)
        {
            On([this] {
                m_server = std::make_unique<CvNet::TcpSocketServer>(
                    m_thread, Utils::SafeRef<CvNet::ITcpServerToUser>(Utils::SafeRef<User>(&m_user)));
                ASSERT_TRUE(m_server->Listen(CvNet::HostAddr("127.0.0.1", 0)));
                m_port = m_server->LocalHostInf().Port();
            });
        }
        ~TcpSocketServerTest() override
        {
            On([this] { m_server.reset(); });
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        int TryConnect(LoopbackSocket& s)
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(m_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }

        std::unique_ptr<LoopbackSocket> Connect()
        {
            auto s = std::make_unique<LoopbackSocket>();
            EXPECT_EQ(0, TryConnect(*s));
            return s;
        }

        template <class P>
        static bool WaitFor(P pred)
        {
            for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
            {
                if (pred()) return true;
                std::this_thread::sleep_for(2ms);
            }
            return pred();
        }

        // Holds the network thread until the returned promise is set: accepts wait meanwhile.
        std::thread HoldNetThread(std::promise<void>& release)
        {
            std::promise<void> held;
            std::shared_future<void> gate = release.get_future().share();
            std::thread t([&held, gate] {
                CvNet::CallOnNetThread<int>(CvNet::NetThread::Instance(), boost::function<int()>([&held, gate] {
                                                held.set_value();
                                                gate.wait();
                                                return 0;
                                            }));
            });
            held.get_future().wait();
            return t;
        }

        // The server's listening descriptor: the socket of this process listening on our port.
        int ListeningFd() const
        {
            for (int fd = 3; fd < 1024; ++fd)
            {
                int listening = 0;
                socklen_t len = sizeof(listening);
                sockaddr_in a{};
                socklen_t alen = sizeof(a);
                if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
                if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET)
                    continue;
                if (ntohs(a.sin_port) == m_port) return fd;
            }
            return -1;
        }

        iCore::MsgThread m_thread;
        User m_user;
        std::unique_ptr<CvNet::TcpSocketServer> m_server;
        int m_port = 0;
    };
}

// Every completed accept arms the next one: the listener takes more than its fifty pending
// accepts over its life.
TEST_F(TcpSocketServerTest, AcceptsAreRearmedBeyondTheFirstFifty)
{
    constexpr int c_clients = CvNet::TcpSocketServer::c_pendingAccepts + 10;
    for (int i = 0; i < c_clients; ++i)
    {
        auto client = Connect();
        ASSERT_TRUE(WaitFor([&] { return m_user.AcceptedCount() == i + 1; })) << "client " << i;
        EXPECT_TRUE(client->WaitForEnd());   // the user did not keep it
    }
    EXPECT_TRUE(m_user.Errors().empty());
}

// A peer that resets while its accept waits costs only its own connection: it is not
// delivered, no error is reported, and the next client is accepted.
TEST_F(TcpSocketServerTest, PeerResetBeforeItsAcceptIsDroppedQuietly)
{
    std::promise<void> release;
    std::thread holder = HoldNetThread(release);
    {
        auto early = Connect();
        early->CloseWithReset();
    }
    std::this_thread::sleep_for(50ms);   // the reset reaches the queued connection
    release.set_value();
    holder.join();

    // The reset connection is accepted ahead of this one: once this one is delivered, the
    // other would have been too.
    auto next = Connect();
    const int nextPort = next->LocalPort();
    ASSERT_TRUE(WaitFor([&] { return !m_user.PeerPorts().empty() && m_user.PeerPorts().back() == nextPort; }))
        << testing::PrintToString(m_user.PeerPorts());
    On([] {});   // anything queued for the user has run
    EXPECT_EQ(std::vector<int>{nextPort}, m_user.PeerPorts());
    EXPECT_TRUE(m_user.Errors().empty());
}

// An accept that fails (the listening socket shut down under it) is reported with the system's
// code; the listener closes, and every accept still pending ends as an error too, each reported
// once. Reading its address then fails in the caller.
TEST_F(TcpSocketServerTest, FailedAcceptClosesTheListenerAndReportsEveryPendingAccept)
{
    {
        auto first = Connect();
        ASSERT_TRUE(WaitFor([&] { return m_user.AcceptedCount() == 1; }));
    }
    const int listener = ListeningFd();
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, ::shutdown(listener, SHUT_RDWR));   // accept now fails with EINVAL

    const int pending = CvNet::TcpSocketServer::c_pendingAccepts;
    ASSERT_TRUE(WaitFor([&] { return int(m_user.Errors().size()) == pending; })) << m_user.Errors().size();
    const std::vector<int> errors = m_user.Errors();
    EXPECT_EQ(EINVAL, errors.front());
    for (std::size_t i = 1; i < errors.size(); ++i)
        EXPECT_TRUE(errors[i] == EINVAL || errors[i] == CvNet::c_errOperationAborted) << i << ": " << errors[i];

    // Closed: a new client is refused, and nothing more is reported.
    LoopbackSocket late;
    EXPECT_NE(0, TryConnect(late));
    std::this_thread::sleep_for(50ms);
    On([] {});
    EXPECT_EQ(1, m_user.AcceptedCount());
    EXPECT_EQ(pending, int(m_user.Errors().size()));

    // Its address cannot be read any more: the failure reaches the caller, and the network
    // thread serves on.
    bool threw = false;
    On([&] {
        try
        {
            m_server->LocalHostInf();
        }
        catch (const boost::system::system_error&)
        {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(1, CvNet::CallOnNetThread<int>(CvNet::NetThread::Instance(), boost::function<int()>([] { return 1; })));
}
