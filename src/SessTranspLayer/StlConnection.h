#pragma once

// The session connection as its users see it: the packet link below, the owner above, the
// profile, the disconnect causes, the traffic statistics and the facade that owns the
// connection itself.

#include <cstdint>
#include <memory>
#include <string>

#include "CvMeta/CvMetaEnum.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/StatisticElement.h"

namespace CvLogV2
{
    class Log;
}

namespace SessTranspLayer
{
    // Why a session ended (or a session attempt failed).
    CVMETA_SMART_ENUM(DiscCause, dcTranspErr, dcWrongHeader, dcRspTimeout, dcDiscRemote, dcDiscByUser);

    struct StlProfile
    {
        // 1: client; any other value: server.
        std::int32_t m_mode = 1;
        // The largest link packet, session header included.
        std::uint32_t m_maxPacketSize = 1600;
        // How long an answer to cmdConnect, cmdPing or cmdDisc is awaited.
        std::int32_t m_responseTimeoutMs = 8000;
        // Client: interval of cmdPing; server: with the response time-out, the silence limit.
        std::int32_t m_pingPeriodMs = 12000;

        bool IsClientMode() const { return m_mode == 1; }
    };

    class IStlTransport2Owner;

    // The packet link below a connection.
    class IStlTransport : public Utils::IBasicInterface
    {
    public:
        // Whether the link can carry packets now.
        virtual bool IsConnected() = 0;
        virtual void SetUser(IStlTransport2Owner* pUser) = 0;
        // One link packet of at most the profile's max packet size. A link that cannot send
        // reports through OnError; the result is not examined.
        virtual void Send(const Utils::ByteArray& data) = 0;
    };

    // What the link reports; all on the connection's thread.
    class IStlTransport2Owner : public Utils::IBasicInterface
    {
    public:
        virtual void OnConnected() = 0;
        virtual void OnData(const Utils::ByteArray& data) = 0;
        virtual void OnError(const std::wstring& text) = 0;
    };

    // What a connection reports to its owner. ReceiveData and Disconnected run inside the
    // connection's state machine: Connect and Disconnect must be posted from there, never
    // called directly.
    class IStl2Owner : public Utils::IBasicInterface
    {
    public:
        virtual void Connected(std::uint64_t srcId) = 0;
        virtual void ReceiveData(const Utils::ByteArray& data, std::uint64_t srcId) = 0;
        virtual void Disconnected(DiscCause cause, std::uint64_t srcId) = 0;
    };

    struct StlStatistic
    {
        using Element = Utils::StatisticElement<int, std::int64_t, std::uint32_t>;

        std::uint32_t m_maxPacketSize = 0;
        // Sessions created, counted before their first check.
        std::uint32_t m_sessions = 0;
        // One sample per serialized packet sent, header included, before any split.
        Element m_send;
        // One sample per chunk the link delivered, before parsing.
        Element m_recv;
    };

    class StlConnectionImpl;

    // The only type a user of the session layer constructs and calls; everything on the
    // thread that constructed it.
    class StlConnection
    {
    public:
        // A client starts connecting by itself.
        StlConnection(const StlProfile& profile, const CvLogV2::Log& parentLog, IStl2Owner& owner,
                      IStlTransport& transport);
        // The owner is not told.
        ~StlConnection();

        StlConnection(const StlConnection&) = delete;
        StlConnection& operator=(const StlConnection&) = delete;

        void Connect();
        void Disconnect();
        bool IsConnected() const;
        // Only in a session; otherwise dropped with a warning.
        void SendData(const Utils::ByteArray& data);
        StlStatistic GetStatistic() const;

    private:
        std::unique_ptr<StlConnectionImpl> m_impl;
    };
}
