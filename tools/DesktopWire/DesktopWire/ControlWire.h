#pragma once

// The control connection's packets: a 26-byte big-endian header (request flag, silent flag,
// command, two contexts, version, payload size, CRC-32 of the first 18 bytes) and a payload of
// the record's fields in order, each as its type code and value in msgpack.

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "DesktopWire/WireBasics.h"

namespace DesktopWire
{
    constexpr std::size_t c_controlHeader = 26;
    // The header bytes the CRC-32 covers.
    constexpr std::size_t c_controlCrcSpan = 18;

    // Request ids: a record's place in the engine's request list.
    enum RequestCmd : std::int32_t
    {
        reqStreamStart = 0,
        reqStreamStop = 1,
        reqDtmf = 3,
        reqDtmfPlayer = 4,
        reqTestAudioDev = 12,
        reqSpkMp3Binary = 13,
    };

    // Response and event ids from the engine.
    enum ResponseCmd : std::int32_t
    {
        rspError = 0,
        rspClientInfo = 1,
        rspClientEvent = 2,
        rspDeviceLists = 3,
    };

    // ---- The header

    struct HeaderFields
    {
        std::uint8_t req = 1;
        std::uint8_t silent = 0;
        std::int32_t cmd = 0;
        std::int32_t contextToDispatch = 0;
        std::int32_t contextToReply = 0;
        std::int32_t ver = 1;
    };

    // crcDelta spoils the checksum on purpose.
    inline std::string Header(const HeaderFields& h, std::uint32_t payloadSize, std::uint32_t crcDelta = 0)
    {
        std::string s;
        s.push_back(static_cast<char>(h.req));
        s.push_back(static_cast<char>(h.silent));
        PutBe32(s, static_cast<std::uint32_t>(h.cmd));
        PutBe32(s, static_cast<std::uint32_t>(h.contextToDispatch));
        PutBe32(s, static_cast<std::uint32_t>(h.contextToReply));
        PutBe32(s, static_cast<std::uint32_t>(h.ver));
        const std::uint32_t crc = Crc32(s) + crcDelta;
        PutBe32(s, payloadSize);
        PutBe32(s, crc);
        return s;
    }

