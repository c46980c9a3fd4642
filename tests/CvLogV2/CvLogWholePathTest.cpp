// The whole path in one process: default directions, level options, the switch to an
// enciphered file plus the console with the kept records replayed, and decoding.

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvLogV2/Output/LogCoutOutputV2.h"
#include "CvLogV2/Output/LogEncFileOutputV2.h"
#include "Support/TempDir.h"
#include "Utils/StringUtils.h"

using namespace CvLogV2;
using namespace CvLogTest;
namespace fs = boost::filesystem;

namespace
{
    const LegacyTags& T() { return LegacyTags::Instance(); }

    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> res;
        std::size_t pos = 0;
        while (pos < text.size())
        {
            std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            res.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return res;
    }

    bool AnyLineHas(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "")
    {
        for (const auto& l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }
}

TEST(CvLogWholePath, DefaultConfigLevelsSwitchReplayAndDecode)
{
    LogRoot& root = GetLogRoot();
    {
        // Run alone (as CTest does) this is the state of a new root; after other tests of
        // the same process it is rebuilt the way the root's constructor builds it.
        LogDirections cur = root.Directions();
        if (cur.Size() != 2 || !cur.Find(c_defaultTmpFileId) || !cur.Find(c_defaultMemStoreId))
            root.ChangeDirections([](LogDirections& d) {
                d.Clear();
                DefaultLogConfig(d);
            });
    }
    LogDirections defaults = root.Directions();
    auto* tmpDev = dynamic_cast<LogFileOutputBase*>(defaults.Find(c_defaultTmpFileId)->device.get());
    ASSERT_NE(tmpDev, nullptr);
    std::string tmpPath = fs::path(tmpDev->FilePath()).string();
    EXPECT_EQ(fs::path(tmpPath).parent_path(), fs::temp_directory_path());
    EXPECT_EQ(ReadFile(tmpPath).substr(0, 30), "\xEF\xBB\xBFtime|thread|path|tag|data\r\n");

    // Level options decide which nodes write.
    ASSERT_TRUE(root.SetLevelOptions("R = 3; R.App.* = 2"));
    Log app(GetRootLog(), "App");
    Log ui(app, "UI");
    Log net(GetRootLog(), "Net");
    EXPECT_EQ(app.Node().Mask(), 0x7Fu);
    EXPECT_EQ(ui.Node().Mask(), 0x1Fu);
    ui.Add(T().Info, "ui info {}", 1);
    ui.Add(T().Warning, "ui warning {}", 2);
    app.Add(T().Info, "app info");
    app.Add(T().LogTrace, "app trace");
    net.Add(T().Info, L"net info {}", std::string("\xC3\xA4"));
    net.Add(T().LogTrace, "net user");

    std::vector<std::string> tmpLines = Lines(ReadFile(tmpPath));
    EXPECT_TRUE(AnyLineHas(tmpLines, "| [R.App.UI] | [Warning] |ui warning 2"));
    EXPECT_TRUE(AnyLineHas(tmpLines, "| [R.App] | [Info] |app info"));
    EXPECT_TRUE(AnyLineHas(tmpLines, "| [R.Net] | [Info] |net info \xC3\xA4"));
    EXPECT_FALSE(AnyLineHas(tmpLines, "ui info"));
    EXPECT_FALSE(AnyLineHas(tmpLines, "app trace"));
    EXPECT_FALSE(AnyLineHas(tmpLines, "net user"));

    auto* store = dynamic_cast<FormatterCollector*>(defaults.Find(c_defaultMemStoreId)->formatter.get());
    ASSERT_NE(store, nullptr);
    const std::size_t kept = store->Count();
    ASSERT_GE(kept, 3u);

    // Switch to an enciphered file plus the console (and a probe that keeps the CSV texts).
    TestSupport::TempDir dir;
    std::wstring encPath;
    std::shared_ptr<MemDevice> probe;
    LogDirections before = root.Directions();
    testing::internal::CaptureStdout();
    root.ChangeDirections([&](LogDirections& d) {
        d.Clear();
        LogFileOutputInfo enc = CreateLogEncFileOutput(dir.Path().wstring());
        encPath = enc.m_fileName;
        d.Add("file", CreateCsvFormatter(), enc.m_device);
        AddCoutDirection(d);
        probe = MemDirection(d, "probe");
    });
    EXPECT_EQ(root.ReplayDefaultConfig(before), kept);
    std::string console = testing::internal::GetCapturedStdout();
    before = LogDirections();
    defaults = LogDirections();

    // The plain temporary copy is gone; the kept records came again with "_" paths.
    EXPECT_FALSE(fs::exists(tmpPath));
    EXPECT_NE(console.find("[_R.App.UI         ] [Warning ] ui warning 2\n"), std::string::npos) << console;
    EXPECT_NE(console.find("--- going to copy " + std::to_string(kept) + " records from default log config ---"),
              std::string::npos);
    EXPECT_NE(console.find("--- " + std::to_string(kept) + " records are copied from default log config ---"),
              std::string::npos);

    // Decoding with the "LogDecr" logic gives back exactly the lines the CSV formatter made.
    Utils::ArgStringList args;
    args.push_back(fs::path(encPath).string());
    testing::internal::CaptureStdout();
    ASSERT_EQ(LogDecrEntry(args), 0);
    std::string entryOut = testing::internal::GetCapturedStdout();
    std::string decodedPath = fs::path(DecodedLogFileName(encPath)).string();
    EXPECT_EQ(entryOut, "File saved as " + decodedPath + "\n");

    std::string expected = "\xEF\xBB\xBF";
    for (const auto& t : probe->texts)
    {
        std::string line;
        Utils::AppendUtf8(line, t, false);
        expected += line + "\r\n";
    }
    std::string decoded = ReadFile(decodedPath);
    EXPECT_EQ(decoded, expected);
    std::vector<std::string> decLines = Lines(decoded.substr(3));
    ASSERT_FALSE(decLines.empty());
    EXPECT_EQ(decLines[0], "time|thread|path|tag|data");
    EXPECT_TRUE(AnyLineHas(decLines, "| [_R.App.UI] | [Warning] |ui warning 2"));
    EXPECT_TRUE(AnyLineHas(decLines, "| [_R.Net] | [Info] |net info \xC3\xA4"));
    EXPECT_FALSE(AnyLineHas(decLines, "ui info"));

    // Records after the switch are written with their own paths.
    app.Add(T().Info, "after switch");
    root.ChangeDirections([](LogDirections& d) { d.Clear(); });
    ASSERT_EQ(LogDecrEntry(args), 0);
    EXPECT_TRUE(AnyLineHas(Lines(ReadFile(decodedPath)), "| [R.App] | [Info] |after switch"));
}
