#include "CvNet/HostAddr.h"

#include "ESS/Assert.h"
#include "Utils/ManagedList.h"
#include "Utils/StringSplit.h"
#include "Utils/StringUtils.h"

namespace CvNet
{
    HostAddr::Addr::Addr(const std::string& text)
    {
        Utils::ManagedList<std::string> parts;
        Utils::Split(text, "://", parts, true);
        if (parts.Size() == 1)
        {
            m_host = *parts[0];
        }
        else if (parts.Size() == 2)
        {
            m_scheme = *parts[0];
            m_host = *parts[1];
        }
        else
        {
            ESS_THROW_MSG(ESS::Exception, Utils::LocaleStringToUnicode(text + " is an incorrect address"));
        }
    }

    HostAddr::Addr::Addr(const boost::asio::ip::address& address)
    {
        boost::system::error_code ec;
        std::string text = address.to_string(ec);
        ESS_ASSERT(!ec);
        m_host = text;
    }

    HostAddr::HostAddr(const std::string& text, int port) : m_addr(text), m_port(port)
    {
        ESS_ASSERT(IsConsistent());
    }

    HostAddr::HostAddr(const boost::asio::ip::address& address, int port) : m_addr(address), m_port(port)
    {
        ESS_ASSERT(IsConsistent());
    }

    HostAddr::HostAddr(SpecHost host, int port) : m_addr(SpecHost2Str(host)), m_port(port)
    {
        ESS_ASSERT(IsConsistent());
    }

    std::string HostAddr::SpecHost2Str(SpecHost host)
    {
        switch (host)
        {
        case shLoopbackV4: return "127.0.0.1";
        case shLoopbackV6: return "::1";
        case shBroadcastV4: return "255.255.255.255";
        case shAnyV4: return "0.0.0.0";
        case shAnyV6: return "::";
        }
        ESS_HALT("Wrong enum");
    }

    bool HostAddr::IsEmpty() const
    {
        return m_port == -1 && m_addr.m_host.empty() && m_addr.m_scheme.empty();
    }

    bool HostAddr::IsConsistent() const
    {
        if (IsEmpty()) return true;
        if (m_addr.m_scheme.empty()) return !m_addr.m_host.empty() && m_port >= 0 && m_port <= 65535;
        return m_port != -1;
    }

    std::string HostAddr::ToString() const
    {
        std::string s = m_addr.m_scheme.empty() ? "" : m_addr.m_scheme + "://";
        return s + m_addr.m_host + ":" + std::to_string(m_port);
    }

    namespace
    {
        template <class Protocol>
        bool TryConvertEndPoint(const HostAddr& addr, typename Protocol::endpoint& ep)
        {
            ESS_ASSERT(!addr.IsEmpty());
            if (!addr.m_addr.m_scheme.empty()) return false;
            boost::system::error_code ec;
            boost::asio::ip::address ip = boost::asio::ip::make_address(addr.m_addr.m_host, ec);
            if (ec) return false;
            ep = typename Protocol::endpoint(ip, static_cast<std::uint16_t>(addr.m_port));
            return true;
        }
    }

    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep)
    {
        return TryConvertEndPoint<boost::asio::ip::tcp>(addr, ep);
    }

    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep)
    {
        return TryConvertEndPoint<boost::asio::ip::udp>(addr, ep);
    }
}
