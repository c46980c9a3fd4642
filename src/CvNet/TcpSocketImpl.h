#pragma once

// The net-thread half of a TCP connection: resolves, connects to the resolved endpoints in
// order, reads without pause and writes one buffer at a time from its send queue. It serves
// one connection; after an error or a disconnect the user side replaces it.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "CvNet/AliveCallback.h"
#include "CvNet/InternalDnsResolver.h"
#include "CvNet/NetThread.h"
#include "CvNet/TcpSocketBase.h"
#include "Utils/ThreadSync.h"

namespace CvNet
{
    class TcpSocketImpl : public ITcpSocket
    {
    public:
        static constexpr unsigned int c_readBufferSize = 4096;

        // On the net thread.
        TcpSocketImpl(ITcpSocketToUser& user, const SocketIdBase* id);
        // On the net thread: takes over an accepted connection and starts reading.
        TcpSocketImpl(ITcpSocketToUser& user, const SocketIdBase* id, const boost::shared_ptr<boost::asio::ip::tcp::socket>& accepted);
        ~TcpSocketImpl() override;

        // From the user's thread.
        void ConnectToHost(const HostAddr& host) override;
        void SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        // The user side answers these itself.
        bool IsConnected() const override;
        const SocketIdBase* Id() const override;
        void Disconnect() override;

    private:
        using tcp = boost::asio::ip::tcp;
        using ErrorCode = boost::system::error_code;
        using EndpointList = boost::shared_ptr<std::vector<tcp::endpoint>>;
        using Buffer = boost::shared_ptr<Utils::ByteArray>;

        void ConnectStep(const HostAddr& host);
        void OnResolve(const ErrorCode& ec, const tcp::resolver::results_type& results);
        void ConnectAttempt(const EndpointList& list, std::size_t index);
        void OnConnect(const ErrorCode& ec, const EndpointList& list, std::size_t index);
        void StartRead(const Buffer& buff);
        void OnRead(const ErrorCode& ec, std::size_t bytes, const Buffer& buff);
        void SendStep(const Utils::ByteArray& data);
        void SendNextData(const Utils::ByteArray& data);
        void OnWrite(const ErrorCode& ec, std::size_t bytes, const Utils::ByteArray& data);
        void ReportError(const ErrorCode& ec);
        void ReportError(const std::wstring& text, std::int32_t code);
        HostAddr QueryEndpoint(bool local) const;

        // First member: it dies last, after the socket has aborted its operations.
        Utils::AliveCallback<> m_alive;
        Utils::ThreadContextChecker m_context;
        Utils::SafeRef<NetThread> m_netThread;
        boost::shared_ptr<tcp::socket> m_socket;
        const SocketIdBase* m_id;
        ITcpSocketToUser& m_user;
        Utils::AtomicInt m_ready;
        InternalDnsResolver<tcp> m_resolver;
        std::deque<Utils::ByteArray> m_sendQueue;
        bool m_sending = false;
    };
}
