#include "SessTranspLayer/StlPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>
#include <fmt/format.h>

#include "ESS/Assert.h"

namespace SessTranspLayer
{
    namespace
    {
        const std::uint8_t c_magicBytes[4] = {0x45, 0x00, 0x6F, 0xA9};
        // The header CRC covers everything in front of it.
        const std::uint32_t c_headerCrcSpan = 28;

        void Put16(std::uint8_t* p, std::uint16_t v)
        {
            p[0] = static_cast<std::uint8_t>(v >> 8);
            p[1] = static_cast<std::uint8_t>(v);
        }

        void Put32(std::uint8_t* p, std::uint32_t v)
        {
            Put16(p, static_cast<std::uint16_t>(v >> 16));
            Put16(p + 2, static_cast<std::uint16_t>(v));
        }

        void Put64(std::uint8_t* p, std::uint64_t v)
        {
            Put32(p, static_cast<std::uint32_t>(v >> 32));
            Put32(p + 4, static_cast<std::uint32_t>(v));
        }

        std::uint16_t Get16(const std::uint8_t* p)
        {
            return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        }

        std::uint32_t Get32(const std::uint8_t* p)
        {
            return (static_cast<std::uint32_t>(Get16(p)) << 16) | Get16(p + 2);
        }

        std::uint64_t Get64(const std::uint8_t* p)
        {
            return (static_cast<std::uint64_t>(Get32(p)) << 32) | Get32(p + 4);
        }

