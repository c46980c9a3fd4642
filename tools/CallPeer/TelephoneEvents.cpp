#include "CallPeer/TelephoneEvents.h"

namespace CallPeer
{
    char TelephoneEvents::Digit(std::uint8_t event)
    {
        static const char c_digits[] = "0123456789*#ABCD";
        return event < 16 ? c_digits[event] : 0;
    }

    bool TelephoneEvents::Add(std::uint32_t ssrc, std::uint32_t timestamp, const std::uint8_t* payload,
                              std::size_t size)
    {
        if (size < 4) return false;
        // Events of one source do not overlap, so the last event's timestamp is enough to
        // tell its repeats from the next digit.
        if (m_any && ssrc == m_lastSsrc && timestamp == m_lastTs) return true;
        m_any = true;
        m_lastSsrc = ssrc;
        m_lastTs = timestamp;
        if (const char d = Digit(payload[0])) m_digits.push_back(d);
        return true;
    }
}
