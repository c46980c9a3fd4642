// The engine's start: which entry runs with which arguments, by command line and by the
// presence of the developer marker beside the program.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Abort.h"
#include "Support/PlaceFile.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"

using ::testing::HasSubstr;

namespace
{
    namespace fs = boost::filesystem;

    // A copy of the probe program in a folder of its own, with or without "debug.mode".
    class ProbeCopy
    {
    public:
        explicit ProbeCopy(bool debugMarker)
        {
            m_exe = m_dir.Path() / "EntryProbe";
            TestSupport::PlaceFile(ENTRY_PROBE_PATH, m_exe);
            if (debugMarker) std::ofstream((m_dir.Path() / "debug.mode").string()) << "";
        }

        // The probe's start-up log file goes to the probe's folder, not the shared temporary one.
        TestSupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& argv0 = {}) const
        {
            const char* prev = std::getenv("TMPDIR");
            const std::string saved = prev ? prev : "";
            ::setenv("TMPDIR", m_dir.Path().c_str(), 1);
            auto res = TestSupport::RunProcess(m_exe.string(), args, {}, argv0);
            if (prev)
                ::setenv("TMPDIR", saved.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
            return res;
        }

        const fs::path& Exe() const { return m_exe; }

    private:
        TestSupport::TempDir m_dir{fs::path(ENTRY_PROBE_PATH).parent_path()};
        fs::path m_exe;
    };

    const std::string c_listHead = "\nRegistered items:\n";

    // The names of the item list that ends the output, in the order printed. Modules of the
    // program add entries of their own, so tests look for the probe's among them.
    std::vector<std::string> ItemList(const std::string& out)
    {
        std::vector<std::string> names;
        auto pos = out.find(c_listHead);
        if (pos == std::string::npos) return names;
        std::istringstream lines(out.substr(pos + c_listHead.size()));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("    ", 0) == 0) names.push_back(line.substr(4));
        return names;
    }
}

TEST(EntryRun, ChoiceOfEntryByCommandLineAndMarker)
{
    struct Case
    {
        std::vector<std::string> args;
        bool marker;
        std::string out;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{}, false, "ran app []\n", 7},
        {{}, true, "ran app []\n", 7},
        {{"/entry", "LogDecr", "f.log"}, true, "ran LogDecr [f.log]\n", 0},
        {{"/entry", "LogDecr", "f.log"}, false, "ran app [/entry|LogDecr|f.log]\n", 7},
        {{"/entry"}, true, "ran app [/entry]\n", 7},
        {{"/entry"}, false, "ran app [/entry]\n", 7},
        {{"/Entry", "LogDecr"}, true, "ran app [/Entry|LogDecr]\n", 7},
        {{"x", "/entry", "LogDecr"}, true, "ran app [x|/entry|LogDecr]\n", 7},
        // The markers cut the command line; the entry sees the main part only.
        {{"a", "b", "{", "c", "d"}, false, "ran app [a|b]\n", 7},
        {{"a", "b", "}", "c", "d"}, false, "ran app [c|d]\n", 7},
        {{"a", "}", "b", "{", "c"}, false, "ran app [b|{|c]\n", 7},
        {{"/entry", "LogDecr", "x", "{", "y"}, true, "ran LogDecr [x]\n", 0},
    };
    const ProbeCopy withMarker(true), withoutMarker(false);
    for (const auto& c : cases)
    {
        std::string cmd;
        for (const auto& a : c.args) cmd += " " + a;
        SCOPED_TRACE("args:" + cmd + (c.marker ? " (debug.mode)" : ""));
        auto res = (c.marker ? withMarker : withoutMarker).Run(c.args);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.exitCode, c.exitCode);
        EXPECT_EQ(res.err, "");
    }
}

