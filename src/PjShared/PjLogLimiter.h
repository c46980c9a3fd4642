#pragma once

// pjproject's log lines on their way into the engine's log. A hostile sender makes pjmedia
// complain once per packet ("Bad RTP pt", "RTP decode error", "codec decode() error", ...):
// lines of one shape (the text without its digits, first 48 characters) pass at most once a
// second, and the next that passes tells how many were held back. Control characters (a
// packet's text can reach a line, e.g. an RTCP BYE reason) become '?'.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/optional.hpp>

namespace PjShared
{
    class PjLogLimiter
    {
    public:
        static constexpr std::uint64_t c_intervalMs = 1000;
        static constexpr std::size_t c_maxShapes = 512;

        // The line to log, or none when one of its shape passed less than a second ago.
        boost::optional<std::string> Admit(const std::string& line, std::uint64_t nowMs);

    private:
        struct Shape
        {
            std::uint64_t m_passedMs = 0;
            std::uint64_t m_held = 0;
        };

        std::unordered_map<std::string, Shape> m_shapes;
    };
}
