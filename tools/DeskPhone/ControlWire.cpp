/*
 * Turns records into control packets and received bytes back into records. On the way out, Fields
 * appends code and value pairs to a string and Request puts the header in front of it. On the way
 * in, chunks gather in ResponseStream's buffer, Take cuts one packet at a time from its front, and
 * ParseFields decodes the payload. Both directions depend on the same header offsets, so Request
 * and Take must change together.
 */
#include "ControlWire.h"

#include <zlib.h>

#include <msgpack.hpp>

namespace DeskPhone
{
    namespace
    {
        // 1 + 1 + 6 * 4 bytes: flags at 0 and 1, command at 2, contexts at 6 and 10, version at
        // 14, payload size at 18, CRC at 22.
        constexpr std::size_t c_header = 26;
        // Larger than any record the engine sends: a sign of a broken stream.
        constexpr std::uint32_t c_maxPayload = 16 * 1024 * 1024;

        // Highest byte first: 0x01020304 goes out as 01 02 03 04.
        void PutBe32(std::string& s, std::uint32_t v)
        {
            for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
        }

        std::uint32_t GetBe32(const std::uint8_t* p)
        {
            // Each shifted byte is widened to unsigned first: as a plain int, a top byte of 0x80
            // or more would be shifted into the sign bit.
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        }

