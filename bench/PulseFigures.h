#pragma once

// What the private PulseAudio daemon reports of a call: the latency of a client's playback
// and capture streams (pactl's "Buffer Latency" plus the sink's or source's latency), and
// from its debug log the loopback's end-to-end latency and the playback underruns.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace PulseFigures
{
    struct StreamLatency
    {
        bool found = false;
        double bufferMs = 0;
        double deviceMs = 0;   // the sink's or the source's part
        double TotalMs() const { return bufferMs + deviceMs; }
    };

    // From `pactl list sink-inputs` (or source-outputs): the first stream whose properties
    // hold both texts (e.g. application.name = "Sonorel").
    inline StreamLatency Find(const std::string& listing, const std::string& header, const std::string& a,
                              const std::string& b)
    {
        std::istringstream in(listing);
        std::string line;
        StreamLatency cur, none;
        bool hasA = false, hasB = false, inBlock = false;
        auto done = [&] { return inBlock && hasA && hasB; };
        while (std::getline(in, line))
        {
            if (line.rfind(header, 0) == 0)
            {
                if (done()) return cur;
                cur = StreamLatency{};
                hasA = hasB = false;
                inBlock = true;
                continue;
            }
            const auto usec = [&](const char* key, double& out) {
                const std::size_t at = line.find(key);
                if (at == std::string::npos) return;
                out = std::atof(line.c_str() + at + std::string(key).size()) / 1000.0;
                cur.found = true;
            };
            usec("Buffer Latency: ", cur.bufferMs);
            usec("Sink Latency: ", cur.deviceMs);
            usec("Source Latency: ", cur.deviceMs);
            if (line.find(a) != std::string::npos) hasA = true;
            if (line.find(b) != std::string::npos) hasB = true;
        }
        return done() ? cur : none;
    }

    // The daemon log's text from offset to its end, and the new end.
    inline std::string LogSince(const std::string& path, std::streamoff& offset)
    {
        std::ifstream f(path, std::ios::binary);
        f.seekg(0, std::ios::end);
        const std::streamoff end = f.tellg();
        if (end <= offset) return {};
        f.seekg(offset);
        std::string s(static_cast<std::size_t>(end - offset), '\0');
        f.read(&s[0], static_cast<std::streamsize>(s.size()));
        offset = end;
        return s;
    }

    inline std::streamoff LogEnd(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        f.seekg(0, std::ios::end);
        return f ? static_cast<std::streamoff>(f.tellg()) : 0;
    }

    // module-loopback's "End-to-end latency: X ms" lines (log_interval set).
    inline std::vector<double> LoopbackLatencies(const std::string& log)
    {
        std::vector<double> out;
        const std::string key = "End-to-end latency: ";
        for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
            out.push_back(std::atof(log.c_str() + at + key.size()));
        return out;
    }

    // protocol-native's "Actual underrun of 'NAME'" (the client's underflow) and "Implicit
    // underrun of 'NAME'" lines of the stream named.
    inline int Underruns(const std::string& log, const std::string& kind, const std::string& stream)
    {
        const std::string key = kind + " underrun of '" + stream + "'";
        int n = 0;
        for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) ++n;
        return n;
    }
}
