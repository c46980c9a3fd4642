#pragma once

// The datagram socket. The user lives on a message thread; the socket's work runs on the net
// thread and its events come back to the user's thread as messages.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "CvNet/BlockedCreate.h"
#include "CvNet/HostAddr.h"
#include "CvNet/SocketEvents.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace CvNet
{
    class IUdpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void ReceiveData(boost::shared_ptr<SocketData> data) = 0;
        virtual void Error(boost::shared_ptr<SocketError> error) = 0;
    };

    class UdpSocket : public iCore::MsgObject, public IUdpSocketToUser, public SocketIdBase, boost::noncopyable
    {
    public:
        class UdpSocketImpl;

        // The bytes one receive can take; a longer datagram is delivered cut and marked.
        static constexpr unsigned int c_receiveBufferSize = 6144;

        // The user must outlive the socket.
        UdpSocket(iCore::MsgThread& thread, Utils::SafeRef<IUdpSocketToUser> user);
        ~UdpSocket() override;

        // A numeric local address; false when the system refuses it. Starts receiving.
        bool Bind(const HostAddr& host);
        // A numeric address or a name (resolved for every datagram). Returns at once.
        void SendData(const Utils::ByteArray& data, const HostAddr& host);

    private:
        // IUdpSocketToUser, called by the implementation on the net thread.
        void ReceiveData(boost::shared_ptr<SocketData> data) override;
        void Error(boost::shared_ptr<SocketError> error) override;

        // On the user's thread.
        void OnReceiveData(boost::shared_ptr<SocketData> data);
        void OnError(boost::shared_ptr<SocketError> error);

        Utils::SafeRef<IUdpSocketToUser> m_user;
        BlockedCreate<UdpSocketImpl> m_impl;
        bool m_binded = false;
    };
}
