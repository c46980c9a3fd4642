// Loads the built plug-in in echo mode into a process of its own, plays the client with the
// test host, and sends the counters 0..9999 (little-endian 32-bit) as messages of a random
// number of counters (1 to 400: the server reads each message from its first byte, so a
// counter must not straddle two messages), each delivered in chunks of random byte size;
// checks that the writes that come back are at most 1600 bytes each and, joined, equal what
// was sent.
//
//   PelloryEchoRun <libPellory.so beside its config.ini> <user data folder> <seed>
//
// Prints "[echo] identical ..." and exits 0 when all held; otherwise "[echo] FAIL ..." and 1.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ChannelHost.h"

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    int Fail(const std::string& what)
    {
        std::cout << "[echo] FAIL " << what << std::endl;
        return 1;
    }

    int Run(const std::string& library, unsigned seed)
    {
        VcTestHost::ChannelHost host;
        std::string error;
        if (!host.Load(library, error)) return Fail("load: " + error);
        CHANNEL_ENTRY_POINTS table = host.Table();
        if (host.CallEntry(&table) != VC_TRUE) return Fail("entry refused");
        host.Connect();

        const Bytes sent = VcTestHost::Counters(0, 10000);
        std::mt19937 rng(seed);
        std::size_t messages = 0;
        for (std::size_t pos = 0; pos < sent.size(); ++messages)
        {
            const std::size_t n = std::min<std::size_t>(4 * std::uniform_int_distribution<std::size_t>(1, 400)(rng),
                                                        sent.size() - pos);
            const Bytes message(sent.begin() + pos, sent.begin() + pos + n);
            std::vector<std::uint32_t> chunks;
            for (std::uint32_t left = std::uint32_t(n); left > 0;)
            {
                const std::uint32_t c = std::min(left, std::uniform_int_distribution<std::uint32_t>(1, 1600)(rng));
                chunks.push_back(c);
                left -= c;
            }
            host.Message(message, chunks);
            pos += n;
        }

        // Every message comes back as one write (none is larger than the channel's maximum).
        if (!host.WaitForWrites(messages))
            return Fail("only " + std::to_string(host.WriteCount()) + " of " + std::to_string(messages) + " writes");
        Bytes back;
        for (const auto& w : host.Writes())
        {
            if (w.data.size() > 1600) return Fail("write of " + std::to_string(w.data.size()) + " bytes");
            back.insert(back.end(), w.data.begin(), w.data.end());
            host.WriteResult(w.userData, true);
        }
        if (back != sent) return Fail("echo differs from what was sent");

        host.Terminate();
        host.Unload();
        std::cout << "[echo] identical: " << sent.size() << " bytes in " << messages << " messages (seed " << seed
                  << ")" << std::endl;
        return 0;
    }
}

int main(int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: PelloryEchoRun <libPellory.so> <user data folder> <seed>" << std::endl;
        return 2;
    }
    // The plug-in's data folders go below the test's folder, not the user's.
    ::setenv("XDG_DATA_HOME", argv[2], 1);
    ::setenv("TMPDIR", argv[2], 1);
    return Run(argv[1], unsigned(std::strtoul(argv[3], nullptr, 10)));
}
