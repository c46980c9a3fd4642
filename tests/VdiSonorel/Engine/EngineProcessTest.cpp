// The engine program as the plug-in starts it: `Sonorel <VDI mode> <parent pid> <host:port>`,
// against a controller written here from the control tables, over real loopback TCP.

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineProcess.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
#include "Support/PulseDaemon.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace SncTest;
    using EngineTest::EngineProcess;

    constexpr int c_exitBoundMs = 20000;

    struct Controller
    {
        RawSocket listener;
        int port = listener.Listen();
        std::unique_ptr<RawSocket> peer;

        bool Accept()
        {
            peer = listener.Accept();
            return peer != nullptr;
        }
        // Next packet of the given response command, skipping others; none on end or stall.
        boost::optional<WirePacket> Next(std::int32_t cmd)
        {
            for (int i = 0; i < 50; ++i)
            {
                boost::optional<WirePacket> p = ReadPacket(*peer);
                if (!p || p->header.cmd == cmd) return p;
            }
            return boost::none;
        }
    };

    std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

    TEST(EngineProcess, ConnectsAndAnnouncesItselfWithClientInfo)
    {
        TestSupport::ChildProcess parent;
        Controller c;
        EngineProcess engine("SN_DelayExit = 0\r\n");
        engine.Start({"VMware", std::to_string(parent.Pid()), Addr(c.port)});
        ASSERT_TRUE(c.Accept()) << engine.Output();

        const boost::optional<WirePacket> p = c.Next(1);
        ASSERT_TRUE(p) << engine.Output();
        EXPECT_TRUE(p->crcOk);
        EXPECT_EQ(0, p->header.req);
        FieldReader r(p->payload);
        const std::wstring json = r.Wide();
        EXPECT_FALSE(r.Bool()) << "no ringtone saved yet";
        const nlohmann::ordered_json info = nlohmann::ordered_json::parse(Utils::UnicodeToUtf8(json));
        std::vector<std::string> keys;
        for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ((std::vector<std::string>{"version", "appVer", "osType", "os", "cpuArch", "processor", "memory",
                                            "build"}),
                  keys);
        EXPECT_EQ(8, info["version"]);
        EXPECT_EQ(0, info["osType"]);
        const std::string os = info["os"].get<std::string>();
        EXPECT_EQ(0u, os.find("Name: ")) << os;
        EXPECT_NE(std::string::npos, os.find("\nNameFull: ")) << os;
        EXPECT_NE(std::string::npos, os.find("\nVersion: ")) << os;
        EXPECT_EQ(2, std::count(os.begin(), os.end(), '\n')) << os;
#if defined(__x86_64__)
        EXPECT_EQ("AMD64", info["cpuArch"].get<std::string>());
#endif

        c.peer->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }

    // Every way the controller or the parent goes away ends the engine with 0.
    TEST(EngineProcess, EndsWhenTheControllerOrTheParentGoes)
    {
        const struct
        {
            const char* name;
            int how;   // 0 close, 1 marker, 2 parent ends, 3 malformed packet
        } cases[] = {{"controller closes", 0}, {"disconnect marker", 1}, {"parent ends", 2}, {"malformed packet", 3}};
        for (const auto& k : cases)
        {
            SCOPED_TRACE(k.name);
            TestSupport::ChildProcess parent;
            Controller c;
            EngineProcess engine("SN_DelayExit = 100\r\n");
            engine.Start({"VMware", std::to_string(parent.Pid()), Addr(c.port)});
            ASSERT_TRUE(c.Accept());
            ASSERT_TRUE(c.Next(1));
            switch (k.how)
            {
            case 0: c.peer->Close(); break;
            case 1: ASSERT_TRUE(c.peer->WriteAll(c_marker)); break;
            case 2: parent.End(); parent.Reap(); break;
            case 3: ASSERT_TRUE(c.peer->WriteAll(Header(HeaderFields(), 4, 1) + "abcd")); break;
            }
            EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
            if (k.how == 2)
            {
                EXPECT_NE(std::string::npos, engine.Output().find("Break by 'Parent' event"));
            }
        }
    }

    // The wide texts of a record payload, in field order (field codes as the control tables
    // give them: 0 bool, 3 int, 8 float, 10 text, 11 wide text, 14 enum, 15 vector).
    std::vector<std::wstring> WideFields(const std::string& payload)
    {
        std::vector<std::wstring> out;
        std::size_t off = 0;
        std::vector<msgpack::object_handle> keep;
        auto next = [&]() -> msgpack::object {
            keep.push_back(msgpack::unpack(payload.data(), payload.size(), off));
            return keep.back().get();
        };
        while (off < payload.size())
        {
            const auto code = next().as<std::uint64_t>();
            if (code == 11)
            {
                const auto n = next().as<std::uint32_t>();
                std::wstring w;
                for (std::uint32_t i = 0; i < n; ++i) w.push_back(static_cast<wchar_t>(next().as<std::uint16_t>()));
                out.push_back(w);
            }
            else
                next();   // the value, or a vector's count (its items follow as fields)
        }
        return out;
    }

    std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    }

    // A call on the sound server's null devices: the device lists name them, a PCMU stream
    // sends RTP from port 8100 to the controller's peer, DTMF goes out as telephone events,
    // and stopping the stream stops the packets.
    TEST(EngineProcess, CarriesACallOverRtp)
    {
        TestSupport::PulseDaemon daemon;
        if (!daemon.Running()) GTEST_SKIP() << daemon.SkipReason();
        daemon.ExportEnvironment();

        TestSupport::ChildProcess parent;
        Controller c;
        RawSocket rtpPeer(SOCK_DGRAM);
        const int peerPort = rtpPeer.BindLoopback();
        EngineProcess engine("SN_DelayExit = 0\r\n");
        engine.Start({"VMware", std::to_string(parent.Pid()), Addr(c.port)});
        ASSERT_TRUE(c.Accept()) << engine.Output();
        ASSERT_TRUE(c.Next(1)) << engine.Output();

        const boost::optional<WirePacket> lists = c.Next(3);
        ASSERT_TRUE(lists) << engine.Output();
        const std::vector<std::wstring> names = WideFields(lists->payload);
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), L"NullSpeaker"));
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), L"NullMic"));

        ASSERT_TRUE(c.peer->WriteAll(Request(0, Fields().Text("s1").Text(Sdp(8100)).Text(Sdp(peerPort)).Payload())));
        int audio = 0;
        for (int i = 0; i < 200 && audio < 10; ++i)
        {
            const auto d = rtpPeer.ReceiveFrom();
            ASSERT_TRUE(d) << "no RTP\n" << engine.Output();
            if ((static_cast<std::uint8_t>(d->first[1]) & 0x7f) == 0)
            {
                ++audio;
                EXPECT_EQ(8100, d->second);
            }
        }
        EXPECT_EQ(10, audio);

        ASSERT_TRUE(c.peer->WriteAll(Request(3, Fields().Text("s1").Text("12#").Payload())));
        std::vector<int> ended;
        for (int i = 0; i < 400 && ended.size() < 3; ++i)
        {
            const auto d = rtpPeer.ReceiveFrom();
            ASSERT_TRUE(d);
            const std::string& r = d->first;
            if ((static_cast<std::uint8_t>(r[1]) & 0x7f) != 101 || r.size() < 16) continue;
            const int event = static_cast<std::uint8_t>(r[12]);
            const bool end = (static_cast<std::uint8_t>(r[13]) & 0x80) != 0;
            if (end && (ended.empty() || ended.back() != event)) ended.push_back(event);
        }
        EXPECT_EQ((std::vector<int>{1, 2, 11}), ended);

        ASSERT_TRUE(c.peer->WriteAll(Request(1, Fields().Text("s1").Payload())));
        c.peer->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }

    // Requests before the media side exists, and bad DTMF text, leave the engine running. Only
    // requests that are harmless with or without a media side are sent: whether they come
    // before it is up depends on the machine's load (a DTMF for a stream that does not exist
    // ends the engine once the media side is there).
    TEST(EngineProcess, EarlyRequestsAndBadDtmfDoNotEndIt)
    {
        TestSupport::ChildProcess parent;
        Controller c;
        EngineProcess engine("SN_DelayExit = 0\r\n");
        engine.Start({"VMware", std::to_string(parent.Pid()), Addr(c.port)});
        ASSERT_TRUE(c.Accept());
        // Sent at once: they can arrive before the media side exists.
        ASSERT_TRUE(c.peer->WriteAll(Request(12, Fields().Bool(false).Payload()) +
                                     Request(13, Fields().Blob("").Payload()) +
                                     Request(4, Fields().Text("p1").Text("xyz").Bool(false).Payload())));
        ASSERT_TRUE(c.Next(1)) << engine.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(engine.Running()) << engine.Output();
        c.peer->Close();
        EXPECT_EQ(0, engine.WaitExit(c_exitBoundMs)) << engine.Output();
    }

    TEST(EngineProcess, RefusesWrongArguments)
    {
        const struct
        {
            std::vector<std::string> args;
            const char* text;
        } cases[] = {
            {{"VMware", "1"}, "entry arg: vdiMode ppid [host:port]"},
            {{"VMware", "1", "127.0.0.1:1", "x"}, "entry arg: vdiMode ppid [host:port]"},
            {{"vmware", "1", "127.0.0.1:1"}, "wrong arg: vdiMode"},
            {{"VMware", "1", ":7000"}, "wrong arg: host:port"},
        };
        for (const auto& k : cases)
        {
            SCOPED_TRACE(k.text);
            EngineProcess engine("");
            engine.Start(k.args);
            EXPECT_EQ(255, engine.WaitExit(c_exitBoundMs));
            EXPECT_NE(std::string::npos, engine.Output().find(k.text)) << engine.Output();
        }
    }
}
