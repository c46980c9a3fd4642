#pragma once

// The engine's TCP control transport: it connects once to the controller's TCP server, passes
// received bytes up and sends the bytes it is given. An orderly end is signalled in-band with
// the disconnect marker.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "CvNet/HostAddr.h"
#include "SonorelControl/SncTransport.h"
#include "Utils/ByteArray.h"

namespace CvNet
{
    class TcpSocket;
}

namespace AppUtils
{
    class AppConfig;
}

namespace CvLogV2
{
    class Log;
}

namespace iCore
{
    class MsgThread;
}

namespace SonorelControl
{
    struct TcpClientArg
    {
        TcpClientArg() = default;
        explicit TcpClientArg(const CvNet::HostAddr& addr) : m_addr(addr) {}

        CvNet::HostAddr m_addr;
    };

    // The control client's transport settings: none, a TCP server to connect to, or a text
    // (no transport is made from the text).
    using SncTranspSettings = boost::variant<boost::blank, TcpClientArg, std::string>;

    // What the control client hands to the transport factory.
    struct SncTranspEnv
    {
        iCore::MsgThread& m_thread;
        // The parent of the transport's log node.
        CvLogV2::Log& m_log;
        ISncTranspEvents& m_events;
        SncTranspSettings m_settings;
    };

    // The 17 bytes "TcpTranspCmd Disc", without a terminating zero.
    extern const Utils::ByteArray c_tcpTranspCmdDisc;

    // The raw setting "SncRemoteServer" ("host:port") when the process configuration has it,
    // else the address of the settings, else none. A malformed setting raises as CvNet::Addr
    // does.
    boost::optional<TcpClientArg> GetTcpClientArg(const SncTranspEnv& env);
    // The same with the configuration given; null stands for a process without one.
    boost::optional<TcpClientArg> GetTcpClientArg(const AppUtils::AppConfig* config, const SncTranspSettings& settings);

    // Empty when no address is configured (or the address is empty). Otherwise the transport
    // starts connecting at once, on the calling message thread.
    std::unique_ptr<ISncTransp> CreateTcpTransport(const SncTranspEnv& env);

    // The same transport over a connection a listening socket accepted: Connected from the
    // start (the notice is posted), logging on the given node. Made on the socket's thread.
    std::unique_ptr<ISncTransp> CreateAcceptedTcpTransport(const boost::shared_ptr<CvLogV2::Log>& log,
                                                           const boost::shared_ptr<CvNet::TcpSocket>& socket,
                                                           ISncTranspEvents& events);

    namespace Detail
    {
        // Finds the disconnect marker in the received stream, wherever the reads cut it.
        //
        // The stream is a sequence of control packets (a header of SnProtocol::c_headerSize
        // bytes holding the payload size, big-endian, at SnProtocol::c_payloadSizeOffset), and
        // the peer sends the marker between packets.
        // So the marker is looked for only where a packet would begin: payload bytes that
        // happen to spell it stay data. It cannot be mistaken for a valid header either, as
        // its bytes 14 to 17 would make the version "isc?" instead of 1. Bytes that begin
        // like the marker at a packet start are held back until they prove to be a header;
        // a header needs all its 26 bytes before anyone can use it, so nothing is delayed
        // that a receiver could have used.
        class DiscMarkerScanner
        {
        public:
            struct Result
            {
                // To pass up, in order; empty when there is nothing.
                Utils::ByteArray m_data;
                // The marker came right behind m_data.
                bool m_marker = false;
                // What the same read held behind the marker.
                Utils::ByteArray m_rest;
            };

            Result Put(const Utils::ByteArray& block);

            // Bytes held back as a possible beginning of the marker.
            unsigned HeldBytes() const { return m_held.Size(); }

        private:
            Utils::ByteArray m_held;
            // Header bytes seen of the current packet; 0 at a packet boundary.
            unsigned m_headerGot = 0;
            std::uint32_t m_payloadSize = 0;
            std::uint64_t m_payloadLeft = 0;
        };
    }
}
