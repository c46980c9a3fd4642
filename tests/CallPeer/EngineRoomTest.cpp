// The peer, the room and the report around the built engine, with the controller played
// here over loopback TCP: a short Opus call whose figures come from the recordings.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"
#include "VdiSonorel/Engine/EngineProcess.h"

namespace
{
    using namespace SncTest;

    // Both ends of the call are described by this one text, with only the port differing, so the
    // codec and event payload types (105 and 101) agree on the two sides by construction.
    std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 105 101\r\na=rtpmap:105 opus/48000\r\n"
               "a=rtpmap:101 telephone-event/48000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    }

    // Tries a real UDP bind and closes the socket again, so the port is left for the peer to take.
    // A socket that could not be created counts as not bindable, since the bind on it fails.
    bool Bindable(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        return ok;
    }

    // An even loopback port with its neighbour free too (the peer binds both).
    int FreePortPair()
    {
        for (int tries = 0; tries < 200; ++tries)
        {
            // The process id spreads test processes that run at once over the range, and "/ 2 * 2"
            // rounds down to an even number. For pid 1001: 13013 becomes 13012, so port 43012, and
            // the next try gives 43014. Results lie between 30000 and 49998.
            const int port = 30000 + (static_cast<int>(::getpid()) * 13 + tries * 2) % 20000 / 2 * 2;
            if (Bindable(port) && Bindable(port + 1)) return port;
        }
        // No pair was found in 200 tries; the caller must check for this before using the port.
        return -1;
    }

    // Reads on until a packet with this command comes, dropping the others, so waits must be made
    // in the order the packets arrive. The result is empty when a read gives nothing, or when 50
    // packets went by without a match.
    boost::optional<WirePacket> Next(RawSocket& s, std::int32_t cmd)
    {
        for (int i = 0; i < 50; ++i)
        {
            boost::optional<WirePacket> p = ReadPacket(s);
            if (!p || p->header.cmd == cmd) return p;
        }
        return boost::none;
    }

    // Both sides talk to the desk's half of a call this long (scripts/make-far-end.sh --call):
    // the far end alone past the canceller's first 2 s, then the near end alone, then the far
    // end again, all within the 10 s this call lasts. Talking at random, they may overlap all
    // along and leave nothing to measure.
    constexpr int c_schedule = 20;

    TEST(EngineRoom, AnOpusCallIsMeasuredFromItsRecordings)
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the room's daemon runs as root only";
        if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "no PulseAudio daemon";
        // The modules are imported for real, before anything has been started, so a skip here
        // leaves nothing to stop.
        if (::access("/usr/bin/python3", X_OK) != 0 ||
            TestSupport::RunProcess("/usr/bin/python3", {"-c", "import numpy, matplotlib"}).exitCode != 0)
            GTEST_SKIP() << "no python3-numpy/python3-matplotlib";

        // Declared before the room's guard and so destroyed after it: the folder still exists when
        // the guard's stop command runs.
        TestSupport::TempDir dir;
        const std::string out = dir.Path().string(), scripts = SONOREL_SCRIPTS;
        const TestSupport::ProcessResult room =
            TestSupport::RunProcess("/bin/bash", {scripts + "/room.sh", "start", out + "/room", "--seconds", "30",
                                                  "--call", std::to_string(c_schedule)});
        ASSERT_EQ(0, room.exitCode) << room.err;
        ASSERT_EQ("PULSE_SERVER=unix:" + out + "/room/native\n", room.out);
        struct RoomStop
        {
            // A failed ASSERT returns from the test at once; the destructor stops the room on
            // those paths too.
            std::string script, folder;
            ~RoomStop() { TestSupport::RunProcess("/bin/bash", {script, "stop", folder}); }
        } roomStop{scripts + "/room.sh", out + "/room"};
        ::setenv("PULSE_SERVER", ("unix:" + out + "/room/native").c_str(), 1);
        ASSERT_EQ(0, TestSupport::RunProcess("/bin/bash", {scripts + "/make-far-end.sh", out + "/far-end.wav",
                                                           "--call", std::to_string(c_schedule)})
                         .exitCode);

