#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvLogV2/Output/LogEncFileOutputV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "TarselAppSetup/LogSetup.h"
#include "ChildCheck.h"

namespace fs = boost::filesystem;

namespace
{
    struct Child
    {
        TestSupport::ChildCheck check;
        fs::path sandbox = TestSupport::ChildSandbox();
        fs::path logs = sandbox / "user" / "Sonorel" / "CvSpVdiModule" / "VMware" / "Logs";

        std::unique_ptr<AppUtils::AppConfig> Config(const std::string& text)
        {
            TestSupport::WriteAll(sandbox / "app" / "config.ini", text);
            AppUtils::AppConfigParams p;
            p.m_configFile = (sandbox / "app" / "config.ini").wstring();
            p.m_appDir = sandbox / "app";
            return std::make_unique<AppUtils::AppConfig>(p);
        }
        AppUtils::AppPaths Paths()
        {
            return AppUtils::AppPaths(L"", L"Sonorel", L"Sonorel", AppUtils::TarselAppMode::VdiModule, L"VMware");
        }
        fs::path OldFile(const fs::path& p, int age)
        {
            fs::create_directories(p.parent_path());
            TestSupport::WriteAll(p, "old");
            fs::last_write_time(p, std::time(nullptr) - 1000 - age);
            return p;
        }
        // The enciphered log file as text.
        std::string Decoded(const std::wstring& file)
        {
            const fs::path out = sandbox / "decoded.txt";
            const std::string err = CvLogV2::DecodeLogFile(file, out.wstring());
            check.Expect(err.empty(), "decode: " + err);
            return TestSupport::ReadAll(out);
        }
        std::wstring TmpFile()
        {
            const CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
            const auto* d = dirs.Find(CvLogV2::c_defaultTmpFileId);
            auto* dev = d ? dynamic_cast<CvLogV2::LogFileOutputBase*>(d->device.get()) : nullptr;
            return dev ? dev->FilePath() : std::wstring();
        }
        [[noreturn]] void Finish()
        {
            fs::remove_all(sandbox);
            check.Finish();
        }
    };

    void ReplayAndClean()
    {
        Child c;
        const std::wstring tmp = c.TmpFile();
        c.check.Expect(!tmp.empty() && fs::exists(tmp), "start-up temporary file");
        CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Important, "record-before-setup");

        const fs::path old1 = c.OldFile(c.logs / "log_230101_100000.log", 10);
        const fs::path old2 = c.OldFile(c.logs / "log_230101_090000_pid12.log", 20);
        const fs::path old3 = c.OldFile(c.logs / "log_230101_080000(1).log", 30);
        const fs::path other = c.OldFile(c.logs / "notes.txt", 40);
        // The log folder may be shared (LogToFile = /var/log): other programs' logs, beside
        // ours or in folders below, are not ours to remove.
        const fs::path foreign = c.OldFile(c.logs / "syslog.log", 50);
        const fs::path foreignNamed = c.OldFile(c.logs / "mylog_230101_070000.log", 60);
        const fs::path nested = c.OldFile(c.logs / "apt" / "log_230101_060000.log", 70);

        auto cfg = c.Config("MaxLogsFiles = 2\r\nPlatformPassword = hush-secret-1\r\n");
        const AppUtils::AppPaths paths = c.Paths();
        const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(*cfg, paths);

        c.check.Expect(fs::path(res.m_logFileName).parent_path() == c.logs, "log file in the log folder");
        c.check.Expect(fs::exists(res.m_logFileName), "log file exists");
        c.check.Expect(!fs::exists(tmp), "temporary file removed");
        const CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
        c.check.Expect(dirs.Find("file") && !dirs.Find("mem-store") && !dirs.Find("tmp-file") && !dirs.Find("cout"),
                       "directions: " + std::string(dirs.Size(), '*'));
        // Newest two old files stay: the current file is not counted against them.
        c.check.Expect(fs::exists(old1) && fs::exists(old2) && !fs::exists(old3), "old logs by count");
        c.check.Expect(fs::exists(other), "other files stay");
        c.check.Expect(fs::exists(foreign) && fs::exists(foreignNamed), "other programs' logs stay");
        c.check.Expect(fs::exists(nested), "folders below are not walked");

        const AppUtils::LogSetupInfo again = AppUtils::SetupLogFromConfig(*cfg, paths);
        c.check.Expect(again.m_logFileName.empty(), "second call gives nothing");

