#pragma once

// The plug-in's session over the channel, from the desktop's side: a 32-byte big-endian
// packet header (magic 45 00 6F A9, source id, session id, number, command, data size, CRC-32
// of the data, CRC-32 of the first 28 header bytes), and the server's part of the handshake:
// it accepts the plug-in's connect (a new one replaces the session), answers pings and
// disconnects, and carries data both ways.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "DesktopWire/WireBasics.h"

namespace DesktopWire
{
    enum SessionCmd : std::uint16_t
    {
        cmdConnect = 0,
        cmdConnected = 1,
        cmdDisc = 2,
        cmdDisconnected = 3,
        cmdPing = 4,
        cmdPong = 5,
        cmdData = 6,
    };

    constexpr std::size_t c_sessionHeader = 32;
    constexpr std::uint32_t c_sessionMagic = 0x45006FA9;

    struct SessionPacket
    {
        std::uint64_t src = 0;
        std::uint32_t session = 0;
        std::uint16_t num = 0;
        std::uint16_t cmd = 0;
        Bytes data;
    };

    inline Bytes SerializePacket(const SessionPacket& p)
    {
        Bytes b;
        b.reserve(c_sessionHeader + p.data.size());
        PutBE(b, c_sessionMagic, 4);
        PutBE(b, p.src, 8);
        PutBE(b, p.session, 4);
        PutBE(b, p.num, 2);
        PutBE(b, p.cmd, 2);
        PutBE(b, p.data.size(), 4);
        PutBE(b, Crc32(p.data.data(), p.data.size()), 4);
        PutBE(b, Crc32(b.data(), 28), 4);
        b.insert(b.end(), p.data.begin(), p.data.end());
        return b;
    }

    // Whole, checked packets out of a byte stream; a damaged header or data (or data larger
    // than maxData) moves on to the next magic and counts as a fault.
    class PacketStream
    {
    public:
        explicit PacketStream(std::uint64_t maxData = std::numeric_limits<std::uint64_t>::max()) : m_maxData(maxData) {}

        void Put(const Bytes& chunk) { m_buf.insert(m_buf.end(), chunk.begin(), chunk.end()); }

        bool Take(SessionPacket& out)
        {
            static const std::uint8_t magic[4] = {0x45, 0x00, 0x6F, 0xA9};
            for (;;)
            {
                const auto it = std::search(m_buf.begin(), m_buf.end(), magic, magic + 4);
                if (it == m_buf.end())
                {
                    if (m_buf.size() > 3) m_buf.erase(m_buf.begin(), m_buf.end() - 3);
                    return false;
                }
                m_buf.erase(m_buf.begin(), it);
                if (m_buf.size() < c_sessionHeader) return false;
                const std::uint8_t* h = m_buf.data();
                const std::uint64_t n = GetBE(h + 20, 4);
                if (Crc32(h, 28) != GetBE(h + 28, 4) || n > m_maxData)
                {
                    ++m_faults;
                    m_buf.erase(m_buf.begin());
                    continue;
                }
                if (m_buf.size() < c_sessionHeader + n) return false;
                if (Crc32(h + c_sessionHeader, n) != GetBE(h + 24, 4))
                {
                    ++m_faults;
                    m_buf.erase(m_buf.begin());
                    continue;
                }
                out.src = GetBE(h + 4, 8);
                out.session = static_cast<std::uint32_t>(GetBE(h + 12, 4));
                out.num = static_cast<std::uint16_t>(GetBE(h + 16, 2));
                out.cmd = static_cast<std::uint16_t>(GetBE(h + 18, 2));
                out.data.assign(h + c_sessionHeader, h + c_sessionHeader + n);
                m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(c_sessionHeader + n));
                return true;
            }
        }

        // Damaged packets skipped so far.
        int Faults() const { return m_faults; }

    private:
        const std::uint64_t m_maxData;
        Bytes m_buf;
        int m_faults = 0;
    };

    // The server's state of one channel's session. It sends nothing itself: Accept says what
    // to answer, and Outgoing stamps the caller's packets with the session, the own source id
    // and the next number.
    class SessionState
    {
    public:
        explicit SessionState(std::uint64_t ownSrc) : m_ownSrc(ownSrc) {}

        struct Outcome
        {
            bool accepted = false;                 // of this session and in order (or a connect)
            std::optional<std::uint16_t> reply;    // the command to answer with
        };

        Outcome Accept(const SessionPacket& p)
        {
            Outcome r;
            if (p.cmd == cmdConnect)
            {
                // A new session (also one that replaces the current one).
                m_session = p.session;
                m_peerSrc = p.src;
                m_rxNum = static_cast<std::uint16_t>(p.num + 1);
                m_txNum = 0;
                m_connected = true;
                ++m_sessions;
                r.accepted = true;
                r.reply = cmdConnected;
                return r;
            }
            // Not of this session, or out of order: dropped.
            if (!m_connected || p.session != m_session || p.src != m_peerSrc || p.num != m_rxNum)
            {
                ++m_faults;
                return r;
            }
            ++m_rxNum;
            r.accepted = true;
            switch (p.cmd)
            {
            case cmdPing: r.reply = cmdPong; break;
            case cmdDisc:
                m_connected = false;
                ++m_discs;
                r.reply = cmdDisconnected;
                break;
            default: break;
            }
            return r;
        }

        SessionPacket Outgoing(std::uint16_t cmd, Bytes data)
        {
            SessionPacket p;
            p.src = m_ownSrc;
            p.session = m_session;
            p.num = m_txNum++;
            p.cmd = cmd;
            p.data = std::move(data);
            return p;
        }

        bool Connected() const { return m_connected; }
        int Sessions() const { return m_sessions; }
        int Discs() const { return m_discs; }
        // Packets that broke the session's numbering or ids.
        int Faults() const { return m_faults; }

    private:
        const std::uint64_t m_ownSrc;
        std::uint32_t m_session = 0;
        std::uint64_t m_peerSrc = 0;
        std::uint16_t m_txNum = 0;
        std::uint16_t m_rxNum = 0;
        bool m_connected = false;
        int m_sessions = 0;
        int m_discs = 0;
        int m_faults = 0;
    };
}
