// Pins the engine's output sample for sample: a hash of every bit of the transmit and receive
// output over a few hundred frames of echo with double talk, with settings changed before the
// first frame and in mid-run. A change in how the chain is built or ordered that alters one bit
// anywhere shows here, long before it shows in a level or an ERLE.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EchoScenario.h"
#include "SBACP/Sbacp.h"

using namespace EchoScenario;

namespace
{
    constexpr int c_Frames = 500;

    std::uint64_t Fnv1a(std::uint64_t h, const std::vector<float>& x)
    {
        for (float v : x)
        {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            for (int i = 0; i < 4; ++i)
            {
                h ^= (bits >> (8 * i)) & 0xffu;
                h *= 0x100000001b3ull;
            }
        }
        return h;
    }

    struct Command
    {
        int frame;               // -1: before the first frame
        const char* line;
    };

    struct GoldenCase
    {
        const char* name;
        std::vector<Command> commands;
        std::uint64_t txHash, rxHash;
    };

    struct Hashes
    {
        std::uint64_t tx = 0xcbf29ce484222325ull, rx = 0xcbf29ce484222325ull;
    };

    // Speech-like far end through a 40 ms room, near-end speech joining after 2 s, loud enough
    // for the transmit AGC to turn it down (so that the talk-state weights reach the output).
    Hashes RunCase(const GoldenCase& c)
    {
        SBACP::C_SBACP s;
        s.SetPrintHook([](const char*) {});
        auto apply = [&](int frame) {
            for (const Command& cmd : c.commands)
                if (cmd.frame == frame) s.ExecuteCommand(cmd.line);
        };
        apply(-1);
        const size_t n = size_t(c_Frames) * c_Frame;
        const auto far = SpeechLike(n, -18, 4);
        auto nearEnd = SpeechLike(n, -12, 7);
        const auto floor = White(n, -70, 5);
        for (size_t i = 0; i < n; ++i) nearEnd[i] = (i < size_t(2 * c_Fs) ? 0.0f : nearEnd[i]) + floor[i];
        EchoRoom room(MakeEchoPath(40, 150, 4, 3));

        Hashes r;
        std::vector<float> in(c_Frame), played(c_Frame), mic(c_Frame), out(c_Frame), echo(c_Frame);
        for (int f = 0; f < c_Frames; ++f)
        {
            const size_t o = size_t(f) * c_Frame;
            std::copy_n(far.begin() + long(o), c_Frame, in.begin());
            s.ProcessRxFrame(in.data(), played.data());
            room.Frame(played.data(), echo.data());
            for (int k = 0; k < c_Frame; ++k) mic[size_t(k)] = echo[size_t(k)] + nearEnd[o + size_t(k)];
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, out.data());
            r.tx = Fnv1a(r.tx, out);
            r.rx = Fnv1a(r.rx, played);
            apply(f);
        }
        return r;
    }

    std::string Hex(std::uint64_t v)
    {
        char b[24];
        std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
        return b;
    }
}

TEST(TxGoldenTest, OutputIsBitIdenticalToTheRecordedRuns)
{
    const GoldenCase cases[] = {
        {"defaults", {}, 0xc14e4ffc0c76a527ull, 0x3e2f8743333146d7ull},
        // Canceller, rescue and delay estimator alone: the postfilter's bypass path.
        {"linear canceller only", {{-1, "enable 0x803"}}, 0x3e4f6ce4948f273bull, 0x7a1f4723c14e2441ull},
        // The equaliser changed before any frame: the postfilter's weights keep the curve the
        // engine was built with, only the applied gains follow the command.
        {"equaliser and estimator set before the first frame",
         {{-1, "eqgain 12 -12"}, {-1, "eqgain 17 3"}, {-1, "enable 11 0"}},
         0x2f77466d08acafe9ull, 0x3e2f8743333146d7ull},
        {"settings changed in mid-run",
         {{120, "eqgain 15 -6"},
          {150, "bandlimit 7k"},
          {200, "enable 11 0"},
          {230, "enable 9 1"},
          {260, "enable 11 1"},
          {300, "freeze 1"},
          {330, "freeze 0"},
          {360, "enable 3 0"},
          {380, "restart"},
          {390, "delay 320 3000"},
          {420, "enable 0 0"},
          {460, "enable 0 1"}},
         0xc55ededecad3904cull, 0x334bb66cb96b852dull},
    };
    for (const GoldenCase& c : cases)
    {
        const Hashes r = RunCase(c);
        EXPECT_EQ(Hex(r.tx), Hex(c.txHash)) << c.name << ": transmit output";
        EXPECT_EQ(Hex(r.rx), Hex(c.rxHash)) << c.name << ": receive output";
    }
}
