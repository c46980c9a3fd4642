/*
 * Checks how StlPacket is turned into bytes and how StlPacketSerializer finds packets again in a
 * byte stream. Expected bytes come from HandMadePacket, which builds the header field by field
 * with CRCs from zlib, so the serializer is not measured by its own output. The parsing tests
 * mostly push chunks through Feed, which serializes what comes out so that a packet can be
 * compared as one byte vector. They go from split, damaged and oversized packets to a long random
 * stream, and the last test makes calls that must assert.
 */
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessTranspLayer/StlPacket.h"
#include "Support/EssDeath.h"

using SessTranspLayer::StlCmd;
using SessTranspLayer::StlPacket;
using SessTranspLayer::StlPacketSerializer;
using Bytes = std::vector<std::uint8_t>;

namespace
{
    const std::uint32_t c_max = 1600;

    std::uint32_t ZlibCrc(const Bytes& b, std::size_t from, std::size_t count)
    {
        return static_cast<std::uint32_t>(crc32(0L, b.data() + from, static_cast<uInt>(count)));
    }

    // Appends the low bytes of v, highest first: PutBE(b, 0xBEEF, 2) adds 0xBE and then 0xEF.
    void PutBE(Bytes& b, std::uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // A header written straight from the wire table, CRCs by zlib.
    Bytes HandMadePacket(std::uint64_t src, std::uint32_t session, std::uint16_t num, std::uint16_t cmd,
                         const Bytes& data, std::uint32_t declaredSize)
    {
        // The fields before the header CRC take 4 + 8 + 4 + 2 + 2 + 4 + 4 = 28 bytes, and that CRC
        // makes 32. declaredSize is separate from the data, so a header can announce a false size
        // and still carry a valid CRC.
        Bytes b;
        PutBE(b, 0x45006FA9, 4);
        PutBE(b, src, 8);
        PutBE(b, session, 4);
        PutBE(b, num, 2);
        PutBE(b, cmd, 2);
        PutBE(b, declaredSize, 4);
        PutBE(b, data.empty() ? 0 : ZlibCrc(data, 0, data.size()), 4);
        // The CRC is computed as an argument, before PutBE appends to the same vector, so it
        // covers exactly the 28 bytes written so far.
        PutBE(b, ZlibCrc(b, 0, 28), 4);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    Bytes HandMadePacket(std::uint64_t src, std::uint32_t session, std::uint16_t num, std::uint16_t cmd,
                         const Bytes& data)
    {
        return HandMadePacket(src, session, num, cmd, data, static_cast<std::uint32_t>(data.size()));
    }

    Bytes ToBytes(const Utils::ByteArray& a)
    {
        return a.IsEmpty() ? Bytes() : Bytes(a.Data(), a.Data() + a.Size());
    }

    Utils::ByteArray ToArray(const Bytes& b)
    {
        return b.empty() ? Utils::ByteArray(0u) : Utils::ByteArray(b.data(), static_cast<unsigned int>(b.size()));
    }

    Bytes Serialized(const StlPacket& p)
    {
        return ToBytes(StlPacketSerializer::Serialize(p));
    }

    Bytes Concat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    // Feeds one chunk the way a caller must: the packets it completes, all of them.
    std::vector<Bytes> Feed(StlPacketSerializer& s, const Bytes& chunk)
    {
        std::vector<Bytes> out;
        // ProcessData returns the first packet the chunk completes and TakePacket the following
        // ones, until it returns null. Stopping earlier would leave whole packets in the buffer.
        for (auto p = s.ProcessData(ToArray(chunk)); p; p = s.TakePacket())
        {
            EXPECT_EQ(p->m_dataSize, p->m_data.Size());
            out.push_back(Serialized(*p));
        }
        return out;
    }

    Bytes Packet(std::uint32_t session, std::uint16_t num, const std::string& text, StlCmd cmd = StlCmd::cmdData)
    {
        Bytes data(text.begin(), text.end());
        return Serialized(StlPacket(0x1122334455667788ull, session, num, cmd, ToArray(data)));
    }
}

TEST(StlPacketTest, SerializeMatchesHandMadeHeader)
{
    const Bytes data = {'h', 'e', 'l', 'l', 'o'};
    StlPacket p(0x0102030405060708ull, 0xA1B2C3D4, 0xBEEF, StlCmd::cmdData, ToArray(data));
    p.m_headerCrc = 0x12345678;  // ignored: the serializer computes its own
    const Bytes expected = HandMadePacket(0x0102030405060708ull, 0xA1B2C3D4, 0xBEEF, 6, data);
    EXPECT_EQ(expected, Serialized(p));
    // A fixed point of the standard CRC-32, so that zlib and our CRC cannot agree on a wrong one.
    EXPECT_EQ(0x3610A686u, p.m_dataCrc);
    // The offsets are magic 0, source 4, session 12, number 16, command 18, data size 20 and data
    // CRC 24. The header CRC follows at 28 and is compared above.
    EXPECT_EQ((Bytes{0x45, 0x00, 0x6F, 0xA9, 1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4, 0xBE, 0xEF, 0, 6,
                     0, 0, 0, 5, 0x36, 0x10, 0xA6, 0x86}),
              Bytes(expected.begin(), expected.begin() + 28));

    // No data: exactly 32 bytes, size 0, data CRC 0.
    StlPacket empty(7, 8, 9, StlCmd::cmdPing, Utils::ByteArray());
    const Bytes e = Serialized(empty);
    EXPECT_EQ(HandMadePacket(7, 8, 9, 4, {}), e);
    ASSERT_EQ(32u, e.size());
    EXPECT_EQ(0u, empty.m_dataCrc);

    // Data is shared with the caller, not copied.
    const Utils::ByteArray shared = ToArray(data);
    const StlPacket sharing(1, 1, 1, StlCmd::cmdData, shared);
    EXPECT_EQ(shared.Data(), sharing.m_data.Data());
}

TEST(StlPacketTest, CommandNamesAndTextForm)
{
    // m_cmd is a plain number, so codes without a name are possible: 8 and 65535 print the number
    // itself. The session id and packet number would come out negative if they were printed as
    // signed values of their width.
    struct Case
    {
        std::uint16_t code;
        const char* text;
    } cases[] = {
        {0, "Cmd:cmdConnect, SessionId:4000000000, num:65535, sz:3"},
        {1, "Cmd:cmdConnected, SessionId:4000000000, num:65535, sz:3"},
        {2, "Cmd:cmdDisc, SessionId:4000000000, num:65535, sz:3"},
        {3, "Cmd:cmdDisconnected, SessionId:4000000000, num:65535, sz:3"},
        {4, "Cmd:cmdPing, SessionId:4000000000, num:65535, sz:3"},
        {5, "Cmd:cmdPong, SessionId:4000000000, num:65535, sz:3"},
        {6, "Cmd:cmdData, SessionId:4000000000, num:65535, sz:3"},
        {7, "Cmd:nonInitialize, SessionId:4000000000, num:65535, sz:3"},
        {8, "Cmd:8(Can`t resolve), SessionId:4000000000, num:65535, sz:3"},
        {65535, "Cmd:65535(Can`t resolve), SessionId:4000000000, num:65535, sz:3"},
    };
    for (const Case& c : cases)
    {
        StlPacket p;
        p.m_cmd = c.code;
        p.m_sessionId = 4000000000u;
        p.m_packetNum = 65535;
        p.m_dataSize = 3;
        EXPECT_EQ(c.text, p.ToString());
    }
    EXPECT_EQ(StlCmd::nonInitialize, StlPacket().m_cmd);
    EXPECT_EQ(StlCmd::cmdPong, StlPacket(1, 2, 3, StlCmd::cmdPong, Utils::ByteArray()).m_cmd);
}

TEST(StlPacketTest, ParsedPacketKeepsEveryField)
{
    // An unnamed command code passes unchanged.
    const Bytes wire = HandMadePacket(0xFEDCBA9876543210ull, 0xDEADBEEF, 0x8001, 9, {1, 2, 3});
    StlPacketSerializer s(c_max);
    auto p = s.ProcessData(ToArray(wire));
    ASSERT_TRUE(p);
    EXPECT_EQ(StlPacket::c_magic, p->m_magic);
    EXPECT_EQ(0xFEDCBA9876543210ull, p->m_srcId);
    EXPECT_EQ(0xDEADBEEFu, p->m_sessionId);
    EXPECT_EQ(0x8001u, p->m_packetNum);
    EXPECT_EQ(9u, p->m_cmd);
    EXPECT_EQ(3u, p->m_dataSize);
    EXPECT_EQ((Bytes{1, 2, 3}), ToBytes(p->m_data));
    EXPECT_EQ(ZlibCrc(wire, 0, 28), p->m_headerCrc);
    EXPECT_EQ("Cmd:9(Can`t resolve), SessionId:3735928559, num:32769, sz:3", p->ToString());
    EXPECT_EQ(0u, s.BufferSize());
}

TEST(StlPacketTest, PacketArrivesWithItsLastByte)
{
    // One packet is a bare 32-byte header, the other has 32 + 14 = 46 bytes. Neither may come out
    // early or wait for a byte of the next packet.
    for (const Bytes& wire : {Packet(1, 0, ""), Packet(1, 0, "some user data")})
    {
        StlPacketSerializer s(c_max);
        for (std::size_t i = 0; i + 1 < wire.size(); ++i)
        {
            EXPECT_TRUE(Feed(s, {wire[i]}).empty()) << "byte " << i;
        }
        EXPECT_EQ(std::vector<Bytes>{wire}, Feed(s, {wire.back()}));
    }
}

TEST(StlPacketTest, OneChunkDeliversEveryPacketItCompletes)
{
    const Bytes a = Packet(5, 0, "first"), b = Packet(5, 1, ""), c = Packet(5, 2, "third");
    StlPacketSerializer s(c_max);
    // The chunk holds two whole packets of 37 and 32 bytes and the first 20 of the third, which is
    // less than its header.
    const Bytes chunk = Concat({a, b, Bytes(c.begin(), c.begin() + 20)});
    EXPECT_EQ((std::vector<Bytes>{a, b}), Feed(s, chunk));
    EXPECT_EQ(20u, s.BufferSize());
    EXPECT_EQ(std::vector<Bytes>{c}, Feed(s, Bytes(c.begin() + 20, c.end())));
}

TEST(StlPacketTest, GarbageAndMagicSplitAcrossChunks)
{
    StlPacketSerializer s(c_max);
    // Without a magic only the last 4 bytes stay.
    EXPECT_TRUE(Feed(s, Bytes(1000, 0x11)).empty());
    EXPECT_EQ(4u, s.BufferSize());

    // A magic whose first bytes end one chunk is found with the next.
    const Bytes p = Packet(9, 0, "after garbage");
    // The ten 0x45 bytes each look like the start of the magic 45 00 6F A9, and the search must
    // not lose the real start behind them.
    EXPECT_TRUE(Feed(s, Concat({Bytes(10, 0x45), Bytes(p.begin(), p.begin() + 2)})).empty());
    EXPECT_EQ(std::vector<Bytes>{p}, Feed(s, Bytes(p.begin() + 2, p.end())));

    // Garbage in front of a magic goes as soon as the header is found incomplete.
    EXPECT_TRUE(Feed(s, Concat({Bytes(50, 0x22), Bytes(p.begin(), p.begin() + 10)})).empty());
    EXPECT_EQ(10u, s.BufferSize());
    EXPECT_EQ(std::vector<Bytes>{p}, Feed(s, Bytes(p.begin() + 10, p.end())));
}

TEST(StlPacketTest, DamagedPacketIsPassedOverInTheSameChunk)
{
    const Bytes good1 = Packet(3, 0, "good one"), good2 = Packet(3, 1, "good two");
    const Bytes bad = Packet(3, 7, "damaged");
    struct Case
    {
        const char* what;
        std::size_t byte;
    } cases[] = {
        {"magic", 1}, {"source id", 6}, {"data size", 22}, {"data CRC", 26}, {"header CRC", 30}, {"data", 35},
    };
    // Each pass flips one bit. Offsets below 32 lie in the header, and 35 is the fourth data byte,
    // where the header CRC still holds and the data CRC does not. The parser may skip the damaged
    // packet, but not the good one right behind it.
    for (const Case& c : cases)
    {
        Bytes damaged = bad;
        damaged[c.byte] ^= 0x10;
        StlPacketSerializer s(c_max);
        EXPECT_EQ((std::vector<Bytes>{good1, good2}),
                  Feed(s, Concat({Bytes(7, 0x33), damaged, good1, Bytes(3, 0x44), good2})))
            << c.what;
        EXPECT_EQ(0u, s.BufferSize()) << c.what;
    }
}

TEST(StlPacketTest, DeclaredSizeAboveLimitIsBadHeader)
{
    const std::uint32_t limit = 100;
    const Bytes good = Packet(4, 1, "behind");
    // The limit includes the header: 68 data bytes make 100 and pass, 69 make 101 and are refused
    // although both CRCs are right.
    const Bytes atLimit = HandMadePacket(1, 4, 0, 6, Bytes(limit - 32, 0x5A));
    const Bytes overLimit = HandMadePacket(1, 4, 0, 6, Bytes(limit - 31, 0x5A));
    // A header with a valid CRC that announces nearly 4 GB: it must neither overflow nor wait.
    const Bytes huge = HandMadePacket(1, 4, 0, 6, {}, 0xFFFFFFF0u);

    // In 32 bits 0xFFFFFFF0 + 32 wraps to 16, which would seem to fit the limit, so the size check
    // must not rely on that sum.
    StlPacketSerializer s(limit);
    EXPECT_EQ((std::vector<Bytes>{atLimit, good}), Feed(s, Concat({atLimit, good})));
    EXPECT_EQ((std::vector<Bytes>{good}), Feed(s, Concat({overLimit, good})));
    EXPECT_EQ((std::vector<Bytes>{good}), Feed(s, Concat({huge, good})));
    EXPECT_EQ(0u, s.BufferSize());

    // Without a practical limit such a header waits; the stream stays stuck until cleared.
    const Bytes nearlyHuge = HandMadePacket(1, 4, 0, 6, {}, 0xFFFFFFFFu - 32);
    // The declared size plus 32 is exactly 0xFFFFFFFF, equal to this limit, so the header is
    // accepted and the good packet counts as its data: 32 + 38 = 70 bytes stay buffered.
    StlPacketSerializer unbounded(0xFFFFFFFFu);
    EXPECT_TRUE(Feed(unbounded, Concat({nearlyHuge, good})).empty());
    EXPECT_EQ(nearlyHuge.size() + good.size(), unbounded.BufferSize());
    unbounded.Clear();
    EXPECT_EQ(0u, unbounded.BufferSize());
    EXPECT_EQ(std::vector<Bytes>{good}, Feed(unbounded, good));
}

TEST(StlPacketTest, ClearDropsPartialPacket)
{
    const Bytes p = Packet(2, 0, "partial");
    StlPacketSerializer s(c_max);
    // 36 of 39 bytes, the header and four bytes of data. After Clear the last three bytes are mere
    // garbage, and the whole packet sent next must be found behind them.
    EXPECT_TRUE(Feed(s, Bytes(p.begin(), p.begin() + 36)).empty());
    s.Clear();
    EXPECT_EQ(0u, s.BufferSize());
    EXPECT_TRUE(Feed(s, Bytes(p.begin() + 36, p.end())).empty());
    EXPECT_EQ(std::vector<Bytes>{p}, Feed(s, p));
}

// A long stream of packets with garbage between them (random bytes, cut-off packets whose
// headers are valid) and damaged packets, cut at random points: what comes out is exactly the
// packets sent intact, in order.
TEST(StlPacketTest, RandomStreamDeliversExactlyTheIntactPackets)
{
    const std::uint32_t limit = 400;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
    {
        std::mt19937 rnd(seed);
        auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rnd() % n); };

        Bytes stream;
        std::vector<Bytes> intact;
        std::uint32_t damaged = 0;
        for (int i = 0; i < 300; ++i)
        {
            // At most 368 bytes, so the packet stays within the limit of 400; a longer one would
            // be refused though intact.
            Bytes data(below(limit - 32 + 1));
            for (auto& x : data) x = static_cast<std::uint8_t>(rnd());
            StlPacket p(rnd() | (std::uint64_t(rnd()) << 32), rnd(), static_cast<std::uint16_t>(i),
                        StlCmd(static_cast<StlCmd::EnumType>(below(7))), ToArray(data));
            Bytes wire = Serialized(p);

            switch (below(8))
            {
            case 0:  // random garbage in front
                for (std::uint32_t n = below(60) + 1; n > 0; --n) stream.push_back(static_cast<std::uint8_t>(rnd()));
                break;
            case 1:  // a cut-off packet in front: a valid header whose data never comes
            {
                const Bytes other = Packet(rnd(), 0, std::string(below(200) + 1, 'x'));
                // Takes from 1 byte to one less than the whole, so the packet is never complete.
                // If its header is whole, the parser waits for the announced data and takes
                // following packets for it; they must be found again once the CRC fails.
                stream.insert(stream.end(), other.begin(), other.begin() + 1 + below(other.size() - 1));
                break;
            }
            case 2:  // 1 to 3 flipped bits: CRC-32 catches every such error
            {
                for (std::uint32_t n = below(3) + 1; n > 0; --n) wire[below(wire.size())] ^= 1 << below(8);
                // Two flips can hit the same bit and cancel out, so the bytes are compared. The
                // same comparison decides below whether the packet is expected.
                if (wire != Serialized(p)) ++damaged;
                break;
            }
            default:
                break;
            }
            if (wire == Serialized(p)) intact.push_back(wire);
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
        // Completes whatever header still waits at the end.
        stream.insert(stream.end(), limit, 0);

        StlPacketSerializer s(limit);
        std::vector<Bytes> got;
        for (std::size_t pos = 0; pos < stream.size();)
        {
            const std::size_t n = std::min<std::size_t>(1 + below(700), stream.size() - pos);
            for (Bytes& p : Feed(s, Bytes(stream.begin() + pos, stream.begin() + pos + n))) got.push_back(std::move(p));
            pos += n;
            // The buffer must stay bounded however long the stream is: an unfinished packet is
            // shorter than the limit, and a chunk adds at most 700 bytes.
            EXPECT_LT(s.BufferSize(), limit + 700) << "seed " << seed;
        }
        EXPECT_GT(damaged, 0u);
        ASSERT_EQ(intact.size(), got.size()) << "seed " << seed;
        EXPECT_TRUE(intact == got) << "seed " << seed;
        // The zeros at the end contain no magic, so no more than the last 4 bytes may remain.
        EXPECT_LE(s.BufferSize(), 4u);
    }
}

TEST(StlPacketDeathTest, Misuse)
{
    // m_dataSize can be set apart from m_data, here 2 against 3 bytes, and Serialize must refuse
    // that rather than write a false size.
    EXPECT_ESS_ASSERT(
        {
            StlPacket p(1, 2, 3, StlCmd::cmdData, ToArray({1, 2, 3}));
            p.m_dataSize = 2;
            StlPacketSerializer::Serialize(p);
        },
        "p.m_data.Size() == p.m_dataSize");
    // 31 is one byte less than the header alone, so no packet could fit such a limit.
    EXPECT_ESS_ASSERT(StlPacketSerializer(31), "maxPacketSize >= StlPacket::c_headerSize");
}
