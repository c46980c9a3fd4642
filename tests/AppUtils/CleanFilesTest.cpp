#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppUtils/CleanFiles.h"
#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "Support/TempDir.h"
#include "Utils/JsonNode.h"

namespace fs = boost::filesystem;
using AppUtils::CleanFiles;
using AppUtils::CleanFilesParams;
using AppUtils::CleanFilesScope;

namespace
{
    class CaptureDevice : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override { m_text += text + L"\n"; }
        std::wstring m_text;
    };

    // A sandbox of files with chosen sizes and ages, and the log text of the cleaner.
    class CleanFilesTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_device = std::make_shared<CaptureDevice>();
            CvLogV2::GetLogRoot().SetLevelOptions("R = 4");
            CvLogV2::GetLogRoot().ChangeDirections(
                [&](CvLogV2::LogDirections& dirs) { dirs.Add("capture", CvLogV2::CreateQuickFormatter(), m_device); });
        }
        void TearDown() override
        {
            CvLogV2::GetLogRoot().ChangeDirections([](CvLogV2::LogDirections& dirs) { dirs.Erase("capture"); });
        }

        // `age` seconds old; `size` bytes.
        fs::path Make(const fs::path& rel, std::size_t size, int age)
        {
            const fs::path p = Root() / rel;
            fs::create_directories(p.parent_path());
            std::ofstream(p.string(), std::ios::binary) << std::string(size, 'x');
            fs::last_write_time(p, std::time(nullptr) - 1000 - age);
            return p;
        }
        const fs::path& Root() const { return m_dir.Path(); }
        fs::path Logs() const { return Root() / "logs"; }
        std::wstring Log() const { return m_device->m_text; }

        static CleanFilesParams Rule(const fs::path& dir, int cnt, unsigned sizeMb, const char* mask = "\\.log$",
                                     const char* skip = "")
        {
            CleanFilesParams p;
            p.m_dirPath = dir;
            p.m_remainFilesCnt = cnt;
            p.m_maxFilesSizeMb = sizeMb;
            p.m_rxFileMask = QRegExp(mask, Qt::CaseInsensitive, QRegExp::RegExp);
            p.m_rxFileSkip = QRegExp(skip, Qt::CaseInsensitive, QRegExp::RegExp);
            return p;
        }

        TestSupport::TempDir m_dir;
        std::shared_ptr<CaptureDevice> m_device;
    };

    const std::size_t c_mb = 1048576;
}