        // Position of the first whole magic at or after `from`, or `size` when there is none.
        std::uint32_t FindMagic(const std::uint8_t* buf, std::uint32_t from, std::uint32_t size)
        {
            std::uint32_t pos = from;
            while (size - pos >= sizeof(c_magicBytes))
            {
                const void* hit = std::memchr(buf + pos, c_magicBytes[0], size - pos - (sizeof(c_magicBytes) - 1));
                if (hit == nullptr) break;
                pos = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - buf);
                if (std::memcmp(buf + pos, c_magicBytes, sizeof(c_magicBytes)) == 0) return pos;
                ++pos;
            }
            return size;
        }
    }

    std::uint32_t StlCrc32(const void* p, std::uint32_t size)
    {
        // zlib's CRC-32 is the standard reflected one (0 for no bytes) and several times faster
        // than a byte-at-a-time table; every data byte passes through it twice per packet.
        if (size == 0) return 0;
        return static_cast<std::uint32_t>(::crc32(0L, static_cast<const Bytef*>(p), size));
    }

    // ---- StlPacket

    StlPacket::StlPacket(std::uint64_t srcId, std::uint32_t sessionId, std::uint16_t packetNum, StlCmd cmd,
                         const Utils::ByteArray& data)
        : m_srcId(srcId),
          m_sessionId(sessionId),
          m_packetNum(packetNum),
          m_cmd(static_cast<std::uint16_t>(cmd.CastToInt())),
          m_dataSize(data.Size()),
          m_dataCrc(data.Size() > 0 ? StlCrc32(data.Data(), data.Size()) : 0),
          m_data(data)
    {
    }

    std::string StlPacket::CmdText() const
    {
        StlCmd cmd;
        if (cmd.FromInt(CvMeta::EnumValue(m_cmd), false)) return cmd.ToString();
        return fmt::format("{}(Can`t resolve)", m_cmd);
    }

    std::string StlPacket::ToString() const
    {
        return fmt::format("Cmd:{}, SessionId:{}, num:{}, sz:{}", CmdText(), m_sessionId, m_packetNum, m_dataSize);
    }

    // ---- StlPacketSerializer

    StlPacketSerializer::StlPacketSerializer(std::uint32_t maxPacketSize) : m_maxPacketSize(maxPacketSize)
    {
        ESS_ASSERT(maxPacketSize >= StlPacket::c_headerSize);
    }

    Utils::ByteArray StlPacketSerializer::Serialize(const StlPacket& p)
    {
        ESS_ASSERT(p.m_data.Size() == p.m_dataSize);
        ESS_ASSERT(p.m_dataSize <= std::numeric_limits<std::uint32_t>::max() - StlPacket::c_headerSize);

        std::uint8_t h[StlPacket::c_headerSize];
        Put32(h, p.m_magic);
        Put64(h + 4, p.m_srcId);
        Put32(h + 12, p.m_sessionId);
        Put16(h + 16, p.m_packetNum);
        Put16(h + 18, p.m_cmd);
        Put32(h + 20, p.m_dataSize);
        Put32(h + 24, p.m_dataCrc);
        // Computed here: the record's header CRC field plays no part in sending.
        Put32(h + 28, StlCrc32(h, c_headerCrcSpan));

        Utils::ByteArray out(StlPacket::c_headerSize + p.m_dataSize);
        out.Append(h, sizeof(h), false);
        if (p.m_dataSize > 0) out.Append(p.m_data.Data(), p.m_dataSize, false);
        return out;
    }

    std::uint32_t StlPacketSerializer::BufferSize() const
    {
        return m_buff.Size() - m_begin;
    }

    void StlPacketSerializer::Clear()
    {
        if (!m_buff.IsNull()) m_buff.Resize(0);
        m_begin = 0;
    }

    void StlPacketSerializer::AppendChunk(const Utils::ByteArray& chunk)
    {
        if (chunk.IsEmpty()) return;

        const std::uint32_t live = BufferSize();
        const std::uint64_t needed = static_cast<std::uint64_t>(live) + chunk.Size();
        ESS_ASSERT(needed <= std::numeric_limits<std::uint32_t>::max());

        if (m_buff.Capacity() < needed)
        {
            // Doubling keeps a packet that arrives in many small chunks from being copied
            // once per chunk.
            const std::uint64_t doubled = static_cast<std::uint64_t>(m_buff.Capacity()) * 2;
            const std::uint64_t capacity =
                std::min<std::uint64_t>(std::max(needed, doubled), std::numeric_limits<std::uint32_t>::max());
            Utils::ByteArray bigger(static_cast<unsigned int>(capacity));
            if (live > 0)
            {
                const Utils::ByteArray& old = m_buff;
                bigger.Append(old.Data() + m_begin, live, false);
            }
            m_buff = bigger;
        }
        else if (m_begin > 0)
        {
            std::uint8_t* p = m_buff.Data();
            std::memmove(p, p + m_begin, live);
            m_buff.Resize(live);
        }
        m_begin = 0;
        m_buff.Append(chunk.Data(), chunk.Size(), false);
    }

    std::unique_ptr<StlPacket> StlPacketSerializer::ProcessData(const Utils::ByteArray& chunk)
    {
        AppendChunk(chunk);
        return TakePacket();
    }

    std::unique_ptr<StlPacket> StlPacketSerializer::TakePacket()
    {
        if (m_buff.IsNull()) return nullptr;
        const Utils::ByteArray& buff = m_buff;
        const std::uint32_t size = buff.Size();
        const std::uint8_t* buf = buff.Data();

        while (true)
        {
            const std::uint32_t pos = FindMagic(buf, m_begin, size);
            if (pos == size)
            {
                // The last bytes may be the start of a magic split across chunks.
                if (size - m_begin > sizeof(c_magicBytes)) m_begin = size - sizeof(c_magicBytes);
                return nullptr;
            }

            // Garbage in front of a magic goes as soon as the magic is found.
            if (size - pos < StlPacket::c_headerSize)
            {
                m_begin = pos;
                return nullptr;
            }

            const std::uint8_t* h = buf + pos;
            const std::uint32_t dataSize = Get32(h + 20);
            const std::uint64_t packetSize = static_cast<std::uint64_t>(StlPacket::c_headerSize) + dataSize;

            // A damaged header (or one announcing more than the peer may send) costs one byte
            // from the front. Dropping bytes in front of the magic one at a time brings this
            // same magic to the front again, so every drop up to and including its first byte
            // is taken at once; then the search goes on behind it.
            if (StlCrc32(h, c_headerCrcSpan) != Get32(h + 28) || packetSize > m_maxPacketSize)
            {
                m_begin = pos + 1;
                continue;
            }

            if (pos + packetSize > size)
            {
                m_begin = pos;
                return nullptr;
            }

            const std::uint8_t* data = h + StlPacket::c_headerSize;
            if (StlCrc32(data, dataSize) != Get32(h + 24))
            {
                m_begin = pos + 1;
                continue;
            }

            auto p = std::make_unique<StlPacket>();
            p->m_magic = Get32(h);
            p->m_srcId = Get64(h + 4);
            p->m_sessionId = Get32(h + 12);
            p->m_packetNum = Get16(h + 16);
            p->m_cmd = Get16(h + 18);
            p->m_dataSize = dataSize;
            p->m_dataCrc = Get32(h + 24);
            p->m_headerCrc = Get32(h + 28);
            if (dataSize > 0) p->m_data = Utils::ByteArray(data, dataSize);

            m_begin = static_cast<std::uint32_t>(pos + packetSize);
            if (m_begin == size)
            {
                m_buff.Resize(0);
                m_begin = 0;
            }
            return p;
        }
    }
}
