#pragma once

// The reading side of the record codec: a checking MessagePack reader of our own
// over the input bytes. It knows the item kinds of the old format (integers, float 32/64, raw
// byte strings with headers 0xa0-0xbf/0xda/0xdb, nil, booleans, arrays and maps) and refuses
// everything else as malformed:
//   - 0xc1, 0xc4-0xc9 (bin, ext) and 0xd4-0xd9 (fixext, str8): msgpack::unpack_error "parse error";
//   - maps or arrays nested deeper than 32 levels: "parse error";
//   - an item that the remaining input cannot complete: no item (Next returns false); announced
//     lengths and counts are checked against the bytes that remain and never allocated.
// Values are converted with the old msgpack-c rules: integers by range, float items only for
// float and double (never integers), raw strings only for texts; anything else raises
// msgpack::type_error with the text "bad cast".

#include <cstdint>
#include <string>

#include <msgpack.hpp>

#include "Utils/ByteArray.h"

namespace CvMeta
{
    // msgpack::type_error whose text is "bad cast" (libstdc++'s std::bad_cast says "std::bad_cast").
    class MsgpackBadCast : public msgpack::type_error
    {
    public:
        const char* what() const noexcept override { return "bad cast"; }
    };

    [[noreturn]] void ThrowBadCast();
    [[noreturn]] void ThrowParseError();
    // "Not enough byte to deserialize " + type name.
    [[noreturn]] void ThrowNotEnoughBytes(const char* typeName);

    // The type names of the "Not enough byte to deserialize " texts.
    template <class T> struct ReadTypeName;
    template <> struct ReadTypeName<std::uint8_t> { static constexpr const char* c_name = "unsigned char"; };
    template <> struct ReadTypeName<std::int16_t> { static constexpr const char* c_name = "short"; };
    template <> struct ReadTypeName<std::uint16_t> { static constexpr const char* c_name = "unsigned short"; };
    template <> struct ReadTypeName<std::int32_t> { static constexpr const char* c_name = "int"; };
    template <> struct ReadTypeName<std::uint32_t> { static constexpr const char* c_name = "unsigned int"; };
    template <> struct ReadTypeName<std::int64_t> { static constexpr const char* c_name = "__int64"; };
    template <> struct ReadTypeName<std::uint64_t> { static constexpr const char* c_name = "unsigned __int64"; };
    template <> struct ReadTypeName<float> { static constexpr const char* c_name = "float"; };
    template <> struct ReadTypeName<double> { static constexpr const char* c_name = "double"; };
    template <> struct ReadTypeName<std::string>
    {
        static constexpr const char* c_name =
            "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";
    };

    class MsgPackDeserializer
    {
    public:
        // One parsed item; raw bodies point into the input.
        struct Item
        {
            enum Kind { kNil, kBool, kPositive, kNegative, kFloat, kRaw, kArray, kMap };
            Kind kind = kNil;
            std::uint64_t u = 0;   // kPositive
            std::int64_t i = 0;    // kNegative
            double d = 0;          // kFloat (a float 32 item widened)
            const char* raw = nullptr;
            std::uint32_t rawLen = 0;
        };

        static constexpr unsigned c_maxDepth = 32;

        explicit MsgPackDeserializer(const Utils::ByteArray& input)
            : m_data(input.IsEmpty() ? nullptr : reinterpret_cast<const std::uint8_t*>(input.Data())),
              m_size(input.Size())
        {
        }
        MsgPackDeserializer(const std::uint8_t* data, std::uint32_t size) : m_data(data), m_size(size) {}

        // The next complete item, or false when the input ends before one is complete.
        // Malformed input raises msgpack::unpack_error "parse error".
        bool Next(Item& item)
        {
            if (m_pos >= m_size) return false;
            const std::uint8_t b = m_data[m_pos];
            // The common case first: a positive fixint (every field code).
            if (b <= 0x7f)
            {
                item.kind = Item::kPositive;
                item.u = b;
                ++m_pos;
                return true;
            }
            return NextSlow(item);
        }

        // One value: "Not enough byte to deserialize " + type name when the input ends,
        // "bad cast" when the item is of another kind or out of range.
        template <class T>
        MsgPackDeserializer& operator>>(T& v)
        {
            Item it;
            if (!Next(it)) ThrowNotEnoughBytes(ReadTypeName<T>::c_name);
            if (!Convert(it, v)) ThrowBadCast();
            return *this;
        }

        // The body of a byte array of the announced size (not 0), checked before anything is
        // allocated: "Not enough byte to deserialize raw bytes array" when no complete item
        // is left, "bad cast" for an item that is no raw string, "Wrong size" for a raw string
        // of another length.
        const char* GetRawBody(std::uint32_t size);

        std::uint32_t Position() const { return m_pos; }
        std::uint32_t Size() const { return m_size; }
        std::uint32_t Remaining() const { return m_size - m_pos; }

        template <class T>
        static bool Convert(const Item& it, T& v);

    private:
        bool NextSlow(Item& item);

        const std::uint8_t* m_data;
        std::uint32_t m_size;
        std::uint32_t m_pos = 0;
    };

    template <class T>
    bool MsgPackDeserializer::Convert(const Item& it, T& v)
    {
        if constexpr (std::is_same_v<T, std::string>)
        {
            if (it.kind != Item::kRaw) return false;
            v.assign(it.raw, it.rawLen);
            return true;
        }
        else if constexpr (std::is_floating_point_v<T>)
        {
            if (it.kind != Item::kFloat) return false;
            v = static_cast<T>(it.d);
            return true;
        }
        else
        {
            static_assert(std::is_integral_v<T>);
            if (it.kind == Item::kPositive)
            {
                if (it.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
                v = static_cast<T>(it.u);
                return true;
            }
            if (it.kind == Item::kNegative)
            {
                if constexpr (std::is_unsigned_v<T>)
                {
                    return false;
                }
                else
                {
                    if (it.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
                    v = static_cast<T>(it.i);
                    return true;
                }
            }
            return false;
        }
    }

    template <class Stream>
    class CvDeserializer
    {
    public:
        static constexpr bool c_isReader = true;

        explicit CvDeserializer(Stream& s) : m_s(s) {}

        Stream& S() { return m_s; }

    private:
        Stream& m_s;
    };
}