TEST_F(CleanFilesTest, KeepsNewestByCount)
{
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) files.push_back(Make("logs/f" + std::to_string(i) + ".log", 10, i * 10));
    const fs::path other = Make("logs/notes.txt", 10, 100);

    EXPECT_EQ(2, CleanFiles(Rule(Logs(), 3, 0)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(i < 3, fs::exists(files[i])) << i;
    EXPECT_TRUE(fs::exists(other));
    EXPECT_NE(std::wstring::npos, Log().find(L"RemainFilesCnt: 3\nMaxFilesSizeMb: no limit")) << Log();

    EXPECT_EQ(0, CleanFiles(Rule(Logs(), 0, 0)));
    EXPECT_NE(std::wstring::npos, Log().find(L"RemainFilesCnt: all"));
    EXPECT_TRUE(fs::exists(files[2]));
}

TEST_F(CleanFilesTest, SizeBudget)
{
    // Newest file alone exceeds the budget: it and every older one go.
    const fs::path big = Make("logs/a.log", 2 * c_mb, 0);
    const fs::path older = Make("logs/b.log", 10, 10);
    EXPECT_EQ(2, CleanFiles(Rule(Logs(), 0, 1)));
    EXPECT_FALSE(fs::exists(big));
    EXPECT_FALSE(fs::exists(older));

    // Count first: the third-newest goes by count; the two newest share the size budget, and
    // a file that makes the budget exactly 0 stays.
    const fs::path n1 = Make("logs/n1.log", c_mb / 2, 0);
    const fs::path n2 = Make("logs/n2.log", c_mb / 2, 10);
    const fs::path n3 = Make("logs/n3.log", 10, 20);
    EXPECT_EQ(1, CleanFiles(Rule(Logs(), 2, 1)));
    EXPECT_TRUE(fs::exists(n1));
    EXPECT_TRUE(fs::exists(n2));
    EXPECT_FALSE(fs::exists(n3));
}

TEST_F(CleanFilesTest, MasksAndSubFolders)
{
    const fs::path skipped = Make("logs/keep.log", 10, 50);
    const fs::path upper = Make("logs/APP.LOG", 10, 40);
    const fs::path nested = Make("logs/old/deep.log", 10, 60);
    const fs::path newest = Make("logs/new.log", 10, 0);

    EXPECT_EQ(2, CleanFiles(Rule(Logs(), 1, 0, "LOG", "^keep")));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_TRUE(fs::exists(skipped));
    EXPECT_FALSE(fs::exists(upper));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_TRUE(fs::is_directory(Logs() / "old")) << "folders are never removed";
    EXPECT_NE(std::wstring::npos, Log().find(L"Skip file: " + skipped.wstring())) << Log();
}

TEST_F(CleanFilesTest, InvalidRules)
{
    const fs::path f = Make("logs/a.log", 10, 0);
    Make("logs/b.log", 10, 10);
    EXPECT_EQ(-1, CleanFiles(Rule(Logs(), 1, 0, "(")));
    EXPECT_NE(std::wstring::npos, Log().find(L"CleanFiles: Invalid data"));
    EXPECT_EQ(-1, CleanFiles(Rule(fs::path(), 1, 0)));
    EXPECT_EQ(-1, CleanFiles(Rule(Root() / "missing", 1, 0)));
    EXPECT_EQ(-1, CleanFiles(Rule(f, 1, 0)));
    EXPECT_NE(std::wstring::npos, Log().find(L"CleanFiles: path doesn't exist or it isn't directory: " + f.wstring()));
    EXPECT_TRUE(fs::exists(Logs() / "b.log"));
}

TEST_F(CleanFilesTest, StaysInsideItsScope)
{
    const fs::path outside = Make("outside/victim.log", 10, 100);
    Make("logs/a.log", 10, 0);
    const fs::path old = Make("logs/b.log", 10, 10);
    fs::create_symlink(Root() / "outside", Logs() / "linked-dir");
    fs::create_symlink(outside, Logs() / "linked.log");

    CleanFilesScope scope;
    scope.m_allowedRoots.push_back(Logs());

    // A folder outside the roots, directly, through "..", or through a link, is refused.
    for (const fs::path& dir : {Root() / "outside", Logs() / ".." / "outside", Logs() / "linked-dir"})
    {
        EXPECT_EQ(-1, CleanFiles(Rule(dir, 0, 0, ""), scope)) << dir;
        EXPECT_TRUE(fs::exists(outside));
    }
    EXPECT_NE(std::wstring::npos, Log().find(L"CleanFiles: refused")) << Log();

    // Inside: links are neither followed nor removed.
    EXPECT_EQ(1, CleanFiles(Rule(Logs(), 1, 0, ""), scope));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(Logs() / "linked.log"));
}

TEST_F(CleanFilesTest, ProtectedFileStays)
{
    const fs::path current = Make("logs/current.log", 10, 100);
    Make("logs/new.log", 10, 0);
    CleanFilesScope scope;
    scope.m_allowedRoots.push_back(Logs());
    scope.m_protectedFiles.push_back(current);
    EXPECT_EQ(0, CleanFiles(Rule(Logs(), 1, 0), scope));
    EXPECT_TRUE(fs::exists(current));
}

TEST_F(CleanFilesTest, RuleFromJson)
{
    auto rule = CleanFilesParams::FromJson(
        LR"({"path": "/var/x", "max_cnt": 20, "max_size_mb": 100, "regexp_mask": "\\.log$", "regexp_skip": "cur"})");
    ASSERT_TRUE(rule);
    EXPECT_EQ(fs::path("/var/x"), rule->m_dirPath);
    EXPECT_EQ(20, rule->m_remainFilesCnt);
    EXPECT_EQ(100u, rule->m_maxFilesSizeMb);
    EXPECT_TRUE(rule->Accepts("a.LOG"));
    EXPECT_FALSE(rule->Accepts("a.log.1"));
    EXPECT_FALSE(rule->Accepts("current.log"));

    auto minimal = CleanFilesParams::FromJson(LR"({"path": "/var/x"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(0, minimal->m_remainFilesCnt);
    EXPECT_TRUE(minimal->Accepts("anything"));

    EXPECT_FALSE(CleanFilesParams::FromJson(L""));
    EXPECT_FALSE(CleanFilesParams::FromJson(L"{bad"));
    EXPECT_FALSE(CleanFilesParams::FromJson(L"5"));
    EXPECT_FALSE(CleanFilesParams::FromJson(LR"({"max_cnt": 1})"));
    EXPECT_NE(std::wstring::npos, Log().find(L"There is no path in JSON: {\"max_cnt\": 1}")) << Log();
    EXPECT_THROW(CleanFilesParams::FromJson(LR"({"path": "/x", "max_cnt": "many"})"), std::exception);
}
