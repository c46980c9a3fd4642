/*
 * Tracks the connection state on the user's thread and relays events to it from the net thread.
 * User calls are checked against the state and forwarded to Impl(); events come back through
 * Post(), which queues a closure stamped with the current generation. Disconnect() replaces the
 * implementation and then raises the generation, so closures queued earlier are skipped when their
 * turn comes. The event handlers change m_state inside the posted closures, not directly, because
 * the state belongs to the user's thread.
 */
#include "CvNet/TcpSocketBase.h"

#include "ESS/Assert.h"

namespace CvNet
{
    // Delivers functions on the user's thread, dropping those posted for an earlier
    // generation (an abandoned connection).
    class TcpSocketBase::MsgQueue : public iCore::MsgObject
    {
    public:
        explicit MsgQueue(iCore::MsgThread& thread) : iCore::MsgObject(thread, CreatorOwns) {}

        // From the net thread.
        void Post(const boost::function<void()>& fn)
        {
            // Taken when posting and compared when running: an event stamped 3 that runs after
            // Disconnect() has raised the generation to 4 does nothing.
            const int generation = m_generation.load();
            PutFunctor([this, generation, fn] {
                if (generation == m_generation.load()) fn();
            });
        }

        // On the user's thread.
        void NextGeneration() { m_generation.fetch_add(1); }

    private:
        // Read on the net thread while posting; raised only while no implementation can post.
        std::atomic<int> m_generation{0};
    };

    std::string TcpSocketBase::ResolveState(ConnectionState state)
    {
        switch (state)
        {
        case stDisc: return "stDisc";
        case stGoesConn: return "stGoesConn";
        case stConn: return "stConn";
        }
        ESS_THROW_MSG(ESS::NoReturnException, L"No return!");
    }

    TcpSocketBase::TcpSocketBase(iCore::MsgThread& thread, bool connected)
        : m_state(connected ? stConn : stDisc), m_queue(new MsgQueue(thread))
    {
    }

    TcpSocketBase::~TcpSocketBase() = default;

    void TcpSocketBase::ConnectToHost(const HostAddr& host)
    {
        // A new connect gives up one still in progress. From stConn the check below halts instead,
        // so a connected socket needs Disconnect() first.
        if (m_state == stGoesConn) Disconnect();
        AssertState(stDisc);
        m_state = stGoesConn;
        Impl().ConnectToHost(host);
    }

    void TcpSocketBase::SendData(const Utils::ByteArray& data)
    {
        AssertState(stConn);
        Impl().SendData(data);
    }

    HostAddr TcpSocketBase::LocalHostInf() const
    {
        AssertState(stConn);
        return Impl().LocalHostInf();
    }

    HostAddr TcpSocketBase::PeerHostInf() const
    {
        AssertState(stConn);
        return Impl().PeerHostInf();
    }

    void TcpSocketBase::Disconnect()
    {
        if (m_state == stDisc) return;
        m_state = stDisc;
        RecreateImpl();
        // Raised only now, after the old implementation is gone: whatever it posted is dropped.
        m_queue->NextGeneration();
    }

    ITcpSocketToUser& TcpSocketBase::User()
    {
        ESS_ASSERT(m_pObserver != 0);
        return *m_pObserver;
    }

    void TcpSocketBase::AssertState(ConnectionState expected) const
    {
        if (m_state != expected)
            ESS_HALT("Wrong state. Expected " + ResolveState(expected) + " Current " + ResolveState(m_state));
    }

    void TcpSocketBase::Post(const boost::function<void()>& fn)
    {
        ESS_ASSERT(m_queue);
        m_queue->Post(fn);
    }

    void TcpSocketBase::Connected(const SocketIdBase* id)
    {
        Post([this, id] {
            AssertState(stGoesConn);
            m_state = stConn;
            User().Connected(id);
        });
    }

    void TcpSocketBase::DataSent(const SocketIdBase* id)
    {
        Post([this, id] {
            // In another state the notice is ignored, whereas ReceiveData() halts there.
            if (m_state == stConn) User().DataSent(id);
        });
    }

    void TcpSocketBase::ReceiveData(boost::shared_ptr<SocketData> data)
    {
        Post([this, data] {
            AssertState(stConn);
            User().ReceiveData(data);
        });
    }

    void TcpSocketBase::Error(boost::shared_ptr<SocketError> error)
    {
        Post([this, error] {
            if (m_state == stDisc) ESS_HALT("Wrong state. Current " + ResolveState(m_state));
            // Runs before the user is told, so that the user finds stDisc and a fresh
            // implementation. It also raises the generation, so events queued behind this error
            // are dropped.
            Disconnect();
            User().Error(error);
        });
    }
}
