/*
 * Owns the net-thread implementation of a TCP connection through BlockedCreate, either unconnected
 * or built around an accepted socket. The base class asks for a fresh one through RecreateImpl()
 * when a connection is given up.
 */
#include "CvNet/TcpSocket.h"

namespace CvNet
{
    TcpSocket::TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user)
        : TcpSocketBase(thread, false)
    {
        m_impl.Reset([this] { return CreateImpl(); });
        if (!user.IsEmpty()) SetUser(user);
    }

    TcpSocket::TcpSocket(iCore::MsgThread& thread, const boost::shared_ptr<boost::asio::ip::tcp::socket>& accepted)
        : TcpSocketBase(thread, true)
    {
        ESS_ASSERT(accepted);
        m_impl.Reset([this, accepted] { return new TcpSocketImpl(static_cast<ITcpSocketToUser&>(*this), Id(), accepted); });
    }

    TcpSocket::~TcpSocket() = default;

    TcpSocketImpl* TcpSocket::CreateImpl()
    {
        // The implementation reports to this object and not to the user, so events pass through
        // the base's queue first.
        return new TcpSocketImpl(static_cast<ITcpSocketToUser&>(*this), Id());
    }

    void TcpSocket::SetUser(Utils::SafeRef<ITcpSocketToUser> user)
    {
        m_user.Clear();
        m_user = user;
        // The base keeps only a raw pointer; m_user holds the reference behind it.
        SetObserver(&*m_user);
    }

    void TcpSocket::RecreateImpl()
    {
        m_impl.Reset([this] { return CreateImpl(); });
    }
}
