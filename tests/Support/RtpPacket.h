#pragma once

// RTP packets built byte by byte, for the receive-path tests and seeds.

#include <vector>

namespace TestSupport
{
    // An RTP packet: version 2, the given fields, `csrcCount` zero CSRCs, and a header
    // extension of `extWords` 32-bit words when `extWords` >= 0, then the payload.
    inline std::vector<unsigned char> RtpPacket(unsigned pt, unsigned seq, unsigned ts, unsigned ssrc,
                                                const std::vector<unsigned char>& payload, unsigned csrcCount = 0,
                                                int extWords = -1, bool marker = false)
    {
        std::vector<unsigned char> p;
        p.push_back(static_cast<unsigned char>(0x80 | (extWords >= 0 ? 0x10 : 0) | (csrcCount & 0x0F)));
        p.push_back(static_cast<unsigned char>((marker ? 0x80 : 0) | (pt & 0x7F)));
        auto put16 = [&](unsigned v) {
            p.push_back(static_cast<unsigned char>(v >> 8));
            p.push_back(static_cast<unsigned char>(v));
        };
        auto put32 = [&](unsigned v) {
            put16(v >> 16);
            put16(v & 0xFFFF);
        };
        put16(seq & 0xFFFF);
        put32(ts);
        put32(ssrc);
        for (unsigned i = 0; i < (csrcCount & 0x0F); ++i) put32(0);
        if (extWords >= 0)
        {
            put16(0xBEDE);
            put16(static_cast<unsigned>(extWords));
            for (int i = 0; i < extWords; ++i) put32(0);
        }
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
}
