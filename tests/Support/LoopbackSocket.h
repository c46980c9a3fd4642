#pragma once

// A plain blocking POSIX socket on 127.0.0.1 for the tests' far ends: written without our
// networking code, so that it cannot confirm a misreading of ours. Every wait ends after
// c_loopbackWaitMs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

namespace TestSupport
{
    constexpr unsigned c_loopbackWaitMs = 5000;

    class LoopbackSocket
    {
    public:
        explicit LoopbackSocket(int type = SOCK_STREAM) : m_fd(::socket(AF_INET, type, 0))
        {
            EXPECT_GE(m_fd, 0);
            Init(type);
        }
        ~LoopbackSocket() { Close(); }
        LoopbackSocket(const LoopbackSocket&) = delete;
        LoopbackSocket& operator=(const LoopbackSocket&) = delete;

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

        // The port this end has, once bound or connected.
        int LocalPort() const
        {
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
            return ntohs(a.sin_port);
        }

        int Listen()
        {
            const int port = BindLoopback();
            EXPECT_EQ(::listen(m_fd, 4), 0);
            return port;
        }

        // The accepted end, or null after the time-out.
        std::unique_ptr<LoopbackSocket> Accept()
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, c_loopbackWaitMs) != 1) return nullptr;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            return fd < 0 ? nullptr : std::unique_ptr<LoopbackSocket>(new LoopbackSocket(fd, SOCK_STREAM));
        }

        // Exactly n bytes, or fewer when the peer ends or a wait times out.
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

        // True when the peer ends the stream (or resets it) before the time-out; bytes that
        // come first are skipped.
        bool WaitForEnd()
        {
            char buf[4096];
            for (;;)
            {
                const ssize_t r = ::recv(m_fd, buf, sizeof(buf), 0);
                if (r == 0) return true;
                if (r < 0) return errno == ECONNRESET;
            }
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
        LoopbackSocket(int fd, int type) : m_fd(fd) { Init(type); }

        static sockaddr_in Loopback(int port)
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }

        void Init(int type)
        {
            if (m_fd < 0) return;
            timeval tv{c_loopbackWaitMs / 1000, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            // Small writes leave at once, so that split writes arrive split.
            if (type == SOCK_STREAM)
            {
                const int one = 1;
                ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
        }

        int m_fd;
    };
}
