// The "udp" log direction made by the log set-up from the configuration: a local collector
// gets the records, the ";off" switch, a bad address, and the release of the undo handle.
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../TarselAppSetup/ChildCheck.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvNetTestSupport.h"
#include "ESS/Exceptions.h"
#include "TarselAppSetup/LogSetup.h"

namespace fs = boost::filesystem;
using CvNetTest::RawSocket;

namespace
{
    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(false));

    // Runs in a child: the log set-up happens once per process.
    struct UdpChild
    {
        TestSupport::ChildCheck check;
        fs::path sandbox = TestSupport::ChildSandbox();
        RawSocket collector{SOCK_DGRAM};
        int port = collector.BindLoopback();

        std::unique_ptr<AppUtils::AppConfig> Config(const std::string& udpValue)
        {
            TestSupport::WriteAll(sandbox / "app" / "config.ini", "LogToUdp = " + udpValue + "\r\n");
            AppUtils::AppConfigParams p;
            p.m_configFile = (sandbox / "app" / "config.ini").wstring();
            p.m_appDir = sandbox / "app";
            return std::make_unique<AppUtils::AppConfig>(p);
        }
        std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
        AppUtils::LogSetupInfo Setup(const std::string& udpValue)
        {
            auto cfg = Config(udpValue);
            return AppUtils::SetupLogFromConfig(
                *cfg, AppUtils::AppPaths(L"", L"Sonorel", L"Sonorel", AppUtils::TarselAppMode::VdiModule, L"VMware"));
        }
        static void Log(const char* text) { CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Important, text); }

        // Datagrams until one holds `marker`; false when none does within the wait.
        bool ReceiveUntil(const std::string& marker, std::vector<std::string>& got, int waitMs)
        {
            for (;;)
            {
                pollfd p{collector.Fd(), POLLIN, 0};
                if (::poll(&p, 1, waitMs) != 1) return false;
                auto d = collector.ReceiveFrom();
                if (!d) return false;
                got.push_back(d->first);
                if (d->first.find(marker) != std::string::npos) return true;
            }
        }
        static bool AnyHas(const std::vector<std::string>& got, const std::string& text)
        {
            for (const auto& d : got)
                if (d.find(text) != std::string::npos) return true;
            return false;
        }
        std::vector<std::string> DirectionIds()
        {
            std::vector<std::string> ids;
            for (const auto& d : CvLogV2::GetLogRoot().Directions()) ids.push_back(d.id);
            return ids;
        }
        [[noreturn]] void Finish()
        {
            fs::remove_all(sandbox);
            check.Finish();
        }
    };

    void RecordsReachTheCollector(const std::string& suffix)
    {
        UdpChild c;
        UdpChild::Log("record-before-setup");
        auto res = std::make_unique<AppUtils::LogSetupInfo>(c.Setup(c.Address() + suffix));
        c.check.Expect(res->m_undo != nullptr, "undo handle");
        c.check.Expect(c.DirectionIds() == std::vector<std::string>{"file", "udp"}, "directions file, udp");

        UdpChild::Log("record-after-setup");
        std::vector<std::string> got;
        c.check.Expect(c.ReceiveUntil("record-after-setup", got, 5000), "new record arrives");
        // Records of the start are replayed through the new directions, with "_" before the path.
        c.check.Expect(UdpChild::AnyHas(got, "[_R") && UdpChild::AnyHas(got, "record-before-setup"), "replayed record");
        c.check.Expect(UdpChild::AnyHas(got, "Direction setup for config.ini is completed"), "set-up report");

        // A copy shares the handle: the direction stays until the last one goes.
        auto copy = std::make_unique<AppUtils::LogSetupInfo>(*res);
        res.reset();
        c.check.Expect(c.DirectionIds() == std::vector<std::string>{"file", "udp"}, "udp stays while a copy lives");
        copy.reset();
        c.check.Expect(c.DirectionIds() == std::vector<std::string>{"file"}, "udp removed, file stays");
        c.Finish();
    }

    void OffSwitchStartsDisabled()
    {
        UdpChild c;
        const AppUtils::LogSetupInfo res = c.Setup(c.Address() + ";off");
        c.check.Expect(res.m_undo != nullptr, "undo handle");
        const auto dirs = CvLogV2::GetLogRoot().Directions();
        const auto* udp = dirs.Find("udp");
        c.check.Expect(udp && udp->device->Info().find(L"disabled") != std::wstring::npos, "udp added disabled");
        UdpChild::Log("record-while-off");
        std::vector<std::string> got;
        c.check.Expect(!c.ReceiveUntil("record-while-off", got, 300) && got.empty(), "nothing sent");
        c.Finish();
    }

    // The address is checked before anything changes; the set-up may then be run again.
    void BadAddressChangesNothing()
    {
        UdpChild c;
        bool thrown = false;
        try
        {
            c.Setup("no-port-here");
        }
        catch (const ESS::Exception&)
        {
            thrown = true;
        }
        c.check.Expect(thrown, "bad address raises");
        c.check.Expect(c.DirectionIds() == std::vector<std::string>{CvLogV2::c_defaultTmpFileId,
                                                                    CvLogV2::c_defaultMemStoreId},
                       "start-up directions kept");
        const AppUtils::LogSetupInfo res = c.Setup(c.Address());
        c.check.Expect(c.DirectionIds() == std::vector<std::string>{"file", "udp"}, "second set-up works");
        c.Finish();
    }
}

TEST(LogUdpSetup, RecordsReachTheCollectorUntilTheHandleIsReleased)
{
    // Any switch other than "off" (exactly) leaves the output enabled.
    for (const char* suffix : {"", ";on", ";OFF", ";"})
    {
        SCOPED_TRACE(suffix);
        EXPECT_CHILD_PASSES(RecordsReachTheCollector(suffix));
    }
}

TEST(LogUdpSetup, OffSwitchStartsTheOutputDisabled)
{
    EXPECT_CHILD_PASSES(OffSwitchStartsDisabled());
}

TEST(LogUdpSetup, BadAddressRaisesAndChangesNothing)
{
    EXPECT_CHILD_PASSES(BadAddressChangesNothing());
}
