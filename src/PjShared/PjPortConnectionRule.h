#pragma once

// How a port is wired when it joins the conference bridge.

#include <cstdint>

namespace PjShared
{
    struct PjPortConnectionRule
    {
        static constexpr std::uint32_t c_toSoundCard = 1;    // its audio is played
        static constexpr std::uint32_t c_toPorts = 2;        // its audio goes to the other ports
        static constexpr std::uint32_t c_fromSoundCard = 4;  // it hears the microphone
        static constexpr std::uint32_t c_fromPorts = 8;      // it hears the other ports

        static constexpr std::uint32_t c_rtpStream = 15;
        static constexpr std::uint32_t c_player = 3;
        static constexpr std::uint32_t c_dtmfDetector = 8;
        static constexpr std::uint32_t c_soundCard = 10;

        std::uint32_t m_mask = 0;

        constexpr PjPortConnectionRule() = default;
        constexpr explicit PjPortConnectionRule(std::uint32_t mask) : m_mask(mask) {}
        constexpr bool Has(std::uint32_t flag) const { return (m_mask & flag) != 0; }
    };

    // The master port's slot, that is the sound device's.
    inline constexpr int c_soundCardConfSlot = 0;
}
