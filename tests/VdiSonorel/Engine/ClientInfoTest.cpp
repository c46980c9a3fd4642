// The engine's self-description and its developer crash setting, without a running engine.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AppUtils/AppConfig.h"
#include "Platform/Abort.h"
#include "Support/ProgramName.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"
#include "VdiSonorel/ClientInfo.h"
#include "VdiSonorel/CrashTestHooks.h"
#include "WinEmu/OsVersion.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    // The message threads need the program's delayed initialisation.
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    struct ArchRow
    {
        std::int32_t code;
        const char* name;
    };

    class CpuArchTable : public testing::TestWithParam<ArchRow> {};

    TEST_P(CpuArchTable, NamesTheArchitectureCode)
    {
        EXPECT_EQ(GetParam().name, VdiSonorel::CpuArchName(GetParam().code));
    }

    // Code 4 is what the version record holds for a system that calls itself "x64": AMD64.
    INSTANTIATE_TEST_SUITE_P(Codes, CpuArchTable,
                             testing::Values(ArchRow{1, "AMD64"}, ArchRow{2, "ARM"}, ArchRow{3, "ARM64"},
                                             ArchRow{4, "AMD64"}, ArchRow{5, "i386"}, ArchRow{9, "Unknown(9)"},
                                             ArchRow{0, "Unknown(0)"}, ArchRow{-3, "Unknown(-3)"}));

    TEST(ClientInfo, CpuArchAndOsDescribeThisMachine)
    {
        const nlohmann::ordered_json info =
            nlohmann::ordered_json::parse(Utils::UnicodeToUtf8(VdiSonorel::ClientInfoJson()));
        const Platform::OsVersionReader os = Platform::GetOsVersion();
        EXPECT_EQ(VdiSonorel::CpuArchName(os.m_architecture), info["cpuArch"].get<std::string>());

        // Three lines: the short name, the full name, the version and build.
        const std::string text = info["os"].get<std::string>();
        EXPECT_EQ(Utils::UnicodeToUtf8(VdiSonorel::OsText()), text);
        const std::string expected = "Name: " + Utils::UnicodeToUtf8(os.m_shortName) + "\nNameFull: " +
                                     Utils::UnicodeToUtf8(os.m_fullName) + "\nVersion: " +
                                     Utils::UnicodeToUtf8(os.VersionText()) + "." + std::to_string(os.m_build);
        EXPECT_EQ(expected, text);
        EXPECT_FALSE(os.m_shortName.empty());
        // Worked out once: the same object on every call.
        EXPECT_EQ(&VdiSonorel::OsText(), &VdiSonorel::OsText());
    }

    // ---- the crash setting

    struct CrashRow
    {
        const char* label;
        const char* json;
        bool armed;
    };

    void PrintTo(const CrashRow& r, std::ostream* os) { *os << r.label; }

    class CrashSetting : public testing::TestWithParam<CrashRow>
    {
    protected:
        static const AppUtils::AppConfig& Config()
        {
            // Every option at its default: the setting itself is empty, nothing is armed.
            static const AppUtils::AppConfig config(AppUtils::AppConfigParams{L"/nonexistent/config.ini", "/nonexistent"});
            return config;
        }
    };

    // Armed timers are an hour away: the hooks go, and their timer with them, long before.
    TEST_P(CrashSetting, ArmsOnlyAWellFormedRequest)
    {
        iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
        bool armed = !GetParam().armed;
        iCore::MsgThreadFnBlocked(thread, [&] {
            VdiSonorel::CrashTestHooks hooks(Config());
            armed = hooks.SetupFromJson(Utils::JsonNode(Utils::Utf8ToUnicode(GetParam().json)));
        });
        EXPECT_EQ(GetParam().armed, armed);
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, CrashSetting,
        testing::Values(
            CrashRow{"Armed", R"({"time_ms": 3600000, "thread_name": "", "crash_type": "Assert"})", true},
            CrashRow{"ArmedWithoutThreadName", R"({"time_ms": 3600000, "crash_type": "AV"})", true},
            CrashRow{"ArmedForAThreadTheCrasherKnows", R"({"time_ms": 3600000, "thread_name": "+u", "crash_type": "std"})",
                     true},
            CrashRow{"ZeroDelay", R"({"time_ms": 0, "crash_type": "Assert"})", false},
            CrashRow{"NegativeDelay", R"({"time_ms": -5, "crash_type": "Assert"})", false},
            CrashRow{"NoDelay", R"({"crash_type": "Assert"})", false},
            CrashRow{"NoType", R"({"time_ms": 5000})", false},
            CrashRow{"TypeInLowerCase", R"({"time_ms": 5000, "crash_type": "assert"})", false},
            CrashRow{"UnknownType", R"({"time_ms": 5000, "crash_type": "Boom"})", false},
            // The hooks register no thread: a name the crasher would look up is refused.
            CrashRow{"UnregisteredThreadName", R"({"time_ms": 5000, "thread_name": "Net", "crash_type": "Assert"})",
                     false}),
        [](const testing::TestParamInfo<CrashRow>& i) { return std::string(i.param.label); });

    // A delay that is no number, or one the timer cannot take (low 32 bits 0), raises.
    TEST(CrashSettingRaises, DelayNotANumberOrOutOfTheTimersRange)
    {
        iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
        iCore::MsgThreadFnBlocked(thread, [&] {
            static const AppUtils::AppConfig config(AppUtils::AppConfigParams{L"/nonexistent/config.ini", "/nonexistent"});
            VdiSonorel::CrashTestHooks hooks(config);
            EXPECT_ANY_THROW(hooks.SetupFromJson(Utils::JsonNode(L"{\"time_ms\": \"soon\", \"crash_type\": \"Assert\"}")));
            EXPECT_ANY_THROW(
                hooks.SetupFromJson(Utils::JsonNode(L"{\"time_ms\": 4294967296, \"crash_type\": \"Assert\"}")));
        });
    }
}

// The help text's example, with a short delay: the process ends through the fatal path.
TEST(CrashSettingDeathTest, ArmedAssertEndsTheProcessAfterTheDelay)
{
    EXPECT_EXIT(
        {
            static const AppUtils::AppConfig config(AppUtils::AppConfigParams{L"/nonexistent/config.ini", "/nonexistent"});
            iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
            iCore::MsgThreadFnBlocked(thread, [&] {
                auto* hooks = new VdiSonorel::CrashTestHooks(config);   // lives until the crash
                hooks->SetupFromJson(Utils::JsonNode(L"{\"time_ms\": 50, \"thread_name\": \"\", \"crash_type\": \"Assert\"}"));
            });
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::exit(0);
        },
        ::testing::ExitedWithCode(Platform::c_abnormalExitCode), "");
}
