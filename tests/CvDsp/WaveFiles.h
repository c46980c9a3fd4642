#pragma once

// WAV files built byte by byte, so that every header field can be set or broken at will.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "DtmfSignals.h"

namespace DtmfTest
{
    struct WaveSpec
    {
        std::uint16_t format = 1;
        std::uint16_t channels = 1;
        std::uint32_t rate = 8000;
        std::uint16_t bits = 16;
        std::uint32_t fmtSize = 16;
        std::string beforeData;     // whole chunks between "fmt " and "data"
        std::string firstId = "fmt ";
    };

    inline void PutLe(std::string& out, std::uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }

    inline std::string Chunk(const std::string& id, const std::string& body)
    {
        std::string c = id;
        PutLe(c, body.size(), 4);
        return c + body;
    }

    // The file for the given data bytes, with a RIFF size that covers exactly what follows.
    inline std::string WaveBytes(const WaveSpec& w, const std::string& data)
    {
        std::string fmt;
        PutLe(fmt, w.format, 2);
        PutLe(fmt, w.channels, 2);
        PutLe(fmt, w.rate, 4);
        PutLe(fmt, std::uint64_t(w.rate) * w.channels * w.bits / 8, 4);
        PutLe(fmt, w.channels * w.bits / 8, 2);
        PutLe(fmt, w.bits, 2);
        fmt.resize(w.fmtSize >= 16 ? w.fmtSize : 16, '\0');
        std::string fmtChunk = w.firstId;
        PutLe(fmtChunk, w.fmtSize, 4);
        fmtChunk += fmt;
        const std::string body = "WAVE" + fmtChunk + w.beforeData + Chunk("data", data);
        std::string file = "RIFF";
        PutLe(file, body.size(), 4);
        return file + body;
    }

    inline std::string Pcm16(const Samples& s)
    {
        std::string out;
        for (auto v : s) PutLe(out, static_cast<std::uint16_t>(v), 2);
        return out;
    }

    inline void WriteFile(const boost::filesystem::path& p, const std::string& bytes)
    {
        std::ofstream f(p.string(), std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}
