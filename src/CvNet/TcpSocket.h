#pragma once

// The TCP socket a user on a message thread holds.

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
