// The engine program's microphone level as the controller meets it: levels tracked while it
// asks (with no call running too), none after it stops asking; and a bad configured default
// level that leaves the engine carrying calls.

#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "EngineController.h"
#include "EngineProcess.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
#include "Support/PulseDaemon.h"

namespace
{
    using namespace SncTest;
    using namespace EngineTest;
    using Clock = std::chrono::steady_clock;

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

    bool Readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Reads packets until n levels have come or the bound passes.
    std::vector<int> LevelsUntil(RawSocket& s, std::size_t n, int boundMs)
    {
        std::vector<int> levels;
        const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
        while (levels.size() < n && Clock::now() < end)
        {
            const std::vector<int> more = Levels(PacketsWithin(s, 200));
            levels.insert(levels.end(), more.begin(), more.end());
        }
        return levels;
    }

    // Starts the engine against a listener of ours (parentPid as its parent) and reads the
    // connection's set-up up to the speaker volume, its last record; c is the connection.
    void StartUntilSetUp(EngineProcess& engine, int parentPid, std::unique_ptr<RawSocket>& c)
    {
        RawSocket listener;
        const int port = listener.Listen();
        engine.Start({"VMware", std::to_string(parentPid), "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(Readable(listener.Fd(), c_comeBoundMs)) << engine.Output();
        c = listener.Accept();
        ASSERT_TRUE(c) << engine.Output();
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i)
        {
            ASSERT_TRUE(Readable(c->Fd(), c_comeBoundMs)) << engine.Output();
            const boost::optional<WirePacket> p = ReadPacket(*c);
            ASSERT_TRUE(p) << engine.Output();
            ready = p->header.cmd == c_respDevVolume;
        }
        ASSERT_TRUE(ready);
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
        RawSocket rtpPeer(SOCK_DGRAM);
        const int peerPort = rtpPeer.BindLoopback();
        // A default level that is no number is logged and replaced; it must not end the engine.
        EngineProcess engine("SN_DelayExit = 0\r\nSonorelDefaultMicLevel = abc\r\n");
        std::unique_ptr<RawSocket> c;
        ASSERT_NO_FATAL_FAILURE(StartUntilSetUp(engine, parent.Pid(), c));

        // No call yet: the silence player keeps the devices running, so levels come.
        ASSERT_TRUE(c->WriteAll(Request(c_reqGlobalState, Fields().Bool(false).Bool(true).Payload())));
        const std::vector<int> levels = LevelsUntil(*c, 3, c_comeBoundMs);
        EXPECT_GE(levels.size(), 3u) << engine.Output();
        for (int level : levels) EXPECT_TRUE(level >= 0 && level <= 100) << level;

        ASSERT_TRUE(c->WriteAll(Request(c_reqMicTracking, Fields().Bool(false).Payload())));
        // The levels already on their way, until a quiet second; then none come.
        const auto quietBound = Clock::now() + std::chrono::milliseconds(c_comeBoundMs);
        while (!Levels(PacketsWithin(*c, 1000)).empty() && Clock::now() < quietBound) {}
        EXPECT_TRUE(Levels(PacketsWithin(*c, 1500)).empty());

        // A call, and tracking again beside it.
        ASSERT_TRUE(c->WriteAll(
            Request(c_reqStreamStart, Fields().Text("s1").Text(Sdp(8100)).Text(Sdp(peerPort)).Payload())));
        ASSERT_TRUE(Readable(rtpPeer.Fd(), c_comeBoundMs)) << "no RTP\n" << engine.Output();
        const auto rtp = rtpPeer.ReceiveFrom();
        ASSERT_TRUE(rtp) << "no RTP\n" << engine.Output();
        // From the engine's RTP range (another test on the machine may hold 8100).
        EXPECT_TRUE(rtp->second >= 8100 && rtp->second <= 8298 && rtp->second % 2 == 0) << rtp->second;
        ASSERT_TRUE(c->WriteAll(Request(c_reqMicTracking, Fields().Bool(true).Payload())));
        EXPECT_FALSE(LevelsUntil(*c, 1, c_comeBoundMs).empty()) << engine.Output();

        EXPECT_TRUE(engine.Running());
        c->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }
}

namespace
{
    // Tracking switched on by its own request outlives a device switch (a new sink appears):
    // levels come again after the new device lists.
    TEST(EngineLevel, TrackingSurvivesADeviceSwitch)
    {
        TestSupport::PulseDaemon daemon;
        if (!daemon.Running()) GTEST_SKIP() << daemon.SkipReason();
        daemon.ExportEnvironment();

        TestSupport::ChildProcess parent;
        EngineProcess engine("SN_DelayExit = 0\r\n");
        std::unique_ptr<RawSocket> c;
        ASSERT_NO_FATAL_FAILURE(StartUntilSetUp(engine, parent.Pid(), c));

        ASSERT_TRUE(c->WriteAll(Request(c_reqMicTracking, Fields().Bool(true).Payload())));
        ASSERT_FALSE(LevelsUntil(*c, 1, c_comeBoundMs).empty()) << engine.Output();

        ASSERT_FALSE(daemon.Pactl({"load-module", "module-null-sink", "sink_name=spk2",
                                   "sink_properties=device.description=OtherSpeaker"}).empty());
        bool switched = false;
        const auto end = Clock::now() + std::chrono::milliseconds(c_comeBoundMs);
        while (!switched && Clock::now() < end)
            for (const WirePacket& p : PacketsWithin(*c, 200))
                switched = switched || p.header.cmd == c_respDeviceLists;
        ASSERT_TRUE(switched) << engine.Output();
        // The old media side and its tracker are gone before the lists are sent.
        EXPECT_FALSE(LevelsUntil(*c, 2, c_comeBoundMs).empty()) << engine.Output();

        c->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }
}
