#pragma once

// The address of every socket operation: a host text (numeric address or name), an optional
// scheme that names the service, and a port.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace CvNet
{
    class HostAddr
    {
    public:
        enum SpecHost
        {
            shLoopbackV4 = 0,
            shLoopbackV6 = 1,
            shBroadcastV4 = 2,
            shAnyV4 = 3,
            shAnyV6 = 4,
        };

        struct Addr
        {
            Addr() = default;
            // "host" or "scheme://host"; throws ESS::Exception "<text> is an incorrect address".
            explicit Addr(const std::string& text);
            explicit Addr(const boost::asio::ip::address& address);

            std::string m_host;
            std::string m_scheme;
        };

        HostAddr() = default;
        HostAddr(const std::string& text, int port);
        HostAddr(const boost::asio::ip::address& address, int port);
        HostAddr(SpecHost host, int port);

        static std::string SpecHost2Str(SpecHost host);

        bool IsEmpty() const;
        bool IsConsistent() const;

        const std::string& Host() const { return m_addr.m_host; }
        const std::string& Scheme() const { return m_addr.m_scheme; }
        int Port() const { return m_port; }

        // "host:port", or "scheme://host:port"; for logs and diagnostics.
        std::string ToString() const;

        bool operator==(const HostAddr& other) const
        {
            return m_addr.m_host == other.m_addr.m_host && m_addr.m_scheme == other.m_addr.m_scheme &&
                   m_port == other.m_port;
        }

        Addr m_addr;
        std::int32_t m_port = -1;
    };

    // False for an address with a scheme or a host that is not a numeric address: such an
    // address must be resolved by name. An empty address is a precondition failure.
    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep);
    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep);
}
