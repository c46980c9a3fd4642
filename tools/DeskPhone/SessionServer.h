#pragma once

// The desktop's side of the plug-in's session over the channel: a 32-byte big-endian packet
// header (magic 45 00 6F A9, source id, session id, number, command, data size, CRC-32 of the
// data, CRC-32 of the first 28 header bytes) and the server's part of the handshake: it
// accepts the plug-in's connect (a new one replaces the session), answers pings and
// disconnects, and carries data both ways. Single-threaded: the caller feeds it what the
// channel delivered and it writes through the sender it was given.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace DeskPhone
{
    using Bytes = std::vector<std::uint8_t>;

    class SessionServer
    {
    public:
        // Writes one whole packet to the channel; false when the channel failed.
        using Sender = std::function<bool(const Bytes&)>;

        explicit SessionServer(Sender sender) : m_sender(std::move(sender)) {}

        // Takes channel bytes; whole packets are handled at once. False when an answer could
        // not be written.
        bool Feed(const Bytes& chunk);
        // Sends data in the current session (packets of at most maxData bytes); false when
        // no session is up or the channel failed.
        bool SendData(const Bytes& data, std::size_t maxData = 1500);

        bool Connected() const { return m_connected; }
        int Sessions() const { return m_sessions; }
        int Faults() const { return m_faults; }
        // Data received since the last call.
        Bytes TakeData();

    private:
        struct Packet
        {
            std::uint64_t src = 0;
            std::uint32_t session = 0;
            std::uint16_t num = 0;
            std::uint16_t cmd = 0;
            Bytes data;
        };

        bool TakePacket(Packet& out);
        bool Handle(const Packet& p);
        bool Send(std::uint16_t cmd, const Bytes& data);

        Sender m_sender;
        Bytes m_buf;
        Bytes m_received;
        const std::uint64_t m_ownSrc = 0x5DE5C0FFEEull;
        std::uint32_t m_session = 0;
        std::uint64_t m_peerSrc = 0;
        std::uint16_t m_txNum = 0;
        std::uint16_t m_rxNum = 0;
        bool m_connected = false;
        int m_sessions = 0;
        int m_faults = 0;
    };
}
