// The engine program's microphone level as the controller meets it: levels tracked while it
// asks (with no call running too), none after it stops asking; and a bad configured default
// level that leaves the engine carrying calls.

#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
#include "Support/PulseDaemon.h"

namespace
{
    using namespace SncTest;
    using EngineTest::EngineProcess;
    using Clock = std::chrono::steady_clock;

    constexpr int c_exitBoundMs = 20000;
    // Control ids from the request and response tables.
    constexpr std::int32_t c_reqStreamStart = 0;
    constexpr std::int32_t c_reqGlobalState = 2;
    constexpr std::int32_t c_reqMicTracking = 10;
    constexpr std::int32_t c_respDevVolume = 4;
    constexpr std::int32_t c_respMicLevel = 5;

    // The packets that arrive within ms (none once the connection ends).
    std::vector<WirePacket> PacketsWithin(RawSocket& s, int ms)
    {
        std::vector<WirePacket> out;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{s.Fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            boost::optional<WirePacket> packet = ReadPacket(s);
            if (!packet) break;
            out.push_back(*packet);
        }
        return out;
    }

    // The levels of the MicLevelTracking records among the packets: one int field (code 3).
    std::vector<int> Levels(const std::vector<WirePacket>& packets)
    {
        std::vector<int> levels;
        for (const WirePacket& p : packets)
        {
            if (p.header.cmd != c_respMicLevel) continue;
            EXPECT_EQ(p.header.silent, 1) << "levels are kept out of the traces";
            std::size_t off = 0;
            const msgpack::object_handle code = msgpack::unpack(p.payload.data(), p.payload.size(), off);
            EXPECT_EQ(code.get().as<int>(), 3);
            levels.push_back(msgpack::unpack(p.payload.data(), p.payload.size(), off).get().as<int>());
        }
        return levels;
    }

    std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    }

    TEST(EngineLevel, TracksTheMicrophoneWhileAskedWithOrWithoutACall)
    {
        TestSupport::PulseDaemon daemon;
        if (!daemon.Running()) GTEST_SKIP() << daemon.SkipReason();
        daemon.ExportEnvironment();

        TestSupport::ChildProcess parent;
        RawSocket listener;
        const int port = listener.Listen();
        RawSocket rtpPeer(SOCK_DGRAM);
        const int peerPort = rtpPeer.BindLoopback();
        // A default level that is no number is logged and replaced; it must not end the engine.
        EngineProcess engine("SN_DelayExit = 0\r\nSonorelDefaultMicLevel = abc\r\n");
        engine.Start({"VMware", std::to_string(parent.Pid()), "127.0.0.1:" + std::to_string(port)});
        std::unique_ptr<RawSocket> c = listener.Accept();
        ASSERT_TRUE(c) << engine.Output();
        // The speaker volume is the last record of the connection's set-up.
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i)
        {
            const boost::optional<WirePacket> p = ReadPacket(*c);
            ASSERT_TRUE(p) << engine.Output();
            ready = p->header.cmd == c_respDevVolume;
        }
        ASSERT_TRUE(ready);

        // No call yet: the silence player keeps the devices running, so levels come.
        ASSERT_TRUE(c->WriteAll(Request(c_reqGlobalState, Fields().Bool(false).Bool(true).Payload())));
        std::vector<int> levels = Levels(PacketsWithin(*c, 3000));
        EXPECT_GE(levels.size(), 3u) << engine.Output();
        for (int level : levels) EXPECT_TRUE(level >= 0 && level <= 100) << level;

        ASSERT_TRUE(c->WriteAll(Request(c_reqMicTracking, Fields().Bool(false).Payload())));
        PacketsWithin(*c, 500);   // a level already on its way
        EXPECT_TRUE(Levels(PacketsWithin(*c, 1000)).empty());

        // A call, and tracking again beside it.
        ASSERT_TRUE(c->WriteAll(
            Request(c_reqStreamStart, Fields().Text("s1").Text(Sdp(8100)).Text(Sdp(peerPort)).Payload())));
        const auto rtp = rtpPeer.ReceiveFrom();
        ASSERT_TRUE(rtp) << "no RTP\n" << engine.Output();
        EXPECT_EQ(rtp->second, 8100);
        ASSERT_TRUE(c->WriteAll(Request(c_reqMicTracking, Fields().Bool(true).Payload())));
        EXPECT_FALSE(Levels(PacketsWithin(*c, 2000)).empty()) << engine.Output();

        EXPECT_TRUE(engine.Running());
        c->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }
}
