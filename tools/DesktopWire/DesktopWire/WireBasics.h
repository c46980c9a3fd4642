#pragma once

// What both wire forms are built from: big-endian integers and zlib's CRC-32.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DesktopWire
{
    using Bytes = std::vector<std::uint8_t>;

    // CRC-32 of n bytes; 0 for none.
    inline std::uint32_t Crc32(const void* p, std::size_t n)
    {
        return n == 0 ? 0 : static_cast<std::uint32_t>(::crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
    }

    inline std::uint32_t Crc32(const std::string& bytes) { return Crc32(bytes.data(), bytes.size()); }

    // The low `bytes` bytes of v, most significant first.
    template <class Buffer>
    void PutBE(Buffer& b, std::uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<typename Buffer::value_type>((v >> (8 * i)) & 0xff));
    }

    inline std::uint64_t GetBE(const std::uint8_t* p, int bytes)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
        return v;
    }

    inline void PutBe32(std::string& s, std::uint32_t v) { PutBE(s, v, 4); }

    inline std::uint32_t GetBe32(const std::uint8_t* p) { return static_cast<std::uint32_t>(GetBE(p, 4)); }

    inline std::uint32_t GetBe32(const std::string& s, std::size_t pos)
    {
        return GetBe32(reinterpret_cast<const std::uint8_t*>(s.data()) + pos);
    }
}
