/*
 * Parses MessagePack items straight from the input bytes, without copying bodies. ReadHeader
 * decodes the lead byte and any length or value after it; NextSlow uses it once for a scalar or
 * raw string, and repeatedly to step over a whole map or array. The read position moves only after
 * an item has proved complete, so a cut-off item leaves it where it was. GetRawBody builds on Next
 * and adds the checks for kind and length.
 */
#include "CvMeta/MsgPackReader.h"

#include <cstring>

#include "ESS/Assert.h"

namespace CvMeta
{
    void ThrowBadCast()
    {
        throw MsgpackBadCast();
    }

    void ThrowParseError()
    {
        throw msgpack::parse_error("parse error");
    }

    void ThrowNotEnoughBytes(const char* typeName)
    {
        ESS_THROW_MSG(ESS::Exception, ESS::MakeMessage(std::string("Not enough byte to deserialize ") + typeName));
    }

    namespace
    {
        // Big-endian: the bytes 01 02 give 0x0102, that is 258. At most 8 bytes fit the result.
        std::uint64_t Load(const std::uint8_t* p, unsigned n)
        {
            std::uint64_t v = 0;
            for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
            return v;
        }

        // The header of one item at p (avail > 0 bytes). For scalars and raw strings `size`
        // is the whole item's length; for containers it is the header's length and `count`
        // the number of items inside (maps: keys and values). False: the header is cut short.
        struct Header
        {
            MsgPackDeserializer::Item::Kind kind;
            std::uint64_t size;
            std::uint64_t count;
        };

        // With a null item only the header is filled in, which is enough to step over the contents
        // of a container.
        bool ReadHeader(const std::uint8_t* p, std::uint64_t avail, Header& h, MsgPackDeserializer::Item* item)
        {
            using Item = MsgPackDeserializer::Item;
            const std::uint8_t b = p[0];
            h.count = 0;
            auto need = [&](std::uint64_t n) { return avail >= n; };
            // True here means only that the header is whole. The body may still be cut short, so
            // the caller has to compare h.size with the bytes available: 0xa3 with 2 bytes left
            // gives size 4 and leaves the item's raw pointer unset.
            auto setRaw = [&](unsigned headerLen, std::uint64_t len) {
                h.kind = Item::kRaw;
                h.size = headerLen + len;
                if (item && avail >= h.size)
                {
                    item->raw = reinterpret_cast<const char*>(p + headerLen);
                    item->rawLen = static_cast<std::uint32_t>(len);
                }
                return true;
            };
            auto setPos = [&](std::uint64_t v, unsigned size) {
                h.kind = Item::kPositive;
                h.size = size;
                if (item) item->u = v;
                return true;
            };
            // A value that is not negative is reported as kPositive although its encoding is
            // signed, so Convert can also store it in an unsigned type: d0 05 reads the same as
            // 05.
            auto setSigned = [&](std::int64_t v, unsigned size) {
                h.size = size;
                if (v >= 0)
                {
                    h.kind = Item::kPositive;
                    if (item) item->u = static_cast<std::uint64_t>(v);
                }
                else
                {
                    h.kind = Item::kNegative;
                    if (item) item->i = v;
                }
                return true;
            };
            auto setContainer = [&](Item::Kind k, unsigned headerLen, std::uint64_t n) {
                h.kind = k;
                h.size = headerLen;
                // A map of n pairs holds 2n values. The sum is done in 64 bits, so even the
                // largest 32-bit count does not wrap.
                h.count = (k == Item::kMap) ? 2 * n : n;
                return true;
            };

            // The range tests depend on their order: once this one has failed, b <= 0x8f can only
            // mean 0x80 to 0x8f, and so on up to 0xbf.
            if (b <= 0x7f) return setPos(b, 1);
            // The byte is its own value in two's complement: 0xff is -1 and 0xe0 is -32.
            if (b >= 0xe0) return setSigned(static_cast<std::int8_t>(b), 1);
            if (b <= 0x8f) return setContainer(Item::kMap, 1, b & 0x0f);
            if (b <= 0x9f) return setContainer(Item::kArray, 1, b & 0x0f);
            if (b <= 0xbf) return setRaw(1, b & 0x1f);
            switch (b)
            {
            case 0xc0:
                h.kind = Item::kNil;
                h.size = 1;
                return true;
            case 0xc2:
            case 0xc3:
                // Which of the two values it was is not kept, because Convert accepts no boolean
                // item for any target type.
                h.kind = Item::kBool;
                h.size = 1;
                return true;
            case 0xca:
                if (!need(5)) return false;
                h.kind = Item::kFloat;
                h.size = 5;
                if (item)
                {
                    const auto bits = static_cast<std::uint32_t>(Load(p + 1, 4));
                    float f;
                    std::memcpy(&f, &bits, sizeof(f));
                    // Widening to double is exact, so Convert's cast back to float restores the
                    // same number.
                    item->d = f;
                }
                return true;
            case 0xcb:
                if (!need(9)) return false;
                h.kind = Item::kFloat;
                h.size = 9;
                if (item)
                {
                    const std::uint64_t bits = Load(p + 1, 8);
                    std::memcpy(&item->d, &bits, sizeof(item->d));
                }
                return true;
            case 0xcc:
                if (!need(2)) return false;
                return setPos(p[1], 2);
            case 0xcd:
                if (!need(3)) return false;
                return setPos(Load(p + 1, 2), 3);
            case 0xce:
                if (!need(5)) return false;
                return setPos(Load(p + 1, 4), 5);
            case 0xcf:
                if (!need(9)) return false;
                return setPos(Load(p + 1, 8), 9);
            case 0xd0:
                if (!need(2)) return false;
                return setSigned(static_cast<std::int8_t>(p[1]), 2);
            case 0xd1:
                if (!need(3)) return false;
                // The cast to the encoded width brings in the sign: ff fe loads as 0xfffe and
                // becomes -2. Without it the value would count as 65534.
                return setSigned(static_cast<std::int16_t>(Load(p + 1, 2)), 3);
            case 0xd2:
                if (!need(5)) return false;
                return setSigned(static_cast<std::int32_t>(Load(p + 1, 4)), 5);
            case 0xd3:
                if (!need(9)) return false;
                return setSigned(static_cast<std::int64_t>(Load(p + 1, 8)), 9);
            case 0xda:
                if (!need(3)) return false;
                return setRaw(3, Load(p + 1, 2));
            case 0xdb:
                if (!need(5)) return false;
                return setRaw(5, Load(p + 1, 4));
            case 0xdc:
                if (!need(3)) return false;
                return setContainer(Item::kArray, 3, Load(p + 1, 2));
            case 0xdd:
                if (!need(5)) return false;
                return setContainer(Item::kArray, 5, Load(p + 1, 4));
            case 0xde:
                if (!need(3)) return false;
                return setContainer(Item::kMap, 3, Load(p + 1, 2));
            case 0xdf:
                if (!need(5)) return false;
                return setContainer(Item::kMap, 5, Load(p + 1, 4));
            default:
                // 0xc1, 0xc4-0xc9 (bin, ext), 0xd4-0xd9 (fixext, str8).
                ThrowParseError();
            }
        }
    }

