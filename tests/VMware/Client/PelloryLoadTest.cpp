// The built plug-in, loaded with dlopen by a host that plays the client: one process per
// scenario, the plug-in in a folder of its own with the scenario's config.ini.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Support/PlaceFile.h"
#include "Support/PulseDaemon.h"
#include "Support/Subprocess.h"

namespace
{
    namespace fs = boost::filesystem;

    // A folder beside the built library (same file system, so the library can be hard-linked
    // instead of copied), removed afterwards.
    class PluginFolder
    {
    public:
        // Each % becomes a random hexadecimal digit, so tests running side by side get different
        // folders. The root is set in the initializer list because Library() and the steps below
        // build their paths from it.
        explicit PluginFolder(const std::string& configIni)
            : m_root(fs::path(PELLORY_PATH).parent_path() / fs::unique_path("pellory-test-%%%%-%%%%"))
        {
            // The depth matters: the scenario program takes the folder two levels above the
            // library as the root and expects the engine and SonorelStandIn there. Creating this
            // folder creates the root too.
            fs::create_directories(m_root / "plugin");
            fs::create_directories(m_root / "data");
            TestSupport::PlaceFile(PELLORY_PATH, Library());
            // The stand-in engine, for the scenario to put where the plug-in looks for it.
            fs::copy_file(STANDIN_ENGINE_PATH, m_root / "SonorelStandIn");
            // An empty text leaves the folder without a config.ini, which is not the same case as
            // an empty file.
            if (!configIni.empty())
            {
                // The inner scope closes the stream, so the settings are written out before a host
                // process can read them.
                fs::ofstream f(m_root / "plugin" / "config.ini");
                f << configIni;
            }
        }
        ~PluginFolder()
        {
            // The overload with an error code reports a failed removal instead of throwing; an
            // exception leaving a destructor would end the whole test program.
            boost::system::error_code ec;
            fs::remove_all(m_root, ec);
        }

        fs::path Library() const { return m_root / "plugin" / "libPellory.so"; }
        // The scenario program points XDG_DATA_HOME and TMPDIR here, so what is written below them
        // goes away with the root.
        fs::path DataFolder() const { return m_root / "data"; }

    private:
        fs::path m_root;
    };

    // One run of the scenario program: which scenario, with which settings, and what its output
    // must and must not contain. Several rows may share a scenario, as the two "accepted" ones do,
    // but each needs its own label because the label becomes the test's name.
    struct Scenario
    {
        const char* label;
        // Looked up by the program first as a whole, then without a leading "ex-": "ex-echo" runs
        // "echo" through the extended entry, while "ex-rebind" has a function of its own.
        const char* scenario;
        const char* configIni;
        std::vector<std::string> expectedOutput;
        // The default lets a row leave out this last list; only rows that forbid a text need to
        // give it.
        std::vector<std::string> absentOutput = {};
    };

    // Shows the label in GoogleTest's messages in place of a dump of the structure's bytes.
    void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

    class PelloryLoadTest : public ::testing::TestWithParam<Scenario> {};

    TEST_P(PelloryLoadTest, HostScenarioPasses)
    {
        const Scenario& s = GetParam();
        // Must outlive the run: its destructor deletes the library and the data folder, here only
        // after all checks are done.
        PluginFolder folder(s.configIni);
        const TestSupport::ProcessResult r = TestSupport::RunProcess(
            PELLORY_SCENARIO_PATH, {s.scenario, folder.Library().string(), folder.DataFolder().string()});
        // The program returns 1 for a failed check or load and 2 for a wrong call or unknown
        // scenario; both output streams are shown, as a crash may explain itself only on the error
        // stream.
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // Printed after the plug-in is unloaded, so a process that ends early with exit code 0
        // does not count as passed.
        EXPECT_NE(r.out.find("[host] scenario passed"), std::string::npos) << r.out;
        // Plain substring searches: neither the order of the texts nor how often they occur is
        // checked.
        for (const std::string& text : s.expectedOutput)
            EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
        for (const std::string& text : s.absentOutput)
            EXPECT_EQ(r.out.find(text), std::string::npos) << "unexpected: " << text << "\n" << r.out;
    }

    // "LogToCout" takes effect only when config.ini is read from the plug-in's own folder: the
    // host program lies elsewhere.
    const char* const c_cout = "LogToCout = true\n";