        std::uint32_t Crc32(const void* p, std::size_t n)
        {
            return static_cast<std::uint32_t>(::crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
        }

        // The packer needs only a write method from its target. The reference makes packed bytes
        // land directly in the caller's string.
        struct StringBuffer
        {
            std::string& s;
            void write(const char* p, std::size_t n) { s.append(p, n); }
        };

        void Code(std::string& buf, std::uint8_t code)
        {
            StringBuffer b{buf};
            msgpack::packer<StringBuffer>(b).pack_uint8(code);
        }

        // The lead byte tells the length and each further byte carries six bits. For example
        // 0x20AC takes the three-byte branch and becomes E2 82 AC.
        void AppendUtf8(std::string& out, std::uint32_t c)
        {
            if (c < 0x80)
                out.push_back(static_cast<char>(c));
            else if (c < 0x800)
            {
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
            else if (c < 0x10000)
            {
                out.push_back(static_cast<char>(0xE0 | (c >> 12)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
            else
            {
                out.push_back(static_cast<char>(0xF0 | (c >> 18)));
                out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }

        // The fields of a payload in order; vectors give their count as a number and their
        // items as the fields that follow. False when the payload does not parse.
        bool ParseFields(const std::uint8_t* data, std::size_t size, std::vector<Field>& out)
        {
            const char* p = reinterpret_cast<const char*>(data);
            std::size_t off = 0;
            try
            {
                // Reads the item at off and moves off past it. A truncated item, or a value of the
                // wrong type in as<>, throws, and the catch below turns that into false.
                auto next = [&]() {
                    msgpack::object_handle h = msgpack::unpack(p, size, off);
                    return h;
                };
                while (off < size)
                {
                    Field f;
                    f.code = next().get().as<unsigned>();
                    if (f.code == 11)
                    {
                        const auto n = next().get().as<std::uint32_t>();
                        // Every unit takes at least one byte, so a count above the payload size
                        // cannot be true and is refused before the loop.
                        if (n > size) return false;
                        std::vector<std::uint16_t> units;
                        for (std::uint32_t i = 0; i < n; ++i) units.push_back(next().get().as<std::uint16_t>());
                        for (std::size_t i = 0; i < units.size(); ++i)
                        {
                            // Joins a UTF-16 surrogate pair into one code point, and ++i steps
                            // over the low half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                            // 0x1F600.
                            std::uint32_t c = units[i];
                            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                                units[i + 1] < 0xE000)
                                c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
                            AppendUtf8(f.text, c);
                        }
                    }
                    else if (f.code == 12)
                    {
                        // The size comes first. Size 0 has no raw item after it, as in Blob, so
                        // reading one would swallow the next field's code.
                        f.number = next().get().as<std::int64_t>();
                        if (f.number > 0)
                        {
                            const msgpack::object_handle h = next();
                            f.text = h.get().as<std::string>();
                        }
                    }
                    else
                    {
                        // For the other codes the item's own type decides which member is filled;
                        // a type not listed leaves both at their defaults. The handle stays in a
                        // named variable because it owns the memory that o refers to.
                        const msgpack::object_handle h = next();
                        const msgpack::object& o = h.get();
                        if (o.type == msgpack::type::STR || o.type == msgpack::type::BIN)
                            f.text = o.as<std::string>();
                        else if (o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER)
                            f.number = o.as<std::int64_t>();
                        else if (o.type == msgpack::type::BOOLEAN)
                            f.number = o.as<bool>() ? 1 : 0;
                    }
                    out.push_back(std::move(f));
                }
            }
            catch (const std::exception&)
            {
                return false;
            }
            return true;
        }
    }

    Fields& Fields::Bool(bool v)
    {
        // The value travels as the number 0 or 1, not as a msgpack boolean; ParseFields turns
        // either form into number.
        Code(m_buf, 0);
        StringBuffer b{m_buf};
        msgpack::packer<StringBuffer>(b).pack_uint8(v ? 1 : 0);
        return *this;
    }

    // Narrow texts travel as raw items with the old headers.
    Fields& Fields::Text(const std::string& v)
    {
        Code(m_buf, 10);
        StringBuffer b{m_buf};
        msgpack::packer<StringBuffer> pk(b);
        // The old format has no header with a one-byte length: a text of 40 bytes starts with DA
        // 00 28, not with D9 28.
        pk.pack_v4raw(static_cast<std::uint32_t>(v.size()));
        if (!v.empty()) pk.pack_v4raw_body(v.data(), static_cast<std::uint32_t>(v.size()));
        return *this;
    }

    // Size first; the bytes follow as a raw item unless there are none.
    Fields& Fields::Blob(const Bytes& v)
    {
        // Three bytes of data go out as 0C 03 A3 and the bytes; an empty blob is just 0C 00.
        Code(m_buf, 12);
        StringBuffer b{m_buf};
        msgpack::packer<StringBuffer> pk(b);
        pk.pack_uint32(static_cast<std::uint32_t>(v.size()));
        if (!v.empty())
        {
            pk.pack_v4raw(static_cast<std::uint32_t>(v.size()));
            pk.pack_v4raw_body(reinterpret_cast<const char*>(v.data()), static_cast<std::uint32_t>(v.size()));
        }
        return *this;
    }

    Bytes Request(std::int32_t cmd, const Fields& fields)
    {
        std::string h;
        h.push_back(1);   // request
        h.push_back(0);   // not silent
        PutBe32(h, static_cast<std::uint32_t>(cmd));
        PutBe32(h, 0);    // context to dispatch
        PutBe32(h, 0);    // context to reply
        PutBe32(h, 1);    // version
        // Taken while h holds exactly the first 18 bytes, so it covers neither the payload size
        // nor the payload. Adding a header field above this line changes what Take has to check.
        const std::uint32_t crc = Crc32(h.data(), h.size());
        PutBe32(h, static_cast<std::uint32_t>(fields.Payload().size()));
        PutBe32(h, crc);
        Bytes out(h.begin(), h.end());
        out.insert(out.end(), fields.Payload().begin(), fields.Payload().end());
        return out;
    }

    // Gives one packet per call, so callers repeat it until it returns false. False leaves the
    // buffer as it was, and a later Put can complete the packet.
    bool ResponseStream::Take(Response& out)
    {
        if (m_buf.size() < c_header) return false;
        const std::uint32_t size = GetBe32(&m_buf[18]);
        if (size > c_maxPayload)
        {
            // Nothing after a broken header can be trusted: drop what is buffered.
            out = Response();
            // The caller still gets true, with crcOk and parsed both false to mark the packet as
            // bad.
            m_buf.clear();
            return true;
        }
        // With a payload size of 10, for example, nothing is taken until 36 bytes are there.
        if (m_buf.size() < c_header + size) return false;
        out = Response();
        out.request = m_buf[0] != 0;
        out.cmd = static_cast<std::int32_t>(GetBe32(&m_buf[2]));
        // A mismatch only clears the flag; the packet is still parsed and removed, and the caller
        // decides what to do with it.
        out.crcOk = Crc32(m_buf.data(), 18) == GetBe32(&m_buf[22]);
        out.parsed = ParseFields(m_buf.data() + c_header, size, out.fields);
        // Removes the full announced length even when parsing failed, so the next header starts at
        // index 0.
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(c_header + size));
        return true;
    }
}
