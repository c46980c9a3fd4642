#pragma once

// Digits of RFC 4733 telephone-event packets in the order they began. The payload is
// event (8 bits), end flag, reserved bit, volume (6 bits), duration (16 bits); every packet
// of one event carries the event's start timestamp, and the end packet is sent three times,
// so a digit counts once per (source, timestamp).

#include <cstddef>
#include <cstdint>
#include <string>

namespace CallPeer
{
    class TelephoneEvents
    {
    public:
        // One packet's payload; false when it is too short to be an event.
        bool Add(std::uint32_t ssrc, std::uint32_t timestamp, const std::uint8_t* payload, std::size_t size);

        const std::string& Digits() const { return m_digits; }

        // "0"-"9", "*", "#", "A"-"D" for events 0 to 15; 0 for the rest (not digits).
        static char Digit(std::uint8_t event);

    private:
        bool m_any = false;
        std::uint32_t m_lastSsrc = 0;
        std::uint32_t m_lastTs = 0;
        std::string m_digits;
    };
}
