/*
 * Tests how string lists are loaded from and saved to text files through Utils::StringList and the
 * Utils::IStoragable base. File contents are prepared and read back as raw bytes by small helpers,
 * so codec output and line ends are compared exactly and independently of the code under test. The
 * failure tests check both the IoError text and what remains afterwards: the list after a failed
 * load, the file and its folder after a failed save. Bad codec names are expected to end in an
 * assertion rather than an exception.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <QTextStream>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Utils/IStoragable.h"
#include "Utils/StringUtils.h"

namespace
{
    namespace fs = boost::filesystem;

    void WriteBytes(const fs::path& p, const std::string& bytes)
    {
        // Binary mode keeps "\r\n" and "\n" as given. The stream closes when the function returns,
        // so the bytes are in the file before a test loads it.
        std::ofstream f(p.string(), std::ios::binary);
        f << bytes;
    }

    std::string ReadBytes(const fs::path& p)
    {
        std::ifstream f(p.string(), std::ios::binary);
        // A file that cannot be opened also gives an empty string here, because the iterator is at
        // its end at once.
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    QString Q(const fs::path& p)
    {
        return QString::fromStdString(p.string());
    }

    std::string Message(const ESS::BaseException& e)
    {
        return Utils::UnicodeToUtf8(e.Message());
    }

    // The list's strings as UTF-8, joined by "|".
    std::string Join(const QStringList& list)
    {
        return list.join("|").toStdString();
    }

    // Directory iteration has no defined order, so the names are sorted before tests compare them.
    // Only file names are kept, which leaves the changing temporary path out of the comparison.
    std::vector<std::string> FolderEntries(const fs::path& dir)
    {
        std::vector<std::string> res;
        for (const auto& e : fs::directory_iterator(dir)) res.push_back(e.path().filename().string());
        std::sort(res.begin(), res.end());
        return res;
    }

    // Writes two lines, then fails.
    class FailingWriter : public Utils::IStoragable
    {
    public:
        int SaveToStream(QTextStream& s) const override
        {
            s << "partial line one\n" << "partial line two\n";
            // Throwing after the output means SaveToFile has already received text when the
            // failure comes, which is the case the old file must survive.
            throw std::runtime_error("writer failed");
        }
        void LoadFromStream(QTextStream&) override {}
    };
}

TEST(Storagable, LoadTable)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string expected;
        // Needed beside the joined text: an empty list and a list holding one empty string both
        // join to "".
        int count;
    };
    // A terminator ends a line and does not start another. "a\nb\n" therefore gives two lines,
    // while "\n\nx\n\n" has four terminators and gives "", "", "x", "", which joins to "||x|".
    const std::vector<Case> cases = {
        {"empty file", "", "", 0},
        {"LF", "a\nb\n", "a|b", 2},
        {"CR LF", "a\r\nb\r\n", "a|b", 2},
        {"last line without terminator", "a\nb", "a|b", 2},
        {"empty lines kept", "\n\nx\n\n", "||x|", 4},
        {"blanks kept", "  a \t\n", "  a \t", 1},
        {"Windows-1251 decoded", "\xCF\xF0\xE8\xE2\xE5\xF2 \x88\r\n",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC", 1},
    };
    TestSupport::TempDir dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::path p = dir.Path() / "in.txt";
        WriteBytes(p, c.bytes);
        Utils::StringList list;
        // This entry must be gone after the load, which shows that loading replaces the list and
        // does not append.
        list << "old content";
        list.LoadFromFile(Q(p), "Windows-1251");
        EXPECT_EQ(Join(list), c.expected);
        EXPECT_EQ(list.size(), c.count);
    }
}

TEST(Storagable, SaveWritesLinesInTheCodecAndRoundTrips)
{
    TestSupport::TempDir dir;
    fs::path p = dir.Path() / "out.txt";
    Utils::StringList list;
    list << QString::fromUtf8("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82") << "" << "x = 1";
    list.SaveToFile(Q(p), "Windows-1251");
    // Every string is followed by a single LF, the last one included, and the empty string stays
    // as a blank line. The six Cyrillic letters take one byte each.
    EXPECT_EQ(ReadBytes(p), "\xCF\xF0\xE8\xE2\xE5\xF2\n\nx = 1\n");

    Utils::StringList back;
    back.LoadFromFile(Q(p), "Windows-1251");
    EXPECT_EQ(back, list);

    // A second save replaces the content; no temporary file is left behind.
    Utils::StringList shorter;
    shorter << "one";
    shorter.SaveToFile(Q(p), "UTF-8");
    EXPECT_EQ(ReadBytes(p), "one\n");
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"out.txt"});

    // An empty list gives an empty file.
    Utils::StringList().SaveToFile(Q(p), "UTF-8");
    EXPECT_EQ(ReadBytes(p), "");
}

TEST(Storagable, IoErrorTable)
{
    TestSupport::TempDir dir;
    fs::create_directories(dir.Path() / "folder");
    WriteBytes(dir.Path() / "file.txt", "keep\n");
    struct Case
    {
        const char* what;
        std::function<void(const QString&)> call;
        fs::path path;
        std::string reason;
    };
    auto load = [](const QString& path) {
        Utils::StringList l;
        l.LoadFromFile(path, "Windows-1251");
    };
    auto save = [](const QString& path) {
        Utils::StringList l;
        l << "x";
        l.SaveToFile(path, "Windows-1251");
    };
    // The reason tells which step failed. Loading first checks that the path is a file, but a path
    // starting with ":/" passes on to the open call, and saving fails at opening too. The last row
    // has "%1" and "%2" in the path itself, so the message must not treat the path as a pattern to
    // fill.
    const std::vector<Case> cases = {
        {"load a folder", load, dir.Path() / "folder", "isn`t a file"},
        {"load a missing file", load, dir.Path() / "missing.txt", "isn`t a file"},
        {"a resource path skips the check", load, ":/no/such/resource", "can`t open"},
        {"save into a missing folder", save, dir.Path() / "no" / "such" / "x.txt", "can`t open"},
        {"save over a folder", save, dir.Path() / "folder", "can`t open"},
        {"%2 in the path stays", load, dir.Path() / "a%2b%1", "isn`t a file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        try
        {
            c.call(Q(c.path));
            // Reached only when the call did not throw. It leaves the whole test, so later cases
            // are not run.
            FAIL();
        }
        catch (const Utils::IStoragable::IoError& e)
        {
            EXPECT_EQ(Message(e), c.path.string() + " - " + c.reason);
            EXPECT_STREQ(e.Location().file, "src/Utils/IStoragable.cpp");
        }
    }
}

TEST(Storagable, FailedLoadLeavesTheListUnchanged)
{
    Utils::StringList list;
    list << "a" << "b";
    EXPECT_THROW(list.LoadFromFile("/no/such/file", "Windows-1251"), Utils::IStoragable::IoError);
    EXPECT_EQ(Join(list), "a|b");
}

// A folder in the file's place: no user, root included, can read it as a file.
TEST(Storagable, UnreadableFile)
{
    TestSupport::TempDir dir;
    fs::path p = dir.Path() / "locked.txt";
    fs::create_directory(p);
    Utils::StringList list;
    try
    {
        list.LoadFromFile(Q(p), "Windows-1251");
        FAIL();
    }
    catch (const Utils::IStoragable::IoError& e)
    {
        EXPECT_EQ(Message(e), p.string() + " - isn`t a file");
    }
}

TEST(Storagable, FailedSaveKeepsTheOldFile)
{
    TestSupport::TempDir dir;
    fs::path p = dir.Path() / "config.ini";
    WriteBytes(p, "old = 1\r\n");
    FailingWriter w;
    // The writer's own exception type comes out of SaveToFile and is not wrapped in an IoError.
    EXPECT_THROW(w.SaveToFile(Q(p), "Windows-1251"), std::runtime_error);
    EXPECT_EQ(ReadBytes(p), "old = 1\r\n");
    // A single entry proves that no partly written file stays in the folder.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"config.ini"});
}

TEST(Storagable, SaveThroughASymbolicLinkReplacesTheTarget)
{
    TestSupport::TempDir dir;
    fs::path target = dir.Path() / "target.txt";
    fs::path link = dir.Path() / "link.txt";
    WriteBytes(target, "old\n");
    fs::create_symlink(target, link);
    Utils::StringList list;
    list << "new";
    list.SaveToFile(Q(link), "UTF-8");
    // A save that simply renamed a new file over the link's path would turn the link into a
    // regular file and leave the target old.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadBytes(target), "new\n");
}

TEST(StoragableDeath, UnknownCodec)
{
    Utils::StringList list;
    EXPECT_ESS_ASSERT(list.LoadFromFile("/etc/hostname", "No-Such-Codec"), "pCodec != 0");
    // The null name is stopped by a check of its own, separate from the failed codec lookup above.
    EXPECT_ESS_ASSERT(list.SaveToFile("/tmp/x", nullptr), "codecName != 0");
}
