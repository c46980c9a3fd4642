#pragma once

// The user-side half of a TCP connection: it keeps the connection state on the user's thread
// and hands the events of the current connection to the user. Events of a connection the user
// has given up (disconnected, errored, reconnected) are dropped.

#include <atomic>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "CvNet/HostAddr.h"
#include "CvNet/SocketEvents.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace CvNet
{
    class ITcpSocket : public Utils::IBasicInterface
    {
    public:
        virtual void ConnectToHost(const HostAddr& host) = 0;
        virtual void SendData(const Utils::ByteArray& data) = 0;
        virtual HostAddr LocalHostInf() const = 0;
        virtual HostAddr PeerHostInf() const = 0;
        virtual bool IsConnected() const = 0;
        virtual const SocketIdBase* Id() const = 0;
        virtual void Disconnect() = 0;
    };

    class ITcpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void Connected(const SocketIdBase* id) = 0;
        // Everything handed to SendData is written and the send queue is empty.
        virtual void DataSent(const SocketIdBase* id) = 0;
        virtual void ReceiveData(boost::shared_ptr<SocketData> data) = 0;
        // The socket is disconnected when this arrives; the user may connect again from here.
        virtual void Error(boost::shared_ptr<SocketError> error) = 0;
    };

    class TcpSocketBase : public ITcpSocket, public SocketIdBase, public ITcpSocketToUser, boost::noncopyable
    {
    public:
        enum ConnectionState
        {
            stDisc = 0,
            stGoesConn = 1,
            stConn = 2,
        };

        static std::string ResolveState(ConnectionState state);

        TcpSocketBase(iCore::MsgThread& thread, bool connected);
        ~TcpSocketBase() override;

        // ITcpSocket, on the user's thread.
        void ConnectToHost(const HostAddr& host) override;
        void SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        bool IsConnected() const override { return m_state == stConn; }
        const SocketIdBase* Id() const override { return this; }
        void Disconnect() override;

        ITcpSocketToUser& User();
        void AssertState(ConnectionState expected) const;

    protected:
        virtual void RecreateImpl() = 0;
        virtual const ITcpSocket& Impl() const = 0;
        virtual ITcpSocket& Impl() = 0;

        void SetObserver(ITcpSocketToUser* pObserver) { m_pObserver = pObserver; }

    private:
        class MsgQueue;

        // ITcpSocketToUser, called by the implementation on the net thread.
        void Connected(const SocketIdBase* id) override;
        void DataSent(const SocketIdBase* id) override;
        void ReceiveData(boost::shared_ptr<SocketData> data) override;
        void Error(boost::shared_ptr<SocketError> error) override;

        void Post(const boost::function<void()>& fn);

        ConnectionState m_state;
        ITcpSocketToUser* m_pObserver = nullptr;
        boost::scoped_ptr<MsgQueue> m_queue;
    };
}
