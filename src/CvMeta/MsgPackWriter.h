#pragma once

// The writing side of the record codec: MsgPackSerializer is the msgpack-c
// packer's output stream over a Utils::ByteArray, CvSerializer writes one field value with
// its code in front.
//
// Only the item kinds that predate str8/bin/ext are written: integers in their smallest form
// (positive values of signed types in the unsigned forms), float 32/64, and raw byte
// strings with the old headers (fix raw, 0xda, 0xdb).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <msgpack.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "CvMeta/CvMetaInfo.h"
#include "Utils/ByteArray.h"

namespace CvMeta
{
    class MsgPackSerializer
    {
    public:
        explicit MsgPackSerializer(Utils::ByteArray& out) : m_out(out), m_packer(*this) {}
        MsgPackSerializer(const MsgPackSerializer&) = delete;
        MsgPackSerializer& operator=(const MsgPackSerializer&) = delete;

        // The packer's output: the bytes go to the end of the output array. Small items are
        // gathered on the stack and appended together, since every growing append moves the
        // array to a block of exactly the new size; large bodies go out in one append.
        void write(const char* p, std::size_t n)
        {
            if (n > sizeof(m_buf) - m_used)
            {
                Flush();
                if (n >= sizeof(m_buf) / 2)
                {
                    AppendToOut(p, n);
                    return;
                }
            }
            std::memcpy(m_buf + m_used, p, n);
            m_used += n;
        }

        // Moves the gathered bytes to the output array.
        void Flush()
        {
            if (m_used == 0) return;
            AppendToOut(m_buf, m_used);
            m_used = 0;
        }

        msgpack::packer<MsgPackSerializer>& Packer() { return m_packer; }

    private:
        void AppendToOut(const char* p, std::size_t n);

        Utils::ByteArray& m_out;
        msgpack::packer<MsgPackSerializer> m_packer;
        std::size_t m_used = 0;
        char m_buf[4096];
    };

    template <class Stream>
    class CvSerializer
    {
    public:
        static constexpr bool c_isReader = false;

        explicit CvSerializer(Stream& s) : m_s(s), m_pk(s.Packer()) {}

        // Code, then value.
        template <class T>
        void Field(const T* p)
        {
            WriteCode(FieldTypeOf<T>::value);
            WriteValue(*p);
        }

        void VectorBegin(std::uint32_t count)
        {
            WriteCode(FieldType::tVector);
            m_pk.pack_uint32(count);
        }

    private:
        void WriteCode(FieldType::Type code) { m_pk.pack_uint8(static_cast<std::uint8_t>(code)); }

        void WriteValue(bool v) { m_pk.pack_uint8(v ? 1 : 0); }
        void WriteValue(std::uint8_t v) { m_pk.pack_uint8(v); }
        void WriteValue(std::int16_t v) { m_pk.pack_int16(v); }
        void WriteValue(std::int32_t v) { m_pk.pack_int32(v); }
        void WriteValue(std::int64_t v) { m_pk.pack_int64(v); }
        void WriteValue(std::uint16_t v) { m_pk.pack_uint16(v); }
        void WriteValue(std::uint32_t v) { m_pk.pack_uint32(v); }
        void WriteValue(std::uint64_t v) { m_pk.pack_uint64(v); }
        // Not the packer's pack_float/pack_double: they write integral values as integers.
        void WriteValue(float v)
        {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof(bits));
            const char buf[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24),
                                 static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                                 static_cast<char>(bits)};
            m_s.write(buf, sizeof(buf));
        }
        void WriteValue(double v)
        {
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof(bits));
            char buf[9];
            buf[0] = static_cast<char>(0xcb);
            for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
            m_s.write(buf, sizeof(buf));
        }
        void WriteValue(const std::string& v)
        {
            ESS_ASSERT(v.size() <= 0xffffffffu);
            const auto n = static_cast<std::uint32_t>(v.size());
            m_pk.pack_v4raw(n);
            if (n != 0) m_pk.pack_v4raw_body(v.data(), n);
        }
        void WriteValue(const std::wstring& v)
        {
            // UTF-16 code units: characters above U+FFFF as surrogate pairs; values that are
            // no Unicode code point as U+FFFD.
            std::uint64_t units = 0;
            for (wchar_t c : v) units += (Code(c) > 0xffff) ? 2 : 1;
            ESS_ASSERT(units <= 0xffffffffu);
            m_pk.pack_uint32(static_cast<std::uint32_t>(units));
            for (wchar_t c : v)
            {
                const std::uint32_t cp = Code(c);
                if (cp <= 0xffff)
                {
                    m_pk.pack_uint16(static_cast<std::uint16_t>(cp));
                }
                else
                {
                    const std::uint32_t x = cp - 0x10000;
                    m_pk.pack_uint16(static_cast<std::uint16_t>(0xd800 + (x >> 10)));
                    m_pk.pack_uint16(static_cast<std::uint16_t>(0xdc00 + (x & 0x3ff)));
                }
            }
        }
        void WriteValue(const Utils::ByteArray& v)
        {
            const std::uint32_t n = v.Size();
            m_pk.pack_uint32(n);
            if (n == 0) return;
            m_pk.pack_v4raw(n);
            m_pk.pack_v4raw_body(reinterpret_cast<const char*>(v.Data()), n);
        }
        void WriteValue(const EnumValue& v) { m_pk.pack_int32(v.m_value); }
        void WriteValue(const SmartEnum& v) { m_pk.pack_int32(v.CastToInt()); }

        static std::uint32_t Code(wchar_t c)
        {
            const auto cp = static_cast<std::uint32_t>(c);
            return cp > 0x10ffff ? 0xfffd : cp;
        }

        Stream& m_s;
        msgpack::packer<Stream>& m_pk;
    };
}