TEST(EntryRun, UnknownNameAndHelpPrintTheItemListInByteOrder)
{
    const ProbeCopy probe(true);
    struct Case
    {
        std::vector<std::string> args;
        std::string head;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{"/entry", "nosuch"}, "AppEntry: can't found item nosuch\n", 255},
        {{"/entry", "entry_help"}, "Use: application.exe /entry <item name> [item params]\n", 0},
        {{"/entry", ""}, "Use: application.exe /entry <item name> [item params]\n", 0},
    };
    for (const auto& c : cases)
    {
        auto res = probe.Run(c.args);
        EXPECT_EQ(res.exitCode, c.exitCode);
        EXPECT_EQ(res.out.substr(0, c.head.size() + c_listHead.size()), c.head + c_listHead);
        auto names = ItemList(res.out);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << res.out;
        for (const char* name : {"EmptyHandler", "ExeText", "LogDecr", "OutOfRange", "Thrower", "app", "entry_help"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        // Byte order: upper-case names before lower-case ones.
        EXPECT_LT(std::find(names.begin(), names.end(), "Thrower"), std::find(names.begin(), names.end(), "app"));
    }
}

TEST(EntryRun, MarkerMayBeAFolder)
{
    ProbeCopy probe(false);
    fs::create_directory(probe.Exe().parent_path() / "debug.mode");
    EXPECT_EQ(probe.Run({"/entry", "LogDecr"}).out, "ran LogDecr []\n");
}

TEST(EntryRun, FailuresEndTheProcessThroughTheFatalPath)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string errText;
    };
    const std::vector<Case> cases = {
        {{"/entry", "Thrower"},
         "Halt on unexpected exception at location Utils::AppEntry::Run\n"
         "Exception type 'std::runtime_error' info 'entry failed'\n"},
        {{"/entry", "OutOfRange"}, "Exception type 'std::out_of_range' info 'invalid deque<T> subscript'"},
        {{"/entry", "EmptyHandler"}, "\n>>>\nboost::bad_function_call\n<<<\n"},
        {{"a", "{", "b", "{"}, "\n>>>\nleftSide\n<<<\n"},
    };
    const ProbeCopy probe(true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args.back());
        auto res = probe.Run(c.args);
        EXPECT_EQ(res.exitCode, Platform::c_abnormalExitCode);
        EXPECT_THAT(res.err, HasSubstr("\n\nAborted! "));
        EXPECT_THAT(res.err, HasSubstr(c.errText));
    }
}

TEST(EntryRun, DuplicateEntryNameStopsTheStart)
{
    const ProbeCopy probe(true);
    ::setenv("PROBE_DUPLICATE_ENTRY", "1", 1);
    auto res = probe.Run({});
    ::unsetenv("PROBE_DUPLICATE_ENTRY");
    EXPECT_EQ(res.exitCode, Platform::c_abnormalExitCode);
    EXPECT_THAT(res.err, HasSubstr("\n>>>\nDuplicate AppEntry item: app\n<<<\n"));
    EXPECT_EQ(res.out, "");
}

TEST(EntryRun, ExecutablePathAndCommandLineText)
{
    const ProbeCopy probe(true);
    const std::string exe = probe.Exe().string();
    auto res = probe.Run({"/entry", "ExeText", "p", "{", "q"});
    EXPECT_EQ(res.out, "    main[4]: " + exe + " /entry ExeText p \n" + "splitted[2]: " + exe + " q \n" + "Binary: " +
                           exe + "\n");
    // Started by a bare name, or by a full path that names nothing, the path still
    // resolves to the running program; the arguments keep what was given.
    for (const std::string argv0 : {"EntryProbe", "/no/such/EntryProbe"})
    {
        res = probe.Run({"/entry", "ExeText"}, argv0);
        EXPECT_EQ(res.out, "    main[3]: " + argv0 + " /entry ExeText \n" + "splitted[1]: " + argv0 + " \n" +
                               "Binary: " + exe + "\n");
    }
}

