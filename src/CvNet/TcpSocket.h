#pragma once

// The TCP socket a user on a message thread holds.

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "CvNet/BlockedCreate.h"
#include "CvNet/TcpSocketBase.h"
#include "CvNet/TcpSocketImpl.h"
#include "Utils/SafeRef.h"

namespace CvNet
{
    class TcpSocket : public TcpSocketBase
    {
    public:
        // The user (when given) must outlive the socket.
        TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user);
        // A connection a listening socket accepted: connected from the start and reading at
        // once. Its events wait on the thread's queue until SetUser, so a user set within
        // the current message misses no byte.
        TcpSocket(iCore::MsgThread& thread, const boost::shared_ptr<boost::asio::ip::tcp::socket>& accepted);
        ~TcpSocket() override;

        void SetUser(Utils::SafeRef<ITcpSocketToUser> user);

    private:
        void RecreateImpl() override;
        const ITcpSocket& Impl() const override { return *m_impl; }
        ITcpSocket& Impl() override { return *m_impl; }

        TcpSocketImpl* CreateImpl();

        BlockedCreate<TcpSocketImpl> m_impl;
        // Released first on destruction.
        Utils::SafeRef<ITcpSocketToUser> m_user;
    };
}
