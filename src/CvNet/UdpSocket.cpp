/*
 * Sends and receives datagrams through an IPv4 socket that works on the net thread, and delivers
 * the results on the user's thread. Bind() waits for the net thread and on success starts the
 * receive loop, in which each datagram handled starts the next receive. SendData() only posts its
 * work and looks the target up first if it is a name. Results return through ReceiveData() and
 * Error() of UdpSocket, which turn them into messages for its own thread. Bind() must succeed
 * before anything is sent.
 */
#include "CvNet/UdpSocket.h"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "CvNet/AliveCallback.h"
#include "CvNet/InternalDnsResolver.h"
#include "CvLogV2/CvLogTagV2.h"
#include "iCore/MsgTemplates.h"

namespace CvNet
{
    using boost::asio::ip::udp;
    using ErrorCode = boost::system::error_code;

    // The net-thread half. Bind() and SendData() are called on the user's thread but only hand
    // work over, so the socket and the other members are used by one thread and need no lock.
    class UdpSocket::UdpSocketImpl
    {
    public:
        UdpSocketImpl(IUdpSocketToUser& toUser, const SocketIdBase* id)
            : m_netThread(NetThread::Instance()),
              m_socket(m_netThread->GetIoService()),
              m_resolver(m_netThread->GetIoService()),
              m_toUser(toUser),
              m_id(id)
        {
            // This overload throws on failure, so a constructed object has begun with an open
            // socket.
            m_socket.open(udp::v4());
        }

        ~UdpSocketImpl() { m_context.Assert(); }

        // On the user's thread.
        bool Bind(const HostAddr& host)
        {
            udp::endpoint localEp;
            // The local address must convert as it stands; unlike a send target, it is not looked
            // up by name.
            ESS_ASSERT(TryConvertUdpEndPoint(host, localEp));
            ESS_ASSERT(!m_context.Current());
            return CallOnNetThread<bool>(m_netThread, [this, localEp] { return DoBind(localEp); });
        }

        // On the user's thread.
        void SendData(const Utils::ByteArray& data, const HostAddr& host)
        {
            // Nobody waits for the send: a failure reaches the user later, through Error().
            boost::asio::post(m_netThread->GetIoService(),
                              m_aliveCallback.Wrap([this, data, host] { SendOnNetThread(data, host); }));
        }

    private:
        bool DoBind(const udp::endpoint& ep)
        {
            m_context.Assert();
            if (!m_socket.is_open()) return false;
            ErrorCode ec;
            m_socket.bind(ep, ec);
            // A failed bind starts no receive, and the false result makes UdpSocket::SendData()
            // refuse to send.
            if (ec) return false;
            StartReceive();
            return true;
        }

        void StartReceive()
        {
            m_context.Assert();
            // The system fills both objects while the receive is pending, after this method has
            // returned, so the handler holds them.
            auto buff = boost::make_shared<Utils::ByteArray>(c_receiveBufferSize);
            auto sender = boost::make_shared<udp::endpoint>();
            // MSG_TRUNC makes the system give the datagram's full length, so a cut one is seen.
            m_socket.async_receive_from(
                boost::asio::buffer(buff->Data(), c_receiveBufferSize), *sender, MSG_TRUNC,
                m_aliveCallback.MakeCallback(boost::function<void(ErrorCode, std::size_t)>(
                    [this, buff, sender](ErrorCode ec, std::size_t bytes) { OnReceive(ec, bytes, buff, sender); })));
        }

        void OnReceive(const ErrorCode& ec, std::size_t bytes, const boost::shared_ptr<Utils::ByteArray>& buff,
                       const boost::shared_ptr<udp::endpoint>& sender)
        {
            m_context.Assert();
            // After an error no further receive is started, so the loop ends here.
            if (ec)
            {
                m_toUser.Error(MakeSocketError(m_id, ec));
                return;
            }
            // With MSG_TRUNC the count can exceed the buffer. A datagram of exactly
            // c_receiveBufferSize bytes is complete; one byte more and it counts as cut.
            const bool truncated = bytes > c_receiveBufferSize;
            if (truncated)
            {
                // Logged once for each socket, so that a stream of oversized datagrams does not
                // fill the log. Every cut record still carries the truncated flag.
                if (!m_truncationLogged)
                {
                    m_truncationLogged = true;
                    m_netThread->Log().Add(CvLogV2::LegacyTags::Instance().Warning,
                                           "UDP datagram of {} bytes from {} cut to {} bytes", bytes,
                                           sender->address().to_string(), c_receiveBufferSize);
                }
                // Only this many bytes were stored; without the limit, the resize below would use
                // the full length of the datagram.
                bytes = c_receiveBufferSize;
            }
            buff->Resize(static_cast<unsigned int>(bytes));
            HostAddr peer;
            // A sender with port 0 is no usable address, so the record then carries a default
            // HostAddr.
            if (sender->port() != 0) peer = HostAddr(sender->address(), sender->port());
            m_toUser.ReceiveData(boost::make_shared<SocketData>(m_id, peer, *buff, truncated));
            // Started only after the record has been handed on, so records are queued in the order
            // they were received.
            StartReceive();
        }