    // Next calls this only with at least one byte left, which ReadHeader needs in order to read
    // the lead byte.
    bool MsgPackDeserializer::NextSlow(Item& item)
    {
        const std::uint8_t* const p = m_data + m_pos;
        const std::uint64_t avail = m_size - m_pos;

        Header h;
        if (!ReadHeader(p, avail, h, &item)) return false;
        item.kind = h.kind;
        if (h.kind != Item::kArray && h.kind != Item::kMap)
        {
            if (h.size > avail) return false;  // a raw string longer than the input
            // The cast loses nothing, as h.size was just checked against avail, which comes from
            // 32-bit sizes.
            m_pos += static_cast<std::uint32_t>(h.size);
            return true;
        }

        // A map or an array: walk it to the end. It is a whole item (which no field accepts)
        // only when complete and well-formed; nothing is allocated for its announced count.
        std::uint64_t stack[c_maxDepth];
        // Each stack entry counts the values its container still waits for, and top is the number
        // of open containers.
        unsigned top = 0;
        std::uint64_t pos = 0;
        // Each pass consumes at least one byte, so the loop is bounded by the input and not by
        // announced counts. For 92 01 90 the array pushes 2, the 01 lowers it to 1, and the empty
        // array lowers it to 0 and closes it, with pos at 3.
        for (;;)
        {
            if (pos >= avail) return false;
            // At pos 0 the header read before the loop is still in h and is used as it is.
            if (pos != 0 && !ReadHeader(p + pos, avail - pos, h, nullptr)) return false;
            const bool container = (h.kind == Item::kArray || h.kind == Item::kMap);
            if (container)
            {
                // The old parser checks its stack before every container, empty or not.
                if (top >= c_maxDepth) ThrowParseError();
                pos += h.size;
                // An empty container is already a complete value, so it falls through to the
                // closing step below like a scalar.
                if (h.count != 0)
                {
                    stack[top++] = h.count;
                    continue;
                }
            }
            else
            {
                // Compared by subtraction, which cannot wrap because pos is below avail here.
                if (h.size > avail - pos) return false;
                pos += h.size;
            }
            // One value completed: close every container that it completes.
            while (top > 0 && --stack[top - 1] == 0) --top;
            // With no container open, the outermost one has been completed and pos is its full
            // length.
            if (top == 0) break;
        }
        m_pos += static_cast<std::uint32_t>(pos);
        return true;
    }

    // The result points into the input and is not a copy, so it must not outlive those bytes. By
    // the time the kind and size checks throw, Next has already moved past the item.
    const char* MsgPackDeserializer::GetRawBody(std::uint32_t size)
    {
        Item it;
        if (!Next(it))
        {
            ESS_THROW_MSG(ESS::Exception, L"Not enough byte to deserialize raw bytes array");
        }
        if (it.kind != Item::kRaw) ThrowBadCast();
        // An exact match is required: a longer body is refused too, not cut to size.
        if (it.rawLen != size) ESS_THROW_MSG(ESS::Exception, L"Wrong size");
        return it.raw;
    }
}
