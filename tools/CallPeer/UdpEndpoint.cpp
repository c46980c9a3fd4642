/*
 * Owns one non-blocking IPv4 UDP socket on 127.0.0.1. The constructor either leaves a bound
 * descriptor or throws, so Receive and SendTo use it without a check. Neither of them waits: the
 * owner polls Fd() and then reads.
 */
#include "CallPeer/UdpEndpoint.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CallPeer/PeerError.h"

namespace CallPeer
{
    UdpEndpoint::UdpEndpoint(std::uint16_t port) : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) ESS_THROW_MSG(PeerError, L"cannot make a UDP socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
        {
            // The destructor does not run when a constructor throws, so the socket is closed here.
            // errno is saved first because close may change it.
            const int e = errno;
            ::close(m_fd);
            m_fd = -1;
            const std::string why = std::strerror(e);
            ESS_THROW_MSG(PeerError, L"cannot bind UDP 127.0.0.1:" + std::to_wstring(port) + L": " +
                                         std::wstring(why.begin(), why.end()));
        }
    }

    UdpEndpoint::~UdpEndpoint()
    {
        if (m_fd >= 0) ::close(m_fd);
    }

    std::optional<UdpEndpoint::Datagram> UdpEndpoint::Receive()
    {
        Datagram d;
        // Upper limit for one datagram: recvfrom cuts a longer one to this size and drops the
        // rest.
        d.m_data.resize(2048);
        socklen_t len = sizeof(d.m_from);
        const ssize_t n = ::recvfrom(m_fd, d.m_data.data(), d.m_data.size(), 0,
                                     reinterpret_cast<sockaddr*>(&d.m_from), &len);
        // Only a negative result means none; an empty datagram gives 0 and is returned with no
        // data.
        if (n < 0) return std::nullopt;
        d.m_data.resize(static_cast<std::size_t>(n));
        return d;
    }

    bool UdpEndpoint::SendTo(const sockaddr_in& to, const std::uint8_t* data, std::size_t size)
    {
        return ::sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(size);
    }
}
