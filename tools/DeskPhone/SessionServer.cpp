#include "SessionServer.h"

#include <zlib.h>

#include <algorithm>

namespace DeskPhone
{
    namespace
    {
        enum Cmd : std::uint16_t
        {
            cmdConnect = 0,
            cmdConnected = 1,
            cmdDisc = 2,
            cmdDisconnected = 3,
            cmdPing = 4,
            cmdPong = 5,
            cmdData = 6,
        };

        constexpr std::size_t c_header = 32;
        // The plug-in takes at most 1 MiB of data in one packet.
        constexpr std::uint64_t c_maxData = 1024 * 1024;
        const std::uint8_t c_magic[4] = {0x45, 0x00, 0x6F, 0xA9};

        std::uint32_t Crc32(const std::uint8_t* p, std::size_t n)
        {
            return n == 0 ? 0 : static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
        }

        void PutBE(Bytes& b, std::uint64_t v, int bytes)
        {
            for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }

        std::uint64_t GetBE(const std::uint8_t* p, int bytes)
        {
            std::uint64_t v = 0;
            for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
            return v;
        }
    }

    bool SessionServer::Feed(const Bytes& chunk)
    {
        m_buf.insert(m_buf.end(), chunk.begin(), chunk.end());
        Packet p;
        while (TakePacket(p))
            if (!Handle(p)) return false;
        return true;
    }

    Bytes SessionServer::TakeData()
    {
        Bytes out;
        out.swap(m_received);
        return out;
    }

    bool SessionServer::SendData(const Bytes& data, std::size_t maxData)
    {
        if (!m_connected) return false;
        for (std::size_t off = 0; off < data.size(); off += maxData)
        {
            const std::size_t n = std::min(maxData, data.size() - off);
            if (!Send(cmdData, Bytes(data.begin() + off, data.begin() + off + n))) return false;
        }
        return true;
    }

    // Whole, checked packets; a damaged header or data moves on to the next magic.
    bool SessionServer::TakePacket(Packet& out)
    {
        for (;;)
        {
            auto it = std::search(m_buf.begin(), m_buf.end(), c_magic, c_magic + 4);
            if (it == m_buf.end())
            {
                if (m_buf.size() > 3) m_buf.erase(m_buf.begin(), m_buf.end() - 3);
                return false;
            }
            m_buf.erase(m_buf.begin(), it);
            if (m_buf.size() < c_header) return false;
            const std::uint8_t* h = m_buf.data();
            const std::uint64_t n = GetBE(h + 20, 4);
            if (Crc32(h, 28) != GetBE(h + 28, 4) || n > c_maxData)
            {
                ++m_faults;
                m_buf.erase(m_buf.begin());
                continue;
            }
            if (m_buf.size() < c_header + n) return false;
            if (Crc32(h + c_header, n) != GetBE(h + 24, 4))
            {
                ++m_faults;
                m_buf.erase(m_buf.begin());
                continue;
            }
            out.src = GetBE(h + 4, 8);
            out.session = static_cast<std::uint32_t>(GetBE(h + 12, 4));
            out.num = static_cast<std::uint16_t>(GetBE(h + 16, 2));
            out.cmd = static_cast<std::uint16_t>(GetBE(h + 18, 2));
            out.data.assign(h + c_header, h + c_header + n);
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(c_header + n));
            return true;
        }
    }

    bool SessionServer::Handle(const Packet& p)
    {
        if (p.cmd == cmdConnect)
        {
            m_session = p.session;
            m_peerSrc = p.src;
            m_rxNum = static_cast<std::uint16_t>(p.num + 1);
            m_txNum = 0;
            m_connected = true;
            ++m_sessions;
            return Send(cmdConnected, {});
        }
        // Not of this session, or out of order: dropped.
        if (!m_connected || p.session != m_session || p.src != m_peerSrc || p.num != m_rxNum)
        {
            ++m_faults;
            return true;
        }
        ++m_rxNum;
        switch (p.cmd)
        {
        case cmdPing: return Send(cmdPong, {});
        case cmdData: m_received.insert(m_received.end(), p.data.begin(), p.data.end()); return true;
        case cmdDisc: m_connected = false; return Send(cmdDisconnected, {});
        default: return true;
        }
    }

    bool SessionServer::Send(std::uint16_t cmd, const Bytes& data)
    {
        Bytes b;
        b.reserve(c_header + data.size());
        PutBE(b, 0x45006FA9, 4);
        PutBE(b, m_ownSrc, 8);
        PutBE(b, m_session, 4);
        PutBE(b, m_txNum++, 2);
        PutBE(b, cmd, 2);
        PutBE(b, data.size(), 4);
        PutBE(b, Crc32(data.data(), data.size()), 4);
        PutBE(b, Crc32(b.data(), 28), 4);
        b.insert(b.end(), data.begin(), data.end());
        return m_sender(b);
    }
}