        const int peerPort = FreePortPair();
        ASSERT_GT(peerPort, 0);
        // The peer's output goes to a file, where the room's talker waits for its first packet.
        const std::string peerLog = out + "/callpeer.log";
        // Written by the runner thread, so it may be read only after the join.
        TestSupport::ProcessResult peer;
        std::thread runner([&] {
            // The shell is there for the redirection only. CALLPEER_BIN becomes $0 and the options
            // $@, and exec puts the peer in the shell's place, so the exit code is the peer's own.
            peer = TestSupport::RunProcess(
                "/bin/bash", {"-c", "exec \"$0\" \"$@\" >\"" + peerLog + "\" 2>&1", CALLPEER_BIN, "--port",
                              std::to_string(peerPort), "--codec", "opus", "--far-end", out + "/far-end.wav",
                              "--record", out + "/sent.wav", "--report", out + "/peer.json", "--seconds", "12"},
                {}, {}, 40000);
        });
        // This command returns before the engine is started below, so it can only set the talker
        // waiting; the talking itself comes later.
        const TestSupport::ProcessResult talk =
            TestSupport::RunProcess("/bin/bash", {scripts + "/room.sh", "talk", out + "/room", "--after", peerLog});
        ASSERT_EQ(0, talk.exitCode) << talk.err;

        TestSupport::ChildProcess parent;
        RawSocket listener;
        // The listener must be open before the engine starts, because its port is one of the
        // engine's arguments.
        const int ctlPort = listener.Listen();
        EngineTest::EngineProcess engine("SN_DelayExit = 0\r\n");
        engine.Start({"VMware", std::to_string(parent.Pid()), "127.0.0.1:" + std::to_string(ctlPort)});
        std::unique_ptr<RawSocket> ctl = listener.Accept();
        ASSERT_TRUE(ctl) << engine.Output();
        ASSERT_TRUE(Next(*ctl, 1)) << engine.Output();
        ASSERT_TRUE(Next(*ctl, 3)) << engine.Output();

        // Taken right before the start request and later written out as stream_start_ns.
        // CLOCK_MONOTONIC is shared by the processes of one machine, so times taken in another
        // process can be compared with it.
        const std::uint64_t startNs = [] {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
        }();
        // The name "s1" ties the later digit and end requests to this stream.
        ASSERT_TRUE(ctl->WriteAll(Request(0, Fields().Text("s1").Text(Sdp(8100)).Text(Sdp(peerPort)).Payload())));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ASSERT_TRUE(ctl->WriteAll(Request(3, Fields().Text("s1").Text("123#").Payload())));
        // With the 4 s before the digits this makes the 10 s call, which stays inside the peer's
        // 12 s.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        ASSERT_TRUE(ctl->WriteAll(Request(1, Fields().Text("s1").Payload())));
        runner.join();
        ctl->Close();
        EXPECT_EQ(0, engine.WaitExit(20000)) << engine.Output();
        // The peer's error output went to the log file with the rest, so the log is shown here and
        // not peer.err.
        ASSERT_EQ(0, peer.exitCode) << std::ifstream(peerLog).rdbuf();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the report script reads it.
        std::ofstream(out + "/softphone.json") << "{\"stream_start_ns\": " << startNs << "}\n";
        // Stopped before the report is made. The guard sends a second stop at the end of the test,
        // and its result is ignored.
        TestSupport::RunProcess("/bin/bash", {scripts + "/room.sh", "stop", out + "/room"});

        // The script is given the folder alone, so it finds its inputs by the file names used
        // above.
        const TestSupport::ProcessResult report =
            TestSupport::RunProcess("/usr/bin/python3", {scripts + "/call-report.py", out});
        ASSERT_EQ(0, report.exitCode) << report.err;
        std::cout << report.out;
        std::ifstream f(out + "/report.json");
        const nlohmann::json r = nlohmann::json::parse(f);
        EXPECT_EQ("123#", r["rfc2833_digits"]);
        EXPECT_GT(r["packets_engine_to_peer"].get<int>(), 200);
        // At one packet every 20 ms, 10 s would give about 500; the bound of 200 leaves room for a
        // slow start.
        EXPECT_GT(r["packets_peer_to_engine"].get<int>(), 200);
        EXPECT_FALSE(r["far_end_level_dbfs"].is_null());
        EXPECT_FALSE(r["echo_suppression_db"].is_null()) << r.dump();
        EXPECT_FALSE(r["near_end"].is_null()) << r.dump();
        EXPECT_LT(r["time_to_first_packet_ms"].get<double>(), 2000.0);
    }
}