    inline std::string Packet(const HeaderFields& h, const std::string& payload)
    {
        return Header(h, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // A request as the controller sends it.
    inline std::string Request(std::int32_t cmd, const std::string& payload)
    {
        HeaderFields h;
        h.cmd = cmd;
        return Packet(h, payload);
    }

    struct ParsedHeader
    {
        HeaderFields fields;
        std::uint32_t payloadSize = 0;
        bool crcOk = false;
    };

    // The c_controlHeader bytes at p.
    inline ParsedHeader ParseHeader(const std::uint8_t* p)
    {
        ParsedHeader h;
        h.fields.req = p[0];
        h.fields.silent = p[1];
        h.fields.cmd = static_cast<std::int32_t>(GetBe32(p + 2));
        h.fields.contextToDispatch = static_cast<std::int32_t>(GetBe32(p + 6));
        h.fields.contextToReply = static_cast<std::int32_t>(GetBe32(p + 10));
        h.fields.ver = static_cast<std::int32_t>(GetBe32(p + 14));
        h.payloadSize = GetBe32(p + 18);
        h.crcOk = Crc32(p, c_controlCrcSpan) == GetBe32(p + 22);
        return h;
    }

    inline ParsedHeader ParseHeader(const std::string& s)
    {
        return ParseHeader(reinterpret_cast<const std::uint8_t*>(s.data()));
    }

    // ---- Record payloads: per field the type code, then the value.

    class Fields
    {
    public:
        Fields() : m_pk(m_buf) {}
        Fields(const Fields&) = delete;
        Fields& operator=(const Fields&) = delete;

        Fields& Bool(bool v)
        {
            Code(0);
            m_pk.pack_uint8(v ? 1 : 0);
            return *this;
        }
        Fields& Int(std::int32_t v)
        {
            Code(3);
            m_pk.pack_int32(v);
            return *this;
        }
        // Always the 32-bit float item (0xca).
        Fields& Float(float v)
        {
            Code(8);
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof(bits));
            std::string s(1, static_cast<char>(0xca));
            PutBe32(s, bits);
            m_buf.write(s.data(), s.size());
            return *this;
        }
        // Narrow texts: a raw item with the old headers (fix raw, 0xda, 0xdb).
        Fields& Text(const std::string& v)
        {
            Code(10);
            m_pk.pack_v4raw(static_cast<std::uint32_t>(v.size()));
            if (!v.empty()) m_pk.pack_v4raw_body(v.data(), static_cast<std::uint32_t>(v.size()));
            return *this;
        }
        // UTF-16 code units, count first (basic plane only).
        Fields& Wide(const std::wstring& v)
        {
            Code(11);
            m_pk.pack_uint32(static_cast<std::uint32_t>(v.size()));
            for (wchar_t c : v) m_pk.pack_uint16(static_cast<std::uint16_t>(c));
            return *this;
        }
        // Size first; a raw item follows unless the array is empty.
        Fields& Blob(const char* data, std::size_t size)
        {
            Code(12);
            m_pk.pack_uint32(static_cast<std::uint32_t>(size));
            if (size != 0)
            {
                m_pk.pack_v4raw(static_cast<std::uint32_t>(size));
                m_pk.pack_v4raw_body(data, static_cast<std::uint32_t>(size));
            }
            return *this;
        }
        Fields& Blob(const std::string& v) { return Blob(v.data(), v.size()); }
        Fields& Blob(const Bytes& v) { return Blob(reinterpret_cast<const char*>(v.data()), v.size()); }
        Fields& SmartEnum(std::int32_t v)
        {
            Code(14);
            m_pk.pack_int32(v);
            return *this;
        }
        // The items follow, each as a field; nested records have no code of their own.
        Fields& Vector(std::uint32_t count)
        {
            Code(15);
            m_pk.pack_uint32(count);
            return *this;
        }

        std::string Payload() const { return std::string(m_buf.data(), m_buf.size()); }

    private:
        void Code(std::uint8_t code) { m_pk.pack_uint8(code); }

        msgpack::sbuffer m_buf;
        msgpack::packer<msgpack::sbuffer> m_pk;
    };

    // ---- Received records

    // One field of a received record: its type code and, for texts, the text (wide texts as
    // UTF-8); for numbers the value.
    struct Field
    {
        unsigned code = 0;
        std::string text;
        std::int64_t number = 0;
    };

    inline void AppendUtf8(std::string& out, std::uint32_t c)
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

    // The fields of a payload in order; vectors give their count as a number and their items
    // as the fields that follow. False when the payload does not parse.
    inline bool ParseFields(const std::uint8_t* data, std::size_t size, std::vector<Field>& out)
    {
        const char* p = reinterpret_cast<const char*>(data);
        std::size_t off = 0;
        try
        {
            auto next = [&]() { return msgpack::unpack(p, size, off); };
            while (off < size)
            {
                Field f;
                f.code = next().get().as<unsigned>();
                if (f.code == 11)
                {
                    const auto n = next().get().as<std::uint32_t>();
                    if (n > size) return false;
                    std::vector<std::uint16_t> units;
                    for (std::uint32_t i = 0; i < n; ++i) units.push_back(next().get().as<std::uint16_t>());
                    for (std::size_t i = 0; i < units.size(); ++i)
                    {
                        std::uint32_t c = units[i];
                        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                            units[i + 1] < 0xE000)
                            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
                        AppendUtf8(f.text, c);
                    }
                }
                else if (f.code == 12)
                {
                    f.number = next().get().as<std::int64_t>();
                    if (f.number > 0)
                    {
                        const msgpack::object_handle h = next();
                        f.text = h.get().as<std::string>();
                    }
                }
                else
                {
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

    struct Response
    {
        bool request = false;
        bool crcOk = false;
        std::int32_t cmd = -1;
        std::vector<Field> fields;   // empty when the payload did not parse
        bool parsed = false;
    };

    // Cuts whole packets out of the control stream.
    class ResponseStream
    {
    public:
        // Larger than any record the engine sends: a sign of a broken stream.
        static constexpr std::uint32_t c_maxPayload = 16 * 1024 * 1024;

        void Put(const Bytes& chunk) { m_buf.insert(m_buf.end(), chunk.begin(), chunk.end()); }

        bool Take(Response& out)
        {
            if (m_buf.size() < c_controlHeader) return false;
            const ParsedHeader h = ParseHeader(m_buf.data());
            if (h.payloadSize > c_maxPayload)
            {
                // Nothing after a broken header can be trusted: drop what is buffered.
                out = Response();
                m_buf.clear();
                return true;
            }
            if (m_buf.size() < c_controlHeader + h.payloadSize) return false;
            out = Response();
            out.request = h.fields.req != 0;
            out.cmd = h.fields.cmd;
            out.crcOk = h.crcOk;
            out.parsed = ParseFields(m_buf.data() + c_controlHeader, h.payloadSize, out.fields);
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(c_controlHeader + h.payloadSize));
            return true;
        }

    private:
        Bytes m_buf;
    };
}
