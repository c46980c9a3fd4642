/*
 * Loads a whole stream file into memory and cuts it into one owned byte vector per packet, in file
 * order.
 */
#pragma once

// Reads the reference test bitstreams: "#!SILK_V3", then per packet a 16-bit
// little-endian byte count and the payload.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace SilkTestData
{
    inline std::string Path(const std::string& name)
    {
        return std::string(SILK_TEST_DATA_DIR) + "/" + name;
    }

    inline std::vector<std::vector<std::uint8_t>> ReadPackets(const std::string& name)
    {
        std::ifstream f(Path(name), std::ios::binary);
        const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<std::vector<std::uint8_t>> packets;
        const std::string magic = "#!SILK_V3";
        // A file that cannot be opened leaves d empty and ends here too, with no packets. The size
        // test comes first because std::equal reads magic.size() bytes from d.
        if (d.size() < magic.size() || !std::equal(magic.begin(), magic.end(), d.begin()))
            return packets;
        std::size_t p = magic.size();
        while (p + 2 <= d.size())
        {
            // Bytes 0x2C 0x01 give 0x2C | 0x100 = 300.
            const std::size_t len = d[p] | (d[p + 1] << 8);
            p += 2;
            // A payload cut off by the end of the file is dropped, and earlier packets are kept.
            if (p + len > d.size())
                break;
            packets.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + len));
            p += len;
        }
        return packets;
    }
}