        void SendOnNetThread(const Utils::ByteArray& data, const HostAddr& host)
        {
            m_context.Assert();
            udp::endpoint ep;
            if (TryConvertUdpEndPoint(host, ep))
            {
                DoSend(data, ep);
                return;
            }
            // The data travels with the lookup and goes out when that ends, so a later datagram to
            // a numeric address can overtake it.
            m_resolver.Resolve(host, [this, data](ErrorCode ec, udp::resolver::results_type results) {
                OnResolve(ec, results, data);
            });
        }

        void OnResolve(const ErrorCode& ec, const udp::resolver::results_type& results, const Utils::ByteArray& data)
        {
            m_context.Assert();
            if (ec)
            {
                m_toUser.Error(MakeSocketError(m_id, ec));
                return;
            }
            if (results.empty())
            {
                m_toUser.Error(boost::make_shared<SocketError>(m_id, L"Cannot resolve DNS name", -1));
                return;
            }
            // The socket is IPv4: a name that also has IPv6 addresses ("localhost") must not
            // fail because the system listed one of those first.
            udp::endpoint ep = results.begin()->endpoint();
            for (const auto& entry : results)
            {
                if (entry.endpoint().address().is_v4())
                {
                    ep = entry.endpoint();
                    break;
                }
            }
            DoSend(data, ep);
        }

        void DoSend(const Utils::ByteArray& data, const udp::endpoint& ep)
        {
            m_context.Assert();
            const Utils::ByteArray& bytes = data;
            // A datagram goes out in one operation and cannot mix with another, so several sends
            // may be pending and no queue is needed as for TCP.
            m_socket.async_send_to(
                boost::asio::buffer(bytes.Data(), bytes.Size()), ep,
                m_aliveCallback.MakeCallback(boost::function<void(ErrorCode, std::size_t)>(
                    [this, data](ErrorCode ec, std::size_t sent) { OnSendResponse(ec, sent, data); })));
        }

        void OnSendResponse(const ErrorCode& ec, std::size_t sent, const Utils::ByteArray& data)
        {
            m_context.Assert();
            if (ec)
            {
                m_toUser.Error(MakeSocketError(m_id, ec));
                return;
            }
            // A datagram is sent whole or not at all, so a different count without an error is
            // treated as fatal.
            if (sent != data.Size())
                ESS_HALT("Not all data was transferred. Expected: " + std::to_string(data.Size()) +
                         " transferred: " + std::to_string(sent));
        }

        // Declared before the socket and the resolver, because members are built in this order and
        // both need its io_context.
        Utils::SafeRef<NetThread> m_netThread;
        udp::socket m_socket;
        InternalDnsResolver<udp> m_resolver;
        Utils::ThreadContextChecker m_context;
        bool m_truncationLogged = false;
        IUdpSocketToUser& m_toUser;
        const SocketIdBase* m_id;
        // Last member: it dies first, so completions of aborted operations are dropped.
        Utils::AliveCallback<> m_aliveCallback;
    };

    UdpSocket::UdpSocket(iCore::MsgThread& thread, Utils::SafeRef<IUdpSocketToUser> user)
        : iCore::MsgObject(thread, CreatorOwns), m_user(user)
    {
        // This object is passed twice: as the receiver of the events and, by its address, as the
        // id that the records carry.
        m_impl.Reset([this] { return new UdpSocketImpl(*this, this); });
    }

    UdpSocket::~UdpSocket() = default;

    bool UdpSocket::Bind(const HostAddr& host)
    {
        // Kept on the user's thread, so SendData() can check it without asking the net thread.
        m_binded = m_impl->Bind(host);
        return m_binded;
    }

    void UdpSocket::SendData(const Utils::ByteArray& data, const HostAddr& host)
    {
        ESS_ASSERT(m_binded);
        // Empty datagrams are not supported by this class, although UDP itself allows them.
        ESS_ASSERT(!data.IsEmpty());
        m_impl->SendData(data, host);
    }

    void UdpSocket::ReceiveData(boost::shared_ptr<SocketData> data)
    {
        using Msg = iCore::MsgParam<UdpSocket*, void (UdpSocket::*)(boost::shared_ptr<SocketData>),
                                    boost::shared_ptr<SocketData>>;
        // Called on the net thread. The message takes the record to the thread this object belongs
        // to, where OnReceiveData() calls the user; calling the user directly would run its code
        // on the net thread.
        PutMsgToThread(new Msg(this, &UdpSocket::OnReceiveData, data, true), false);
    }

    void UdpSocket::Error(boost::shared_ptr<SocketError> error)
    {
        using Msg = iCore::MsgParam<UdpSocket*, void (UdpSocket::*)(boost::shared_ptr<SocketError>),
                                    boost::shared_ptr<SocketError>>;
        // Takes the same way as ReceiveData(), so errors and data reach the user on one thread.
        PutMsgToThread(new Msg(this, &UdpSocket::OnError, error, true), false);
    }

    void UdpSocket::OnReceiveData(boost::shared_ptr<SocketData> data) { m_user->ReceiveData(data); }

    void UdpSocket::OnError(boost::shared_ptr<SocketError> error) { m_user->Error(error); }
}
