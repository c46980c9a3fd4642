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

    // A blocking POSIX socket on 127.0.0.1 whose every wait ends after c_waitMs.
    class RawSocket
    {
    public:
        explicit RawSocket(int type) : m_fd(::socket(AF_INET, type, 0))
        {
            EXPECT_GE(m_fd, 0);
            SetTimeouts();
        }
        explicit RawSocket(int fd, bool) : m_fd(fd) { SetTimeouts(); }
        ~RawSocket() { Close(); }
        RawSocket(const RawSocket&) = delete;
        RawSocket& operator=(const RawSocket&) = delete;

        int Fd() const { return m_fd; }

        void Close()
        {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }

        // Closing after this sends a reset instead of an orderly end.
        void CloseWithReset()
        {
            linger l{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            Close();
        }

        // Binds to 127.0.0.1 with a system-chosen port and returns it.
        int BindLoopback()
        {
            sockaddr_in a = Loopback(0);
            EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            socklen_t len = sizeof(a);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            return ntohs(a.sin_port);
        }

        int Listen()
        {
            const int port = BindLoopback();
            EXPECT_EQ(::listen(m_fd, 4), 0);
            return port;
        }

        std::unique_ptr<RawSocket> Accept()
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, c_waitMs) != 1) return nullptr;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            return fd < 0 ? nullptr : std::make_unique<RawSocket>(fd, true);
        }

        // Reads exactly n bytes (fewer when the peer ends or a wait times out).
        std::string ReadExactly(std::size_t n)
        {
            std::string s(n, '\0');
            std::size_t got = 0;
            while (got < n)
            {
                const ssize_t r = ::recv(m_fd, &s[got], n - got, 0);
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
            s.resize(got);
            return s;
        }

        // 0 when the peer ended the stream, -1 on an error or a time-out.
        ssize_t ReadSome(std::string& out)
        {
            char buf[65536];
            const ssize_t r = ::recv(m_fd, buf, sizeof(buf), 0);
            if (r > 0) out.assign(buf, static_cast<std::size_t>(r));
            return r;
        }

        bool WriteAll(const std::string& s)
        {
            std::size_t done = 0;
            while (done < s.size())
            {
                const ssize_t r = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                if (r <= 0) return false;
                done += static_cast<std::size_t>(r);
            }
            return true;
        }

        void SendTo(const std::string& s, int port)
        {
            sockaddr_in a = Loopback(port);
            EXPECT_EQ(::sendto(m_fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                      static_cast<ssize_t>(s.size()));
        }

        // One datagram and its sender port; nullopt after the time-out.
        boost::optional<std::pair<std::string, int>> ReceiveFrom()
        {
            std::string s(65536, '\0');
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            const ssize_t r = ::recvfrom(m_fd, &s[0], s.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
            if (r < 0) return boost::none;
            s.resize(static_cast<std::size_t>(r));
            return std::make_pair(s, static_cast<int>(ntohs(a.sin_port)));
        }

    private:
        static sockaddr_in Loopback(int port)
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }

        void SetTimeouts()
        {
            if (m_fd < 0) return;
            timeval tv{c_waitMs / 1000, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }

        int m_fd;
    };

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