    // A row that expects log text must switch LogToCout on, since only standard output is
    // searched. Rows with an empty configuration therefore expect nothing and rely on the
    // scenario's own checks.
    INSTANTIATE_TEST_SUITE_P(
        Scenarios, PelloryLoadTest,
        ::testing::Values(
            Scenario{"InvalidTablesRefusedWithoutInit", "invalid-tables", "", {}},
            Scenario{"FailingInitRefused", "init-fails", "", {}},
            Scenario{"ExceptionInStartRefused", "init-throws", "", {}},
            Scenario{"DefaultEntryRegistersAndOpens",
                     "default-entry",
                     c_cout,
                     {"Entry: StartVdiSonorel", "Run TCP socket transport", "StartClient",
                      "VirtualChannelOpen 'ZaZoDAv' OK, server: desk-01", "ConnectionEventProc eventType: 2"}},
            Scenario{"EchoEntryReassemblesAndMapsWrites",
                     "echo",
                     "LogToCout = true\nVMwareClientEntryPoint = VMwareEchoTest\n",
                     {"Entry: VMwareEchoTest", "SendPacket cannot send packet, ll queue is full",
                      "List to send size > 32"}},
            Scenario{"UndefinedEntryRefused",
                     "refused",
                     "LogToCout = true\nVMwareClientEntryPoint = Undefined\n",
                     {"Entry: Undefined"},
                     {"ConnectionEventProc"}},
            // The extended entry: the same start and core over the client's extended table.
            Scenario{"ExtendedInvalidTablesRefusedWithoutInit", "ex-invalid-tables", "", {}},
            Scenario{"ExtendedFailingInitRefused", "ex-init-fails", "", {}},
            Scenario{"ExtendedDefaultEntryRegistersAndOpens",
                     "ex-default-entry",
                     c_cout,
                     {"Entry: StartVdiSonorel", "VirtualChannelOpen 'ZaZoDAv' OK, server: desk-01",
                      "ConnectionEventProc eventType: 2"}},
            Scenario{"ExtendedEchoEntryReassemblesAndMapsWrites",
                     "ex-echo",
                     "LogToCout = true\nVMwareClientEntryPoint = VMwareEchoTest\n",
                     {"Entry: VMwareEchoTest", "SendPacket cannot send packet, ll queue is full"}},
            Scenario{"ExtendedEntryBindsOnceRegistered",
                     "ex-rebind",
                     "LogToCout = true\nVMwareClientEntryPoint = VMwareEchoTest\n",
                     {"VirtualChannelEntryEx called again; the plug-in starts once per process"}},
            // The default entry end to end: the desktop's session, the bridge, a stand-in engine.
            Scenario{"BridgeRelaysBothWaysAndRefusesStrangers",
                     "bridge-relay",
                     c_cout,
                     {"OnStateChanged, TcpClient: Connected", "StartRemoteModule", "LaunchMediaExe: success",
                      "refused: not the launched engine", "new connection is ignored, already have connected socket",
                      "Delivering"}},
            Scenario{"BridgeRelaunchesThreeTimesThenStops",
                     "bridge-restarts",
                     c_cout,
                     {"On Disc from client (Sonorel) side. Restart: true",
                      "On Disc from client (Sonorel) side. Restart: false"}},
            Scenario{"BridgeSessionRecoversFromFailedWrite",
                     "bridge-write-failure",
                     c_cout,
                     {"VirtualChannelWrite to channel 'ZaZoDAv', handle: 81 failed: 5",
                      "Offering the link to the session again after a failed write",
                      "Link carries again after a failed write"}},
            Scenario{"BridgeSurvivesMissingEngine",
                     "bridge-missing-engine",
                     c_cout,
                     {"LaunchMediaExe: cannot find MediaExe file by path", "LaunchMediaExe: success"}},
            Scenario{"BridgeRefusesEngineOthersCanWrite",
                     "bridge-untrusted-engine",
                     c_cout,
                     {"LaunchMediaExe: refusing MediaExe", "Sonorel' is writable by others (mode 0757)",
                      "LaunchMediaExe: success"}},
            // A value that does not convert keeps its default; the client's process goes on.
            Scenario{"BadConfigValueKeepsDefault",
                     "accepted",
                     "LogToCout = true\nWinMinWidth = wide\n",
                     {"config.ini: bad value of WinMinWidth (line 2), the default 320 stays",
                      "CreateDriver, Driver accessible."}},
            Scenario{"BadConsoleSwitchIgnored",
                     "accepted",
                     "LogToCout = true\nVMwareModuleShowConsole = maybe\n",
                     {"VMwareModuleShowConsole ignored", "CreateDriver, Driver accessible."}}),
        [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

    // The developer setting DoCrashJSON: a complete one crashes the client's process on time
    // (the crash reporter ends it); anything else arms nothing and says nothing.
    TEST(PelloryDelayedCrash, OnlyACompleteSettingCrashes)
    {
        // The first two rows are complete. The others each spoil one thing: a time of 0, no crash
        // type, an unknown type, an unknown thread, and text that is not JSON.
        const struct
        {
            const char* json;
            bool crashes;
        } cases[] = {
            {R"({"time_ms": 200, "crash_type": "Assert"})", true},
            {R"({"time_ms": 200, "crash_type": "ESS", "thread_name": "+u"})", true},
            {R"({"time_ms": 0, "crash_type": "Assert"})", false},
            {R"({"time_ms": 200})", false},
            {R"({"time_ms": 200, "crash_type": "Nonsense"})", false},
            {R"({"time_ms": 200, "crash_type": "Assert", "thread_name": "NoSuchThread"})", false},
            {"not json", false},
        };
        // Every row gets a new folder and process, because the plug-in starts once per process and
        // a crash takes the process with it.
        for (const auto& k : cases)
        {
            SCOPED_TRACE(k.json);
            // c_cout ends with a line break, so the JSON starts a line of its own; it has to stay
            // on that one line of config.ini.
            PluginFolder folder(std::string(c_cout) + "DoCrashJSON = " + k.json + "\n");
            // The scenario sleeps 1500 ms after connecting, so a crash set for 200 ms has about
            // 1300 ms to spare.
            const TestSupport::ProcessResult r = TestSupport::RunProcess(
                PELLORY_SCENARIO_PATH, {"run-a-while", folder.Library().string(), folder.DataFolder().string()});
            // Searched for in both kinds of row: it tells a crash that was armed from a process
            // that failed for some other reason.
            const bool armed = r.out.find("DoCrashJSON setup. Going to crash in time") != std::string::npos;
            EXPECT_EQ(k.crashes, armed) << r.out;
            if (k.crashes)
            {
                // The host prints "still running" only after its sleep, so its absence shows that
                // the process ended before that, not during the shutdown that follows.
                EXPECT_NE(0, r.exitCode) << r.out;
                EXPECT_EQ(std::string::npos, r.out.find("[host] still running")) << r.out;
            }
            else
            {
                EXPECT_EQ(0, r.exitCode) << r.out << r.err;
                EXPECT_NE(std::string::npos, r.out.find("[host] scenario passed")) << r.out;
            }
        }
    }

    // The built engine where the plug-in expects it, on a private sound server: the desktop's
    // side of the session receives the engine's ClientInfo through the plug-in's relay.
    TEST(PelloryRealEngine, DesktopSideReceivesClientInfo)
    {
        TestSupport::PulseDaemon daemon;
        // Skipping returns from the test at once, so without a sound server no environment is
        // changed and no process is started.
        if (!daemon.Running()) GTEST_SKIP() << daemon.SkipReason();
        // This and the engine path have to be in the environment before the run, because the child
        // process inherits them; the scenario reads SONOREL_ENGINE and fails a check if it is not
        // set.
        daemon.ExportEnvironment();
        ::setenv("SONOREL_ENGINE", SONOREL_ENGINE_PATH, 1);
        PluginFolder folder(c_cout);
        // The scenario places the engine in the root folder itself and waits up to 30 s for the
        // ClientInfo. The variable is removed after the run so that later tests in this process do
        // not inherit it.
        const TestSupport::ProcessResult r = TestSupport::RunProcess(
            PELLORY_SCENARIO_PATH, {"bridge-real-engine", folder.Library().string(), folder.DataFolder().string()});
        ::unsetenv("SONOREL_ENGINE");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[host] scenario passed"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("LaunchMediaExe: success"), std::string::npos) << r.out;
    }
}
