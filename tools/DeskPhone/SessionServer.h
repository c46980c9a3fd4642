#pragma once

// The desktop's side of the plug-in's session over the channel (DesktopWire/SessionWire.h):
// single-threaded, the caller feeds it what the channel delivered and it writes through the
// sender it was given.

#include <cstdint>
#include <functional>
#include <vector>

#include "DesktopWire/SessionWire.h"

namespace DeskPhone
{
    using DesktopWire::Bytes;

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

        bool Connected() const { return m_state.Connected(); }
        int Sessions() const { return m_state.Sessions(); }
        // Damaged packets and packets that broke the session's numbering or ids.
        int Faults() const { return m_stream.Faults() + m_state.Faults(); }
        // Data received since the last call.
        Bytes TakeData();

    private:
        bool Send(std::uint16_t cmd, Bytes data);

        // The plug-in takes at most 1 MiB of data in one packet.
        static constexpr std::uint64_t c_maxData = 1024 * 1024;

        Sender m_sender;
        DesktopWire::PacketStream m_stream{c_maxData};
        DesktopWire::SessionState m_state{0x5DE5C0FFEEull};
        Bytes m_received;
    };
}
