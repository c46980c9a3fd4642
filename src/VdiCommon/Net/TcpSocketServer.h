#pragma once

// The listening TCP socket, in the model of the library's other sockets: the user side on a
// message thread, the acceptor on the network thread, accepted connections delivered to the
// user's thread as connected TcpSockets. Only the plug-in listens, so it lives with it.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "CvNet/BlockedCreate.h"
#include "CvNet/HostAddr.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"

namespace CvNet
{
    class TcpSocket;

    struct TcpError
    {
        std::wstring m_text;
        int m_code = 0;
    };

    // What the network thread reports; implemented by the server, which only posts.
    class ITcpServerImplNotify : public Utils::IBasicInterface
    {
    public:
        virtual void Accepted(boost::shared_ptr<boost::asio::ip::tcp::socket> socket) = 0;
        virtual void Error(TcpError error) = 0;
    };

    // The user, on its message thread.
    class ITcpServerToUser : public Utils::IBasicInterface
    {
    public:
        // The user keeps a copy to keep the connection; otherwise it closes when this returns.
        virtual void Accepted(boost::shared_ptr<TcpSocket> socket) = 0;
        virtual void Error(TcpError error) = 0;
    };

    class TcpSocketServer : public iCore::MsgObject, public ITcpServerImplNotify, boost::noncopyable
    {
    public:
        // Accepts kept pending at any time.
        static constexpr int c_pendingAccepts = 50;

        // The user must outlive the server.
        TcpSocketServer(iCore::MsgThread& thread, Utils::SafeRef<ITcpServerToUser> user);
        ~TcpSocketServer() override;

        // Binds and listens; false when the bind fails (the port is taken, the address is not
        // ours). The address must be a literal IP address.
        bool Listen(const HostAddr& addr);
        HostAddr LocalHostInf() const;

        class TcpServerImpl;

    private:
        // ITcpServerImplNotify, on the network thread.
        void Accepted(boost::shared_ptr<boost::asio::ip::tcp::socket> socket) override;
        void Error(TcpError error) override;

        void OnAccepted(boost::shared_ptr<boost::asio::ip::tcp::socket> socket);
        void OnError(TcpError error);

        BlockedCreate<TcpServerImpl> m_impl;
        Utils::SafeRef<ITcpServerToUser> m_user;
    };
}
