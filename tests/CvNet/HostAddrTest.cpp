#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvNet/Addr.h"
#include "CvNet/HostAddr.h"
#include "CvNet/SocketEvents.h"
#include <boost/asio/error.hpp>
#include "ESS/Exceptions.h"
#include "Support/EssDeath.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

using CvNet::HostAddr;
using ::testing::HasSubstr;

namespace
{
    std::string What(const std::exception& e) { return e.what(); }

    struct AddrCase
    {
        std::string text;
        int port;
        std::string host;
        std::string scheme;
        bool converts;   // to a numeric endpoint
    };
}

TEST(HostAddr, ParsesHostsSchemesAndConverts)
{
    const AddrCase cases[] = {
        {"127.0.0.1", 5000, "127.0.0.1", "", true},
        {"udp://logserver", 0, "logserver", "udp", false},
        {"://server", 80, "server", "", false},
        {"server://", 80, "server", "", false},
        {"fe80::1", 80, "fe80::1", "", true},
        {"::1", 65535, "::1", "", true},
        {"localhost", 80, "localhost", "", false},
        {"tcp://127.0.0.1", 7, "127.0.0.1", "tcp", false},   // a scheme always goes to the resolver
        {"ftp://h", -2, "h", "ftp", false},                  // with a scheme the port is not range-checked
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        HostAddr a(c.text, c.port);
        EXPECT_EQ(a.m_addr.m_host, c.host);
        EXPECT_EQ(a.m_addr.m_scheme, c.scheme);
        EXPECT_EQ(a.m_port, c.port);
        EXPECT_TRUE(a.IsConsistent());
        EXPECT_FALSE(a.IsEmpty());

        boost::asio::ip::tcp::endpoint tep;
        boost::asio::ip::udp::endpoint uep;
        EXPECT_EQ(CvNet::TryConvertTcpEndPoint(a, tep), c.converts);
        EXPECT_EQ(CvNet::TryConvertUdpEndPoint(a, uep), c.converts);
        if (c.converts)
        {
            EXPECT_EQ(tep.address().to_string(), c.host);
            EXPECT_EQ(tep.port(), c.port);
            EXPECT_EQ(uep.address().to_string(), c.host);
            EXPECT_EQ(uep.port(), c.port);
        }
    }
}

TEST(HostAddr, SpecialHostsAndEmpty)
{
    const std::pair<HostAddr::SpecHost, const char*> hosts[] = {
        {HostAddr::shLoopbackV4, "127.0.0.1"}, {HostAddr::shLoopbackV6, "::1"},
        {HostAddr::shBroadcastV4, "255.255.255.255"}, {HostAddr::shAnyV4, "0.0.0.0"},
        {HostAddr::shAnyV6, "::"}};
    for (const auto& [h, text] : hosts)
    {
        EXPECT_EQ(HostAddr::SpecHost2Str(h), text);
        HostAddr a(h, 0);
        EXPECT_EQ(a.m_addr.m_host, text);
        boost::asio::ip::udp::endpoint ep;
        ASSERT_TRUE(CvNet::TryConvertUdpEndPoint(a, ep));
        EXPECT_EQ(ep.address(), boost::asio::ip::make_address(text));
        EXPECT_EQ(ep.port(), 0);
    }

    HostAddr empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(empty.IsConsistent());
    EXPECT_EQ(empty.m_port, -1);

    HostAddr fromAsio(boost::asio::ip::make_address("::1"), 9);
    EXPECT_EQ(fromAsio.m_addr.m_host, "::1");
    EXPECT_EQ(fromAsio.m_port, 9);
}

TEST(HostAddr, IncorrectAddressTexts)
{
    for (const std::string text : {"", "://", "a://b://c"})
    {
        SCOPED_TRACE(text);
        try
        {
            HostAddr a(text, 1);
            ADD_FAILURE() << "no exception";
        }
        catch (const ESS::Exception& e)
        {
            EXPECT_THAT(What(e), HasSubstr(text + " is an incorrect address"));
        }
    }
}

TEST(HostAddrDeath, BrokenInvariantAndEmptyConversion)
{
    EXPECT_ESS_ASSERT(HostAddr("server", -1), "IsConsistent()");
    EXPECT_ESS_ASSERT(HostAddr("server", 70000), "IsConsistent()");
    EXPECT_ESS_ASSERT(HostAddr("udp://server", -1), "IsConsistent()");
    EXPECT_ESS_ASSERT(HostAddr(HostAddr::shAnyV4, -1), "IsConsistent()");
    EXPECT_ESS_ASSERT(HostAddr::SpecHost2Str(static_cast<HostAddr::SpecHost>(5)), "Wrong enum");
    EXPECT_ESS_ASSERT(
        {
            boost::asio::ip::tcp::endpoint ep;
            CvNet::TryConvertTcpEndPoint(HostAddr(), ep);
        },
        "!addr.IsEmpty()");
}

TEST(Addr, HostPortTexts)
{
    struct Case
    {
        std::string text;
        std::string def;
        std::string ip;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:4000", "", "127.0.0.1", 4000},
        {"4000", "10.0.0.1", "10.0.0.1", 4000},
        {":4000", "10.0.0.1", "", 4000},
        {"host:+80", "", "host", 80},
        {"host:-1", "", "host", -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        CvNet::Addr a(c.text, c.def);
        EXPECT_EQ(a.m_ip, c.ip);
        EXPECT_EQ(a.m_port, c.port);
    }

    // Split at the first ':', so "::1:80" and "a:1:2" leave no number either.
    for (const std::string bad : {"host:", "host:12ab", "host: 80", "host:99999999999", "a:1:2", "::1:80"})
    {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CvNet::Addr(bad, ""), BadLexicalCast);
    }

    try
    {
        CvNet::Addr a("4000", "");
        ADD_FAILURE() << "no exception";
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_THAT(What(e), HasSubstr("Default IP is empty for 4000"));
    }
}

TEST(SocketEvents, ErrorCodesAndTexts)
{
    const CvNet::SocketIdBase id;
    auto aborted = CvNet::MakeSocketError(&id, boost::asio::error::operation_aborted);
    EXPECT_EQ(aborted->m_code, 995);
    EXPECT_EQ(aborted->m_id, &id);
    auto refused = CvNet::MakeSocketError(&id, boost::asio::error::connection_refused);
    EXPECT_EQ(refused->m_code, ECONNREFUSED);
    EXPECT_EQ(refused->m_text, L"Connection refused");
}
