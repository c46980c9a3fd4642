// Desktop-side peer of the channel echo test, run inside an xrdp session: opens the static
// channel "ZaZoDAv" through xrdp's libxrdpapi, sends the little-endian 32-bit counters
// 0..9999 in chunks of a random number of counters (1 to 400, so at most 1600 bytes) and
// checks that every byte comes back unchanged. Chunks hold whole counters: the plug-in checks
// each message from its first byte on.
//
// One chunk is in flight at a time: the channel server may join writes that follow each other
// closely into one channel message, and the plug-in takes messages of at most 1600 bytes.
//
// Exit code 0 when all bytes came back identical; 1 on a mismatch or a time-out; 2 when the
// channel cannot be opened.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // libxrdpapi ships no header: these follow its exported functions (the remote desktop
    // services channel calls). Counts and time-outs are 32-bit; the results are 1 for success.
    using OpenExFn = void* (*)(unsigned sessionId, const char* name, unsigned flags);
    using WriteFn = int (*)(void* channel, const char* data, unsigned length, unsigned* written);
    using ReadFn = int (*)(void* channel, unsigned timeoutMs, char* data, unsigned size, unsigned* read);
    using CloseFn = int (*)(void* channel);

    constexpr unsigned c_currentSession = 0xFFFFFFFF;
    constexpr const char* c_channelName = "ZaZoDAv";
    constexpr std::uint32_t c_numbers = 10000;
    constexpr unsigned c_maxChunk = 1600;

    using Clock = std::chrono::steady_clock;

    struct Api
    {
        OpenExFn openEx = nullptr;
        WriteFn write = nullptr;
        ReadFn read = nullptr;
        CloseFn close = nullptr;
    };

    bool LoadApi(Api& api)
    {
        void* lib = dlopen("libxrdpapi.so.0", RTLD_NOW);
        if (!lib) lib = dlopen("/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0", RTLD_NOW);
        if (!lib)
        {
            std::fprintf(stderr, "cannot load libxrdpapi: %s\n", dlerror());
            return false;
        }
        api.openEx = reinterpret_cast<OpenExFn>(dlsym(lib, "WTSVirtualChannelOpenEx"));
        api.write = reinterpret_cast<WriteFn>(dlsym(lib, "WTSVirtualChannelWrite"));
        api.read = reinterpret_cast<ReadFn>(dlsym(lib, "WTSVirtualChannelRead"));
        api.close = reinterpret_cast<CloseFn>(dlsym(lib, "WTSVirtualChannelClose"));
        if (!api.openEx || !api.write || !api.read || !api.close)
        {
            std::fprintf(stderr, "libxrdpapi lacks a channel function\n");
            return false;
        }
        return true;
    }

    // The channel server may not be ready in the first moments of a session.
    void* OpenChannel(const Api& api, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (void* ch = api.openEx(c_currentSession, c_channelName, 0)) return ch;
            if (Clock::now() >= end) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool WriteAll(const Api& api, void* ch, const std::uint8_t* p, unsigned size)
    {
        while (size > 0)
        {
            unsigned written = 0;
            if (!api.write(ch, reinterpret_cast<const char*>(p), size, &written) || written == 0 || written > size)
            {
                std::fprintf(stderr, "channel write failed\n");
                return false;
            }
            p += written;
            size -= written;
        }
        return true;
    }

    // Reads exactly size bytes, or fails when nothing more arrives before the deadline.
    bool ReadAll(const Api& api, void* ch, std::uint8_t* p, unsigned size, Clock::time_point deadline)
    {
        while (size > 0)
        {
            if (Clock::now() >= deadline)
            {
                std::fprintf(stderr, "time-out waiting for %u echoed bytes\n", size);
                return false;
            }
            unsigned got = 0;
            if (!api.read(ch, 200, reinterpret_cast<char*>(p), size, &got))
            {
                std::fprintf(stderr, "channel read failed\n");
                return false;
            }
            if (got > size)
            {
                std::fprintf(stderr, "channel read returned %u bytes for %u asked\n", got, size);
                return false;
            }
            p += got;
            size -= got;
        }
        return true;
    }

    int Run(int openTimeoutMs, int echoTimeoutMs, unsigned seed)
    {
        Api api;
        if (!LoadApi(api)) return 2;

        void* ch = OpenChannel(api, openTimeoutMs);
        if (!ch)
        {
            std::fprintf(stderr, "cannot open channel %s\n", c_channelName);
            return 2;
        }

        std::vector<std::uint8_t> sent(c_numbers * 4);
        for (std::uint32_t i = 0; i < c_numbers; ++i)
        {
            sent[i * 4 + 0] = std::uint8_t(i);
            sent[i * 4 + 1] = std::uint8_t(i >> 8);
            sent[i * 4 + 2] = std::uint8_t(i >> 16);
            sent[i * 4 + 3] = std::uint8_t(i >> 24);
        }
        std::vector<std::uint8_t> back(sent.size());

        std::mt19937 rng(seed);
        std::uniform_int_distribution<unsigned> chunkCounters(1, c_maxChunk / 4);
        const auto deadline = Clock::now() + std::chrono::milliseconds(echoTimeoutMs);
        unsigned chunks = 0;
        int rc = 0;
        for (unsigned pos = 0; pos < sent.size() && rc == 0;)
        {
            const unsigned n = std::min<unsigned>(4 * chunkCounters(rng), unsigned(sent.size()) - pos);
            if (!WriteAll(api, ch, &sent[pos], n) || !ReadAll(api, ch, &back[pos], n, deadline))
            {
                std::fprintf(stderr, "stopped at byte %u of %zu\n", pos, sent.size());
                rc = 1;
                break;
            }
            if (std::memcmp(&sent[pos], &back[pos], n) != 0)
            {
                std::fprintf(stderr, "echo differs in the chunk at byte %u (%u bytes)\n", pos, n);
                rc = 1;
            }
            pos += n;
            ++chunks;
        }

        // Nothing beyond the echo may arrive.
        if (rc == 0)
        {
            std::uint8_t extra[64];
            unsigned got = 0;
            if (api.read(ch, 300, reinterpret_cast<char*>(extra), sizeof(extra), &got) && got != 0)
            {
                std::fprintf(stderr, "%u unexpected bytes after the echo\n", got);
                rc = 1;
            }
        }

        api.close(ch);
        if (rc == 0) std::printf("echo ok: %zu bytes in %u chunks (seed %u)\n", sent.size(), chunks, seed);
        return rc;
    }
}

// Optional arguments: open time-out and echo time-out in milliseconds, chunk-size seed.
int main(int argc, char** argv)
{
    const int openTimeoutMs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int echoTimeoutMs = argc > 2 ? std::atoi(argv[2]) : 60000;
    const unsigned seed = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : std::random_device{}();
    std::printf("channel %s, seed %u\n", c_channelName, seed);
    std::fflush(stdout);
    return Run(openTimeoutMs, echoTimeoutMs, seed);
}
