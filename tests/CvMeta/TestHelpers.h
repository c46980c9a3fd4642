#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Support/HexBytes.h"
#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "Utils/ByteArray.h"

namespace CvMetaTest
{
    using TestSupport::FromHex;
    using TestSupport::ToHex;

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
