#pragma once

// Bytes written as lower-case hexadecimal pairs, for expected wire forms in the tests.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/ByteArray.h"

namespace TestSupport
{
    // "00 01 0a" -> bytes; blanks and "|" are ignored.
    inline Utils::ByteArray FromHex(const std::string& hex)
    {
        std::vector<std::uint8_t> bytes;
        std::string digits;
        for (char c : hex)
        {
            if (c == ' ' || c == '|') continue;
            digits += c;
            if (digits.size() == 2)
            {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        }
        if (bytes.empty()) return Utils::ByteArray(0u);
        return Utils::ByteArray(bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    // Bytes -> "00 01 0a".
    inline std::string ToHex(const Utils::ByteArray& a)
    {
        static const char c_hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < a.Size(); ++i)
        {
            if (i) out += ' ';
            out += c_hex[a[i] >> 4];
            out += c_hex[a[i] & 0x0f];
        }
        return out;
    }
}
