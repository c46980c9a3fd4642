#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "Utils/ByteArray.h"

namespace CvMetaTest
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

    inline std::string Encode(const CvMeta::ObjectBase& obj)
    {
        Utils::ByteArray out;
        CvMeta::CvMetaMsgpackSerializer::Serialize(obj, out);
        return ToHex(out);
    }

    inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

    inline std::string HexOf(const std::string& s)
    {
        return ToHex(s.empty() ? Utils::ByteArray(0u) : Utils::ByteArray(s));
    }

    inline std::string Narrow(const std::wstring& s)
    {
        std::string out;
        for (wchar_t c : s) out += static_cast<char>(c);
        return out;
    }
}

namespace CvMetaTest
{
    inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
}
