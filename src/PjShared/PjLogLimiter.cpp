/*
 * Reduces a log line to its shape, looks the shape up in a map and decides by the time its last
 * line passed whether to return the line or only count it. Admit changes the map without a lock,
 * so calls on one object must not overlap.
 */
#include "PjShared/PjLogLimiter.h"

#include <iterator>

namespace PjShared
{
    namespace
    {
        constexpr std::size_t c_shapeChars = 48;

        // "pt 96 bad" and "pt 8 bad" both give "pt  bad"; skipped digits don't use up the length
        // limit.
        std::string ShapeOf(const std::string& line)
        {
            std::string shape;
            for (char c : line)
            {
                if (c >= '0' && c <= '9') continue;
                shape += c;
                if (shape.size() == c_shapeChars) break;
            }
            return shape;
        }

        std::string Printable(const std::string& line)
        {
            std::string out = line;
            // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative
            // where char is signed.
            for (char& c : out)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            return out;
        }
    }

    boost::optional<std::string> PjLogLimiter::Admit(const std::string& line, std::uint64_t nowMs)
    {
        const std::string shape = ShapeOf(line);
        auto it = m_shapes.find(shape);
        if (it == m_shapes.end())
        {
            // Many shapes come only from text a packet chose: those a second old make room.
            if (m_shapes.size() >= c_maxShapes)
                for (auto i = m_shapes.begin(); i != m_shapes.end();)
                    i = nowMs - i->second.m_passedMs >= c_intervalMs ? m_shapes.erase(i) : std::next(i);
            // Still full of recent shapes: a line of a new shape is dropped uncounted, while known
            // shapes go on as before.
            if (m_shapes.size() >= c_maxShapes) return boost::none;
            m_shapes.emplace(shape, Shape{nowMs, 0});
            return Printable(line);
        }
        Shape& s = it->second;
        if (nowMs - s.m_passedMs < c_intervalMs)
        {
            // A held line leaves m_passedMs alone, so a steady flood still passes once per
            // interval: after a pass at 5000, lines at 5400 and 5999 are held, and one at 6000
            // passes reporting 2.
            ++s.m_held;
            return boost::none;
        }
        std::string out = Printable(line);
        if (s.m_held != 0) out += " (" + std::to_string(s.m_held) + " more like it held back)";
        s.m_passedMs = nowMs;
        s.m_held = 0;
        return out;
    }
}
