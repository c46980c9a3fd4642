#include "VdiCommon/Net/TcpSocketServer.h"

#include <boost/make_shared.hpp>

#include "CvNet/AliveCallback.h"
#include "CvNet/SocketEvents.h"
#include "CvNet/TcpSocket.h"
#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace CvNet
{
    class TcpSocketServer::TcpServerImpl
    {
    public:
        using tcp = boost::asio::ip::tcp;
        using ErrorCode = boost::system::error_code;

        TcpServerImpl(ITcpServerImplNotify& notify)
            : m_netThread(NetThread::Instance()), m_acceptor(m_netThread->GetIoService()), m_notify(notify)
        {
        }

        ~TcpServerImpl()
        {
            ErrorCode ec;
            m_acceptor.close(ec);
        }

        // On the network thread.
        bool Listen(const HostAddr& addr)
        {
            ESS_ASSERT(!addr.IsEmpty());
            tcp::endpoint ep;
            if (!TryConvertTcpEndPoint(addr, ep)) ESS_HALT("Wrong local address");

            // Accepts of an earlier listen end with the close and are not reported.
            m_alive.Renew();
            if (m_acceptor.is_open())
            {
                ErrorCode closeEc;
                m_acceptor.close(closeEc);
            }
            m_acceptor.open(ep.protocol());
            m_acceptor.set_option(tcp::acceptor::reuse_address(false));
            ErrorCode ec;
            m_acceptor.bind(ep, ec);
            if (ec) return false;
            m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
            for (int i = 0; i < c_pendingAccepts; ++i) StartAccept();
            return true;
        }

        HostAddr LocalHostInf() const
        {
            const tcp::endpoint ep = m_acceptor.local_endpoint();
            return HostAddr(ep.address(), ep.port());
        }

    private:
        void StartAccept()
        {
            auto socket = boost::make_shared<tcp::socket>(m_acceptor.get_executor());
            auto ep = boost::make_shared<tcp::endpoint>();
            m_acceptor.async_accept(*socket, *ep,
                                    m_alive.MakeCallback(boost::function<void(ErrorCode)>(
                                        [this, socket, ep](ErrorCode ec) { OnAccept(ec, socket, ep); })));
        }

        void OnAccept(const ErrorCode& ec, const boost::shared_ptr<tcp::socket>& socket,
                      const boost::shared_ptr<tcp::endpoint>& ep)
        {
            if (ec)
            {
                TcpError e;
                e.m_text = Utils::LocaleStringToUnicode(ec.message());
                e.m_code = ErrorCodeValue(ec);
                m_notify.Error(e);
                // The accepts still pending end as aborted, each reported the same way.
                ErrorCode closeEc;
                m_acceptor.close(closeEc);
                return;
            }

            // A peer that reset before it could be looked at ends only its own connection.
            ErrorCode peerEc;
            const tcp::endpoint peer = socket->remote_endpoint(peerEc);
            if (peerEc || peer != *ep)
            {
                ErrorCode closeEc;
                socket->close(closeEc);
            }
            else
            {
                m_notify.Accepted(socket);
            }
            // Refused and dropped connections do not use up the listener.
            StartAccept();
        }

        // First member: dies last, after the acceptor has aborted its operations.
        Utils::AliveCallback<> m_alive;
        Utils::SafeRef<NetThread> m_netThread;
        tcp::acceptor m_acceptor;
        ITcpServerImplNotify& m_notify;
    };

    TcpSocketServer::TcpSocketServer(iCore::MsgThread& thread, Utils::SafeRef<ITcpServerToUser> user)
        : iCore::MsgObject(thread, CreatorOwns), m_user(user)
    {
        m_impl.Reset([this] { return new TcpServerImpl(*this); });
    }

    // The implementation goes on the network thread while we wait (a member): no completion
    // reaches us afterwards, and messages already posted die with this object.
    TcpSocketServer::~TcpSocketServer() = default;

    bool TcpSocketServer::Listen(const HostAddr& addr)
    {
        ESS_ASSERT(!addr.IsEmpty());
        return CallOnNetThread<bool>(m_impl.Thread(), [this, addr] {
            try
            {
                return m_impl->Listen(addr);
            }
            catch (const boost::system::system_error&)
            {
                // Open, option or listen refused: for the caller no different from a bind
                // that failed, and nothing may escape into the network thread.
                return false;
            }
        });
    }

    HostAddr TcpSocketServer::LocalHostInf() const
    {
        auto* self = const_cast<TcpSocketServer*>(this);
        return CallOnNetThread<HostAddr>(self->m_impl.Thread(), [self] { return self->m_impl->LocalHostInf(); });
    }

    void TcpSocketServer::Accepted(boost::shared_ptr<boost::asio::ip::tcp::socket> socket)
    {
        PutFunctor([this, socket] { OnAccepted(socket); });
    }

    void TcpSocketServer::Error(TcpError error)
    {
        PutFunctor([this, error] { OnError(error); });
    }

    void TcpSocketServer::OnAccepted(boost::shared_ptr<boost::asio::ip::tcp::socket> socket)
    {
        ESS_ASSERT(!m_user.IsEmpty());
        boost::shared_ptr<TcpSocket> s = boost::make_shared<TcpSocket>(getMsgThread(), socket);
        m_user->Accepted(s);
    }

    void TcpSocketServer::OnError(TcpError error)
    {
        ESS_ASSERT(!m_user.IsEmpty());
        m_user->Error(error);
    }
}
