// The engine program as the plug-in starts it: `Sonorel <VDI mode> <parent pid> <host:port>`,
// against a controller written here from the control tables, over real loopback TCP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineProcess.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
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
        EXPECT_EQ(0u, info["os"].get<std::string>().find("Name: "));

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
