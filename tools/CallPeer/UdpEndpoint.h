#pragma once

// A UDP socket bound to one loopback port, non-blocking, for the peer's own poll loop.

#include <cstdint>
#include <optional>
#include <vector>

#include <netinet/in.h>

namespace CallPeer
{
    class UdpEndpoint
    {
    public:
        struct Datagram
        {
            std::vector<std::uint8_t> m_data;
            sockaddr_in m_from;
        };

        // Throws PeerError when the port cannot be bound.
        explicit UdpEndpoint(std::uint16_t port);
        ~UdpEndpoint();
        UdpEndpoint(const UdpEndpoint&) = delete;
        UdpEndpoint& operator=(const UdpEndpoint&) = delete;

        int Fd() const { return m_fd; }
        std::uint16_t Port() const { return m_port; }
        // The next waiting datagram, none when the queue is empty.
        std::optional<Datagram> Receive();
        // False when the kernel refused it (the peer counts what left).
        bool SendTo(const sockaddr_in& to, const std::uint8_t* data, std::size_t size);

    private:
        int m_fd = -1;
        std::uint16_t m_port;
    };
}