// What start-up writes to the log before the entry runs: "main()" on "Loading", then the
// banner with the command line; the entry chosen and the exit code follow the marker rules.
TEST(EntryRun, StartLogBannerAndArguments)
{
    struct Case
    {
        std::vector<std::string> args;
        bool marker;
        std::string ran;
        std::string argsText;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{"--start-log"}, false, "ran app [--start-log]", "    main[2]: EXE --start-log \nsplitted[1]: EXE \n", 7},
        {{"--start-log", "{", "x", "y"}, true, "ran app [--start-log]",
         "    main[2]: EXE --start-log \nsplitted[3]: EXE x y \n", 7},
        {{"/entry", "LogDecr", "--start-log"}, true, "ran LogDecr [--start-log]",
         "    main[4]: EXE /entry LogDecr --start-log \nsplitted[1]: EXE \n", 0},
        {{"/entry", "LogDecr", "--start-log"}, false, "ran app [/entry|LogDecr|--start-log]",
         "    main[4]: EXE /entry LogDecr --start-log \nsplitted[1]: EXE \n", 7},
    };
    const ProbeCopy withMarker(true), withoutMarker(false);
    for (const auto& c : cases)
    {
        const ProbeCopy& probe = c.marker ? withMarker : withoutMarker;
        std::string cmd;
        for (const auto& a : c.args) cmd += " " + a;
        SCOPED_TRACE("args:" + cmd + (c.marker ? " (debug.mode)" : ""));
        std::string argsText = c.argsText;
        for (auto at = argsText.find("EXE"); at != std::string::npos; at = argsText.find("EXE"))
            argsText.replace(at, 3, probe.Exe().string());
        const std::string banner = "R.Loading|Info|main()\n"
                                   "R.UtilsDebugLog|Info|\n"
                                   "R.UtilsDebugLog|Info|------------------------------------\n"
                                   "R.UtilsDebugLog|Info|\n"
                                   "R.UtilsDebugLog|Info| Started...\n"
                                   "R.UtilsDebugLog|Info|ARGS:\n" +
                                   argsText + "Binary: " + probe.Exe().string() + "\n\n" +
                                   "R.UtilsDebugLog|Info|\n"
                                   "-- end of start records\n";

        const auto res = probe.Run(c.args);
        EXPECT_EQ(res.exitCode, c.exitCode);
        EXPECT_EQ(res.out.substr(0, c.ran.size() + 1), c.ran + "\n");
        const auto from = res.out.find("R.Loading|Info|main()");
        ASSERT_NE(from, std::string::npos) << res.out;
        EXPECT_EQ(res.out.substr(from), banner);
        EXPECT_EQ(res.err, "");
    }
}

// Qt messages reach the node "QtMsg" under tags of their own, at the node's levels; traced
// exceptions reach "ESS" as plain text; after main, Qt's own handler has the messages again.
TEST(EntryRun, QtMessagesAndExceptionsGoToTheLog)
{
    struct Case
    {
        int level;
        std::vector<std::string> qtLines;
        bool essRecord;
    };
    const std::string info = "R.QtMsg|QtInfo|info plain";
    const std::string warning = "R.QtMsg|QtWarning|[net] warn full @ f.cpp:12 void fn()";
    const std::string debug = "R.QtMsg|QtDebug|debug function only @ void fn()";
    const std::string critical = "R.QtMsg|QtCritical|critical file only @ g.cpp:3";
    const std::vector<Case> cases = {
        {7, {info, warning, debug, critical}, true},
        {5, {warning, critical}, true},
        {2, {critical}, true},
        {1, {}, false},
    };
    const ProbeCopy probe(true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE("level " + std::to_string(c.level));
        const auto res = probe.Run({"/entry", "LogProbe", std::to_string(c.level)});
        EXPECT_EQ(res.exitCode, 0);
        std::vector<std::string> qtLines;
        std::istringstream lines(res.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("R.QtMsg|Qt", 0) == 0) qtLines.push_back(line);
        EXPECT_EQ(qtLines, c.qtLines);
        const std::string essHead = "R.ESS|Error|Exception \n>>>\ntraced {0}\n<<<\nESS::Exception in thread main";
        EXPECT_EQ(res.out.find(essHead) != std::string::npos, c.essRecord) << res.out;
        EXPECT_EQ(res.out.find("not traced"), std::string::npos);
        EXPECT_EQ(res.out.find("after main"), std::string::npos);
        EXPECT_THAT(res.err, HasSubstr("after main"));
    }
}