        const std::string text = c.Decoded(res.m_logFileName);
        c.check.Expect(text.find("record-before-setup") != std::string::npos, "replayed record");
        c.check.Expect(text.find("_R") != std::string::npos, "replayed path prefix");
        c.check.Expect(text.find("--- going to copy ") != std::string::npos, "copy banner");
        c.check.Expect(text.find("CleanLogFiles 1 file(s) was(were) deleted.") != std::string::npos, "clean report");
        c.check.Expect(text.find("SetupLogFromConfig() multi-call") != std::string::npos, "multi-call warning");
        c.check.Expect(text.find("hush-secret-1") == std::string::npos, "no secret in the log");
        c.Finish();
    }

    // A cleaning rule from the configuration acts only inside the log folder.
    void JsonRule(const std::string& json, bool outsideStays, const char* expectedText)
    {
        Child c;
        const fs::path outside = c.OldFile(c.sandbox / "outside" / "a.log", 10);
        c.OldFile(c.sandbox / "outside" / "b.log", 20);
        const fs::path inLogs = c.OldFile(c.logs / "sub" / "x.log", 30);
        const fs::path olderInLogs = c.OldFile(c.logs / "sub" / "y.log", 40);
        std::string rule = json;
        const auto at = rule.find("OUTSIDE");
        if (at != std::string::npos) rule.replace(at, 7, (c.sandbox / "outside").string());
        const auto atLogs = rule.find("LOGS");
        if (atLogs != std::string::npos) rule.replace(atLogs, 4, (c.logs / "sub").string());

        auto cfg = c.Config("CleanFilesJson = " + rule + "\r\n");
        const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(*cfg, c.Paths());
        c.check.Expect(fs::exists(outside) == outsideStays, "outside file");
        const std::string text = c.Decoded(res.m_logFileName);
        c.check.Expect(text.find(expectedText) != std::string::npos, std::string("log has ") + expectedText);
        c.check.Expect(fs::exists(res.m_logFileName), "current log file stays");
        c.check.Expect(fs::exists(inLogs), "newest file of the rule's folder stays");
        const bool ruleOnLogs = json.find("LOGS") != std::string::npos && json.find("many") == std::string::npos;
        c.check.Expect(fs::exists(olderInLogs) != ruleOnLogs, "older file of the rule's folder");
        c.Finish();
    }

    // A data folder another user made first (as anybody can in the temporary folder) takes
    // no log file and loses nothing to cleaning: the log goes on without a file.
    void ForeignFolderNoFile()
    {
        Child c;
        const fs::path old = c.OldFile(c.logs / "log_230101_100000.log", 10);
        const fs::path older = c.OldFile(c.logs / "log_230101_090000.log", 20);
        for (fs::path f = c.logs; f != c.sandbox / "user" / "Sonorel"; f = f.parent_path())
            c.check.Expect(::chown(f.c_str(), 65534, 65534) == 0, "chown " + f.string());
        auto cfg = c.Config("LogToFile = Logs\r\nMaxLogsFiles = 1\r\n"
                            "CleanFilesJson = {\"path\": \"" + c.logs.string() + "\", \"max_cnt\": 1}\r\n");
        const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(*cfg, c.Paths());
        c.check.Expect(res.m_logFileName.empty(), "no log file");
        c.check.Expect(!CvLogV2::GetLogRoot().Directions().Find("file"), "no file direction");
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(c.sandbox / "user" / "Sonorel" / "CvSpVdiModule");
             it != fs::recursive_directory_iterator(); ++it)
            ++entries;
        c.check.Expect(entries == 4 && fs::exists(old) && fs::exists(older), "nothing written or removed there");
        c.Finish();
    }

    void NoSpaceNoFile()
    {
        Child c;
        auto cfg = c.Config("MinDiskSpaceToLogMb = 2000000000\r\nLogToUdp = 10.0.0.1:514\r\n");
        const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(*cfg, c.Paths());
        c.check.Expect(res.m_logFileName.empty(), "no log file");
        const CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
        c.check.Expect(!dirs.Find("file") && !dirs.Find("udp"), "no file and no udp direction");
        c.Finish();
    }
}

TEST(LogSetupTest, ReplaysStartRecordsAndCleansOldLogs)
{
    EXPECT_CHILD_PASSES(ReplayAndClean());
}

TEST(LogSetupTest, JsonRuleStaysInsideTheLogFolder)
{
    EXPECT_CHILD_PASSES(JsonRule(R"({"path": "OUTSIDE", "max_cnt": 1})", true, "CleanFiles: refused"));
    EXPECT_CHILD_PASSES(JsonRule(R"({"path": "LOGS", "max_cnt": 1})", true,
                                 "CleanLogFiles by JSON cfg 1 file(s) was(were) deleted."));
    EXPECT_CHILD_PASSES(JsonRule(R"({"path": "LOGS", "max_cnt": "many"})", true, "CleanFilesJson is not usable"));
}

TEST(LogSetupTest, TooLittleSpaceMeansNoLogFile)
{
    EXPECT_CHILD_PASSES(NoSpaceNoFile());
}

TEST(LogSetupTest, AnotherUsersDataFolderGetsNoLogFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    EXPECT_CHILD_PASSES(ForeignFolderNoFile());
}
