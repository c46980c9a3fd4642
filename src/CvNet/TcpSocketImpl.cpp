/*
 * Runs one TCP connection as a chain of asio handlers on the net thread. Public calls come from
 * the user's thread and post a step; connecting goes from ConnectStep(), through a name lookup
 * where needed, to ConnectAttempt() and OnConnect(), which starts the read loop. Reading and
 * writing then proceed independently. m_ready is the gate both threads look at: it is 1 while the
 * connection is up, ReportError() clears it, and data to send is dropped while it is 0.
 */
#include "CvNet/TcpSocketImpl.h"

#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"

namespace CvNet
{
    TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& user, const SocketIdBase* id)
        : m_netThread(NetThread::Instance()),
          m_socket(boost::make_shared<tcp::socket>(m_netThread->GetIoService())),
          m_id(id),
          m_user(user),
          m_ready(0),
          m_resolver(m_netThread->GetIoService())
    {
    }

    // An accepted socket never passes through OnConnect(), so its work is done here: m_ready
    // starts at 1 and the first read is started. Connected() is not reported, because the user
    // side already begins in its connected state.
    TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& user, const SocketIdBase* id,
                                 const boost::shared_ptr<boost::asio::ip::tcp::socket>& accepted)
        : m_netThread(NetThread::Instance()),
          m_socket(accepted),
          m_id(id),
          m_user(user),
          m_ready(1),
          m_resolver(m_netThread->GetIoService())
    {
        ESS_ASSERT(m_socket);
        StartRead(boost::make_shared<Utils::ByteArray>(c_readBufferSize));
    }

    TcpSocketImpl::~TcpSocketImpl()
    {
        m_context.Assert();
        // Pending writes keep the socket object alive (see SendNextData); closing it here aborts
        // them, and their completions die with the alive guard.
        ErrorCode ec;
        m_socket->close(ec);
    }

    void TcpSocketImpl::ConnectToHost(const HostAddr& host)
    {
        ESS_ASSERT(!m_context.Current());
        ESS_ASSERT(!m_ready.Get());
        const HostAddr copy = host;
        boost::asio::post(m_netThread->GetIoService(), m_alive.Wrap([this, copy] { ConnectStep(copy); }));
    }

    void TcpSocketImpl::SendData(const Utils::ByteArray& data)
    {
        ESS_ASSERT(!m_context.Current());
        // Saves a useless post. SendStep() checks again on the net thread, since the connection
        // can fail between this call and that step.
        if (!m_ready.Get()) return;
        boost::asio::post(m_netThread->GetIoService(), m_alive.Wrap([this, data] { SendStep(data); }));
    }

    HostAddr TcpSocketImpl::LocalHostInf() const
    {
        // The query blocks until the net thread has answered, so calling it on that thread would
        // wait forever.
        ESS_ASSERT(!m_context.Current());
        return CallOnNetThread<HostAddr>(m_netThread, [this] { return QueryEndpoint(true); });
    }

    HostAddr TcpSocketImpl::PeerHostInf() const
    {
        ESS_ASSERT(!m_context.Current());
        return CallOnNetThread<HostAddr>(m_netThread, [this] { return QueryEndpoint(false); });
    }

    bool TcpSocketImpl::IsConnected() const { ESS_THROW_MSG(ESS::NoReturnException, L"No return!"); }

    const SocketIdBase* TcpSocketImpl::Id() const { ESS_THROW_MSG(ESS::NoReturnException, L"No return!"); }

    void TcpSocketImpl::Disconnect() { ESS_UNIMPLEMENTED; }

    HostAddr TcpSocketImpl::QueryEndpoint(bool local) const
    {
        m_context.Assert();
        ErrorCode ec;
        const tcp::endpoint ep = local ? m_socket->local_endpoint(ec) : m_socket->remote_endpoint(ec);
        // A socket without a usable endpoint, such as one whose connection is gone, gives a
        // default HostAddr instead of an error.
        if (ec) return HostAddr();
        return HostAddr(ep.address(), ep.port());
    }

    void TcpSocketImpl::ConnectStep(const HostAddr& host)
    {
        m_context.Assert();
        tcp::endpoint ep;
        // A host that converts directly needs no lookup. It becomes a list of one endpoint and so
        // takes the same path as resolved addresses.
        if (TryConvertTcpEndPoint(host, ep))
        {
            ConnectAttempt(boost::make_shared<std::vector<tcp::endpoint>>(1, ep), 0);
            return;
        }
        m_resolver.Resolve(host, [this](ErrorCode ec, tcp::resolver::results_type results) { OnResolve(ec, results); });
    }

    void TcpSocketImpl::OnResolve(const ErrorCode& ec, const tcp::resolver::results_type& results)
    {
        m_context.Assert();
        if (ec)
        {
            ReportError(ec);
            return;
        }
        auto list = boost::make_shared<std::vector<tcp::endpoint>>();
        for (const auto& entry : results) list->push_back(entry.endpoint());
        if (list->empty())
        {
            // The system gave no address and no error; say so rather than wait forever.
            ReportError(L"Cannot resolve DNS name", -1);
            return;
        }
        ConnectAttempt(list, 0);
    }

    void TcpSocketImpl::ConnectAttempt(const EndpointList& list, std::size_t index)
    {
        m_context.Assert();
        const tcp::endpoint& ep = (*list)[index];
        // Opened for the protocol of this endpoint, because a resolved list can mix IPv4 and IPv6.
        // OnConnect() closes the socket after a failed attempt, so the next one opens it anew with
        // its own protocol.
        if (!m_socket->is_open())
        {
            ErrorCode ec;
            m_socket->open(ep.protocol(), ec);
            if (ec)
            {
                ReportError(ec);
                return;
            }
        }
        m_socket->async_connect(ep, m_alive.MakeCallback(boost::function<void(ErrorCode)>(
                                        [this, list, index](ErrorCode ec) { OnConnect(ec, list, index); })));
    }

    void TcpSocketImpl::OnConnect(const ErrorCode& ec, const EndpointList& list, std::size_t index)
    {
        m_context.Assert();
        if (!ec)
        {
            // Set before the user side hears of the connection, otherwise a SendData() made in
            // reply could be dropped. Connected() in turn comes before the first read, so it is
            // queued ahead of any data.
            m_ready.Set(1);
            m_user.Connected(m_id);
            StartRead(boost::make_shared<Utils::ByteArray>(c_readBufferSize));
            return;
        }
        // Only the failure of the last endpoint is reported. With three endpoints, failures at
        // index 0 and 1 move on to the next, and at index 2 the test 2 + 1 >= 3 ends the attempts
        // with that error.
        if (index + 1 >= list->size())
        {
            ReportError(ec);
            return;
        }
        ErrorCode closeEc;
        m_socket->close(closeEc);
        if (closeEc)
        {
            ReportError(closeEc);
            return;
        }
        ConnectAttempt(list, index + 1);
    }

    void TcpSocketImpl::StartRead(const Buffer& buff)
    {
        m_context.Assert();
        m_socket->async_read_some(
            boost::asio::buffer(buff->Data(), c_readBufferSize),
            m_alive.MakeCallback(boost::function<void(ErrorCode, std::size_t)>(
                [this, buff](ErrorCode ec, std::size_t bytes) { OnRead(ec, bytes, buff); })));
    }

    void TcpSocketImpl::OnRead(const ErrorCode& ec, std::size_t bytes, const Buffer& buff)
    {
        m_context.Assert();
        // An aborted read ends the loop without a report to the user.
        if (ErrorCodeValue(ec) == c_errOperationAborted) return;
        if (ec)
        {
            ReportError(ec);
            return;
        }
        // Nothing was stored, so the buffer still has its full size and can be used again.
        if (bytes == 0)
        {
            StartRead(buff);
            return;
        }
        ErrorCode peerEc;
        const tcp::endpoint peer = m_socket->remote_endpoint(peerEc);
        if (peerEc)
        {
            ReportError(peerEc);
            return;
        }
        // Cut to what arrived, for example from 4096 to 100 bytes. StartRead() offers asio
        // c_readBufferSize bytes whatever the buffer's size, so the next read must get a new
        // buffer and not this one.
        buff->Resize(static_cast<unsigned int>(bytes));
        m_user.ReceiveData(boost::make_shared<SocketData>(m_id, HostAddr(peer.address(), peer.port()), *buff));
        StartRead(boost::make_shared<Utils::ByteArray>(c_readBufferSize));
    }

    void TcpSocketImpl::SendStep(const Utils::ByteArray& data)
    {
        m_context.Assert();
        if (!m_ready.Get()) return;
        // asio allows no second async_write on a stream before the first has completed, as their
        // bytes could mix. Later buffers therefore wait in m_sendQueue, in the order of the
        // SendData() calls.
        if (m_sending)
        {
            m_sendQueue.push_back(data);
            return;
        }
        m_sending = true;
        SendNextData(data);
    }

    void TcpSocketImpl::SendNextData(const Utils::ByteArray& data)
    {
        m_context.Assert();
        ESS_ASSERT(m_ready.Get());
        data.AssertIsNotNull();
        // The composed write still uses the socket when its aborted completion runs, after this
        // object is gone: its handler holds the socket.
        boost::asio::async_write(*m_socket, boost::asio::buffer(data.Data(), data.Size()),
                                 m_alive.MakeCallback(boost::function<void(ErrorCode, std::size_t)>(
                                     [this, data, socket = m_socket](ErrorCode ec, std::size_t bytes) {
                                         OnWrite(ec, bytes, data);
                                     })));
    }

    void TcpSocketImpl::OnWrite(const ErrorCode& ec, std::size_t bytes, const Utils::ByteArray& data)
    {
        m_context.Assert();
        if (ec)
        {
            ReportError(ec);
            return;
        }
        if (bytes != data.Size())
        {
            ReportError(L"Cannot send all data", -1);
            return;
        }
        if (!m_sendQueue.empty())
        {
            // Copied out because pop_front() destroys the element. m_sending stays true, so
            // buffers that arrive meanwhile still queue behind this one.
            Utils::ByteArray next = m_sendQueue.front();
            m_sendQueue.pop_front();
            SendNextData(next);
            return;
        }
        // Reached only with an empty queue, so the notice comes once for a run of buffers: if two
        // more are queued while the first is being written, one DataSent() follows the third.
        m_sending = false;
        m_user.DataSent(m_id);
    }

    void TcpSocketImpl::ReportError(const ErrorCode& ec)
    {
        // Made only to get the mapped text and code; the record that is delivered is built in the
        // other overload.
        boost::shared_ptr<SocketError> e = MakeSocketError(m_id, ec);
        ReportError(e->m_text, e->m_code);
    }

    void TcpSocketImpl::ReportError(const std::wstring& text, std::int32_t code)
    {
        m_context.Assert();
        // Cleared before the user side is told, so sends that are already posted are dropped from
        // here on. The send queue and m_sending stay as they are, since this object serves no
        // further connection.
        m_ready.Set(0);
        m_user.Error(boost::make_shared<SocketError>(m_id, text, code));
        // Whatever was started before the error is of no interest any more.
        m_alive.Renew();
    }
}
