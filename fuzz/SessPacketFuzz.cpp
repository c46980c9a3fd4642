// The session packet parser on arbitrary bytes from the link.
//
// Input: byte 0 picks the packet limit, bytes 1-2 seed the chunk cuts, the rest is the stream.
// Two runs per input:
// - the raw stream, cut into chunks: every packet that comes out must carry intact CRCs and
//   respect the limit, and the buffer must stay bounded;
// - packets built from the stream's bytes, serialized and cut the same way: exactly those
//   packets must come out, in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SessTranspLayer/StlPacket.h"

using SessTranspLayer::StlCmd;
using SessTranspLayer::StlPacket;
using SessTranspLayer::StlPacketSerializer;

namespace
{
    void Check(bool ok)
    {
        if (!ok) std::abort();
    }

    // Cuts of 1 to 255 bytes from a small generator seeded by the input.
    class Cutter
    {
    public:
        explicit Cutter(std::uint32_t seed) : m_state(seed | 1) {}
        std::size_t Next()
        {
            m_state = m_state * 1103515245u + 12345u;
            return 1 + ((m_state >> 16) & 0xFF) % 255;
        }

    private:
        std::uint32_t m_state;
    };

    std::vector<std::vector<std::uint8_t>> Run(StlPacketSerializer& s, const std::uint8_t* data, std::size_t size,
                                               std::uint32_t seed)
    {
        std::vector<std::vector<std::uint8_t>> out;
        Cutter cut(seed);
        for (std::size_t pos = 0; pos < size;)
        {
            const std::size_t n = std::min(cut.Next(), size - pos);
            const Utils::ByteArray chunk(data + pos, static_cast<unsigned int>(n));
            pos += n;
            for (auto p = s.ProcessData(chunk); p; p = s.TakePacket())
            {
                Check(p->m_magic == StlPacket::c_magic);
                Check(p->m_dataSize == p->m_data.Size());
                Check(StlPacket::c_headerSize + std::uint64_t(p->m_dataSize) <= s.MaxPacketSize());
                Check(p->m_dataCrc == (p->m_dataSize > 0 ? SessTranspLayer::StlCrc32(p->m_data.Data(), p->m_dataSize) : 0));
                const Utils::ByteArray wire = StlPacketSerializer::Serialize(*p);
                Check(SessTranspLayer::StlCrc32(wire.Data(), 28) == p->m_headerCrc);
                out.emplace_back(wire.Data(), wire.Data() + wire.Size());
                (void)p->ToString();
            }
            // After a call at most a waiting packet, a header in the making or a possible
            // split magic stays.
            Check(s.BufferSize() < std::max<std::uint32_t>(s.MaxPacketSize(), StlPacket::c_headerSize));
        }
        return out;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    const std::uint32_t limit = StlPacket::c_headerSize + data[0] * 8u;
    const std::uint32_t seed = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;

    {
        StlPacketSerializer s(limit);
        Run(s, data, size, seed);
    }

    // Well-formed packets cut from the same bytes: each takes a length byte and that many
    // data bytes (within the limit).
    std::vector<std::uint8_t> stream;
    std::vector<std::vector<std::uint8_t>> sent;
    std::uint16_t num = 0;
    for (std::size_t pos = 0; pos < size;)
    {
        const std::size_t n = std::min<std::size_t>({data[pos], size - pos - 1, limit - StlPacket::c_headerSize});
        ++pos;
        const Utils::ByteArray payload = n > 0 ? Utils::ByteArray(data + pos, static_cast<unsigned int>(n)) : Utils::ByteArray();
        pos += n;
        const StlPacket p(0x0123456789ABCDEFull + num, seed, num, StlCmd(static_cast<StlCmd::EnumType>(num % 7)), payload);
        ++num;
        const Utils::ByteArray wire = StlPacketSerializer::Serialize(p);
        sent.emplace_back(wire.Data(), wire.Data() + wire.Size());
        stream.insert(stream.end(), wire.Data(), wire.Data() + wire.Size());
    }
    StlPacketSerializer s(limit);
    Check(Run(s, stream.data(), stream.size(), seed ^ 0x5A5A) == sent);
    Check(s.BufferSize() == 0);
    return 0;
}
