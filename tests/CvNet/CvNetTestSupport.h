#pragma once

// What the socket tests share: a user message thread, users that record every event they get
// (with the thread it arrived on), and a plain blocking peer with time-outs on loopback.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "Support/LoopbackSocket.h"
#include "CvNet/SocketEvents.h"
#include "CvNet/TcpSocketBase.h"
#include "CvNet/UdpSocket.h"
#include "Platform/Thread.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadSync.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace CvNetTest
{
    constexpr unsigned c_waitMs = 5000;

    struct Event
    {
        enum Kind { Connected, DataSent, Data, Error };
        Kind kind;
        const CvNet::SocketIdBase* id = nullptr;
        boost::shared_ptr<CvNet::SocketData> data;
        boost::shared_ptr<CvNet::SocketError> error;
        bool onUserThread = false;
        bool connectedInHandler = false;
    };

    inline std::string Bytes(const CvNet::SocketData& d)
    {
        return std::string(reinterpret_cast<const char*>(d.m_data.Data()), d.m_data.Size());
    }

    // Records events on the user's thread; the test takes them with a time-out.
    class Recorder
    {
    public:
        explicit Recorder(iCore::MsgThread& t) : m_thread(t) {}

        boost::optional<Event> Next(unsigned timeoutMs = c_waitMs) { return m_events.Get(timeoutMs); }
        std::size_t Pending() const { return m_events.Size(); }

    protected:
        void Put(Event e)
        {
            e.onUserThread = m_thread.InCurrentThreadContext();
            m_events.Put(e);
        }

    private:
        iCore::MsgThread& m_thread;
        Utils::MutexedQueue<Event> m_events;
    };

    class TcpUser : public Recorder, public CvNet::ITcpSocketToUser, public virtual Utils::SafeRefServer
    {
    public:
        using Recorder::Recorder;

        // Runs inside Error, on the user's thread, after the event is recorded.
        boost::function<void()> m_onError;
        CvNet::ITcpSocket* m_socket = nullptr;

        void Connected(const CvNet::SocketIdBase* id) override { Put({Event::Connected, id, {}, {}, false, IsConn()}); }
        void DataSent(const CvNet::SocketIdBase* id) override { Put({Event::DataSent, id, {}, {}, false, IsConn()}); }
        void ReceiveData(boost::shared_ptr<CvNet::SocketData> d) override
        {
            Put({Event::Data, d->m_id, d, {}, false, IsConn()});
        }
        void Error(boost::shared_ptr<CvNet::SocketError> e) override
        {
            Put({Event::Error, e->m_id, {}, e, false, IsConn()});
            if (m_onError) m_onError();
        }

    private:
        bool IsConn() const { return m_socket != nullptr && m_socket->IsConnected(); }
    };

    class UdpUser : public Recorder, public CvNet::IUdpSocketToUser, public virtual Utils::SafeRefServer
    {
    public:
        using Recorder::Recorder;
        void ReceiveData(boost::shared_ptr<CvNet::SocketData> d) override { Put({Event::Data, d->m_id, d, {}}); }
        void Error(boost::shared_ptr<CvNet::SocketError> e) override { Put({Event::Error, e->m_id, {}, e}); }
    };

    using RawSocket = TestSupport::LoopbackSocket;

    // Deterministic filler so that a misplaced or repeated byte is seen.
    inline std::string Pattern(std::size_t n, unsigned seed)
    {
        std::string s(n, '\0');
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s)
        {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return s;
    }

    // A registered reference to a user, seen through one of its interfaces.
    template <class I, class U>
    Utils::SafeRef<I> RefAs(U* p)
    {
        return Utils::SafeRef<I>(Utils::SafeRef<U>(p));
    }

    inline Utils::ByteArray ToBytes(const std::string& s)
    {
        return Utils::ByteArray(s.data(), static_cast<unsigned int>(s.size()));
    }
}
