/*
 * Checks text file output on disk: how TextFileWriter opens, encodes and refuses files, how
 * DateTimeFormatter prints times, and where DebugLogFile sends its entries. Whole file contents
 * are compared, so byte order marks, line ends and prefixes all count. Refused opens go through
 * one helper that turns the constructor's error into text. The log tests set TMPDIR and the
 * executable name before the first write, since the log's folder and name follow from them, and
 * report to the parent through the exit code.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Utils/DebugLogFile.h"
#include "Utils/ExeName.h"
#include "Utils/TextFileWriter.h"

namespace fs = boost::filesystem;
using Utils::TextFileWriter;

namespace
{
    // The UTF-8 byte order mark, expected at the start of files that the writer creates in UTF-8.
    const std::string c_bom = "\xEF\xBB\xBF";

    std::string ReadAll(const fs::path& p)
    {
        // Opened separately from the writer, so it sees only what has really reached the file. A
        // file that cannot be opened reads as empty.
        std::ifstream f(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    void WriteAll(const fs::path& p, const std::string& data)
    {
        std::ofstream f(p.string(), std::ios::binary | std::ios::trunc);
        f << data;
    }

    QString Q(const fs::path& p)
    {
        return QString::fromStdString(p.string());
    }

    // The message of the Error that constructing the writer raises; empty when none.
    std::string OpenError(const fs::path& p, bool append, const std::string& codec,
                          const TextFileWriter::OpenOptions& opt = {})
    {
        try
        {
            // The third argument asks for a flush after each line and the fourth for a time
            // prefix. The writer is destroyed at the end of this block, so the file is closed
            // again before the helper returns, and opening has already had its effect on the file.
            TextFileWriter w(Q(p), append, true, false, codec, opt);
        }
        catch (const TextFileWriter::Error& e)
        {
            return QString::fromStdWString(e.Message()).toStdString();
        }
        return std::string();
    }

    struct BomCase
    {
        const char* name;
        const char* before;     // nullptr: the file does not exist
        bool append;
        const char* expected;   // the whole file after writing "x" and "y"
    };

    // Carries no state of its own; it only binds the table rows to the test body.
    class TextFileWriterBom : public ::testing::TestWithParam<BomCase> {};

    TEST_P(TextFileWriterBom, ByteOrderMarkOnlyForANewFile)
    {
        const BomCase& c = GetParam();
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "t.txt";
        if (c.before != nullptr) WriteAll(p, c.before);
        {
            // The inner block ends the writer before the file is read. Flushing is off here, so
            // without that the lines might still sit in a buffer.
            TextFileWriter w(Q(p), c.append, false, false, "UTF-8");
            // An existing file does not count as new, even when it is empty or about to be
            // truncated.
            EXPECT_EQ(w.CreatedNew(), c.before == nullptr);
            // The two calls use different overloads, one for QString and one for std::wstring, and
            // must write the same kind of line.
            w.WriteLine(QStringLiteral("x"));
            w.WriteLine(std::wstring(L"y"));
        }
        EXPECT_EQ(ReadAll(p), c.expected);
    }

    // The mark depends on whether the file existed, not on its size: truncating "old\n" or
    // appending to an empty file writes none. The last argument names each test after its row, so
    // the names must be unique and made of letters and digits.
    INSTANTIATE_TEST_SUITE_P(
        Table, TextFileWriterBom,
        ::testing::Values(BomCase{"NewTruncate", nullptr, false, "\xEF\xBB\xBFx\ny\n"},
                          BomCase{"NewAppend", nullptr, true, "\xEF\xBB\xBFx\ny\n"},
                          BomCase{"ExistingTruncate", "old\n", false, "x\ny\n"},
                          BomCase{"ExistingAppend", "old\n", true, "old\nx\ny\n"},
                          BomCase{"EmptyExistingAppend", "", true, "x\ny\n"}),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(TextFileWriter, CodecIsApplied)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "cp.txt";
        {
            TextFileWriter w(Q(p), false, true, false, "Windows-1251");
            w.WriteLine(QString::fromUtf8("\xD0\x96"));     // Cyrillic Zhe, 0xC6 in Windows-1251
        }
        EXPECT_EQ(ReadAll(p), "\xC6\n");   // no BOM for a codec without one
    }

    TEST(TextFileWriter, BadCodecAndUnopenableFile)
    {
        TestSupport::TempDir dir;
        EXPECT_EQ(OpenError(dir.Path() / "a.txt", false, "UTF-8"), "");
        EXPECT_EQ(OpenError(dir.Path() / "b.txt", false, "No-Such-Codec"), "Bad codec No-Such-Codec");
        // The codec is checked before the file is opened, so a bad name leaves no empty file
        // behind.
        EXPECT_FALSE(fs::exists(dir.Path() / "b.txt"));
        fs::path missing = dir.Path() / "no" / "c.txt";
        EXPECT_EQ(OpenError(missing, true, "UTF-8"), "Can't open file " + missing.string());
        // A folder cannot be opened for writing. The empty codec name is accepted, so the error is
        // about the path.
        EXPECT_EQ(OpenError(dir.Path(), true, ""), "Can't open file " + dir.Path().string());
    }

    TEST(TextFileWriter, ErrorIsAnEssException)
    {
        TestSupport::TempDir dir;
        // The failure must be catchable as the general ESS::Exception, for callers that do not
        // know the writer's own Error type.
        EXPECT_THROW(TextFileWriter(Q(dir.Path() / "x" / "y"), false, false, false, ""), ESS::Exception);
    }

    TEST(TextFileWriter, NewFileIsPrivate)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "m.txt";
        {
            TextFileWriter w(Q(p), true, true, false, "UTF-8");
        }
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions. Only the owner may read and
        // write, which a common umask of 022 would not produce by itself, so the mode has to be
        // requested at creation.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    TEST(TextFileWriter, SymlinkIsNotFollowed)
    {
        TestSupport::TempDir dir;
        fs::path target = dir.Path() / "target.txt";
        WriteAll(target, "precious\n");
        fs::path link = dir.Path() / "link.txt";
        fs::create_symlink(target, link);
        // Both modes matter: following the link would add to the target when appending and empty
        // it when truncating.
        for (bool append : {true, false})
        {
            EXPECT_EQ(OpenError(link, append, "UTF-8"), "Can't open file " + link.string());
            EXPECT_EQ(ReadAll(target), "precious\n");
        }
        // A dangling link is not followed to create its target either.
        fs::path dangling = dir.Path() / "dangling.txt";
        fs::create_symlink(dir.Path() / "created-by-link.txt", dangling);
        EXPECT_NE(OpenError(dangling, true, "UTF-8"), "");
        // The target's own path is tested, as a check through the link would look the same whether
        // the link was refused or merely dangling.
        EXPECT_FALSE(fs::exists(dir.Path() / "created-by-link.txt"));
    }

    TEST(TextFileWriter, FifoIsRefusedWithoutWaiting)
    {
        TestSupport::TempDir dir;
        fs::path fifo = dir.Path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for writing without a reader would block; it is refused instead.
        EXPECT_EQ(OpenError(fifo, true, "UTF-8"), "Can't open file " + fifo.string());
    }

    TEST(TextFileWriter, OwnedOnlyRefusesAFileWithASecondLink)
    {
        TestSupport::TempDir dir;
        fs::path original = dir.Path() / "orig.txt";
        WriteAll(original, "keep\n");
        fs::path hard = dir.Path() / "hard.txt";
        // Now both names stand for the same file, so its link count is 2 and a change through one
        // shows in the other.
        fs::create_hard_link(original, hard);
        TextFileWriter::OpenOptions owned;
        owned.ownedOnly = true;
        // The append flag is false on purpose. The link count has to be checked before truncation,
        // otherwise the refused open would already have emptied orig.txt.
        EXPECT_NE(OpenError(hard, false, "UTF-8", owned), "");
        EXPECT_EQ(ReadAll(original), "keep\n");   // not truncated by the refused open
        // This open succeeds and truncates the file under both names, so it has to come after the
        // content check.
        EXPECT_EQ(OpenError(hard, false, "UTF-8"), "");   // without the option it is accepted
    }

    TEST(TextFileWriter, CreateOnlyRefusesAnExistingFile)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "e.txt";
        WriteAll(p, "x");
        TextFileWriter::OpenOptions fresh;
        fresh.createOnly = true;
        // The option wins over the append flag: an existing file is refused even though appending
        // would not destroy its content.
        EXPECT_NE(OpenError(p, true, "UTF-8", fresh), "");
        EXPECT_EQ(ReadAll(p), "x");
        EXPECT_EQ(OpenError(dir.Path() / "f.txt", true, "UTF-8", fresh), "");
    }

    TEST(TextFileWriter, TimePrefixFormat)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "tp.txt";
        {
            // An empty codec name still yields the UTF-8 mark, as the next checks show.
            TextFileWriter w(Q(p), false, false, true, "");
            w.WriteLine(QStringLiteral("hello"));
        }
        std::string text = ReadAll(p);
        // This must be an assertion that stops the test, because substr below throws when the text
        // is shorter than the mark.
        ASSERT_EQ(text.compare(0, c_bom.size(), c_bom), 0);
        // "d.MM hh:mm:ss": day without leading zero, month with two digits.
        EXPECT_TRUE(std::regex_match(text.substr(c_bom.size()),
                                     std::regex("[1-9][0-9]?\\.(0[1-9]|1[0-2]) [0-2][0-9]:[0-5][0-9]:[0-5][0-9]: hello\n")))
            << text;
    }

    TEST(TextFileWriter, FlushMakesEachLineVisibleAtOnce)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "fl.txt";
        // The writer stays open during both reads. The lines can therefore be visible only because
        // each was flushed, not because the file was closed.
        TextFileWriter w(Q(p), false, true, false, "UTF-8");
        w.WriteLine(QStringLiteral("one"));
        EXPECT_EQ(ReadAll(p), c_bom + "one\n");
        w.WriteLine(QStringLiteral("two"));
        EXPECT_EQ(ReadAll(p), c_bom + "one\ntwo\n");
    }

    // ---------------------------------------------------------------------------------------

    struct DateCase
    {
        bool shortForm;
        // Microseconds added to the fixed time 07:08:09, below one full second.
        int micro;
        const wchar_t* expected;
    };

    class DateTimeFormatterTable : public ::testing::TestWithParam<DateCase> {};

    TEST_P(DateTimeFormatterTable, Format)
    {
        const DateCase& c = GetParam();
        using namespace boost::posix_time;
        // Day 5 and month 3 are single digits, so the zero padding of both shows in the result,
        // and the differing values reveal a swapped order.
        ptime t(boost::gregorian::date(2024, 3, 5), hours(7) + minutes(8) + seconds(9) + microseconds(c.micro));
        Utils::DateTimeFormatter f(c.shortForm, 3);
        EXPECT_EQ(f.Format(t), c.expected);
        // The constructor's second argument must come back unchanged after formatting.
        EXPECT_EQ(f.Value(), 3);
    }

    // The fraction is cut to milliseconds, not rounded: 999999 microseconds give ".999" and do not
    // carry into the next second. Small values are padded, so 7000 gives ".007". The short form
    // leaves out the leading date and the year at the end.
    INSTANTIATE_TEST_SUITE_P(
        Table, DateTimeFormatterTable,
        ::testing::Values(DateCase{false, 123456, L"2024-03-05 07:08:09.123 03/05/2024"},
                          DateCase{true, 123456, L"07:08:09.123 03/05"},
                          DateCase{false, 0, L"2024-03-05 07:08:09.000 03/05/2024"},
                          DateCase{true, 999999, L"07:08:09.999 03/05"},
                          DateCase{false, 7000, L"2024-03-05 07:08:09.007 03/05/2024"}));

    TEST(DateTimeFormatter, LateInTheYear)
    {
        using namespace boost::posix_time;
        ptime t(boost::gregorian::date(1999, 12, 31), hours(23) + minutes(59) + seconds(59) + milliseconds(250));
        // The trailing date puts the month before the day, which 12/31 makes plain since 31 cannot
        // be a month.
        EXPECT_EQ(Utils::DateTimeFormatter(false, 3).Format(t), L"1999-12-31 23:59:59.250 12/31/1999");
    }

    // ---------------------------------------------------------------------------------------
    // The debug log is process-wide and created once, so each case runs in a child process
    // with its own temporary folder. The child exits 0 when every check held.

    std::string SelfExe()
    {
        // On Linux this link points to the running test binary. Its name without extension is what
        // the tests expect inside the log's file name.
        return fs::read_symlink("/proc/self/exe").string();
    }

    // Must run in the child before the first log entry, because the log's file name is built from
    // the executable name set here.
    void InitExeName()
    {
        std::string exe = SelfExe();
        const char* argv[] = {exe.c_str()};
        Utils::ExeName::Init(1, argv, "{", "}");
    }

    [[noreturn]] void ChildResult(bool ok, const std::string& what)
    {
        if (!ok) std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        std::fflush(stderr);
        // _Exit runs no destructors and no exit handlers, so the child does not remove the
        // temporary folder that the parent's TempDir still owns. It need not flush standard
        // streams either, hence the explicit fflush before it.
        std::_Exit(ok ? 0 : 1);
    }

    // Describes a complete timed entry in the long date form, with a colon and a blank before the
    // text and the line end included.
    const std::regex c_timedLine("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\d{2}/\\d{2}/\\d{4}: started\n");

    TEST(DebugLogFile, WritesToTheFixedNameInTheTempFolder)
    {
        TestSupport::TempDir dir;
        // setenv changes only the child, so the parent's environment stays as it was. The first
        // entry is checked up to its line end by the pattern and the rest must be exactly
        // "plain\n": the second argument of Write decides per entry whether a time is added.
        // OpenedPath must report the same file that was found by name.
        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", dir.Path().c_str(), 1);
                InitExeName();
                Utils::DebugLogFile::Write(L"started", true);
                Utils::DebugLogFile::Write(L"plain", false);
                fs::path p = dir.Path() / ("debug_log_" + fs::path(SelfExe()).stem().string() + ".txt");
                std::string text = ReadAll(p);
                std::string::size_type nl = text.find('\n');
                bool ok = text.compare(0, c_bom.size(), c_bom) == 0 && nl != std::string::npos &&
                          std::regex_match(text.substr(c_bom.size(), nl + 1 - c_bom.size()), c_timedLine) &&
                          text.substr(nl + 1) == "plain\n" &&
                          Utils::DebugLogFile::OpenedPath().toStdString() == p.string();
                ChildResult(ok, text);
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, AppendsToAnExistingFileOfOurs)
    {
        TestSupport::TempDir dir;
        // The file is made by the same user before the first entry, so it is accepted and
        // continued. Its content starts with no mark, and none is added because the file is not
        // new.
        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", dir.Path().c_str(), 1);
                fs::path p = dir.Path() / ("debug_log_" + fs::path(SelfExe()).stem().string() + ".txt");
                WriteAll(p, "earlier\n");
                InitExeName();
                Utils::DebugLogFile::Write(L"now", false);
                ChildResult(ReadAll(p) == "earlier\nnow\n", ReadAll(p));
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, PlantedSymlinkIsNotFollowed)
    {
        TestSupport::TempDir dir;
        // The link occupies the very name the log would use. The log must then pick another name
        // in the same folder, starting with the usual base and a hyphen; rfind with position 0
        // tests just that beginning. That file is new, so it starts with the mark.
        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", dir.Path().c_str(), 1);
                std::string base = "debug_log_" + fs::path(SelfExe()).stem().string();
                fs::path victim = dir.Path() / "victim.txt";
                WriteAll(victim, "victim\n");
                fs::create_symlink(victim, dir.Path() / (base + ".txt"));
                InitExeName();
                Utils::DebugLogFile::Write(L"entry", false);
                fs::path opened(Utils::DebugLogFile::OpenedPath().toStdString());
                // The entry went to a fresh, unpredictable name beside it instead.
                bool ok = ReadAll(victim) == "victim\n" && opened.parent_path() == dir.Path() &&
                          opened.filename().string().rfind(base + "-", 0) == 0 &&
                          opened.extension() == ".txt" && ReadAll(opened) == c_bom + "entry\n";
                ChildResult(ok, opened.string() + " / " + ReadAll(victim));
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, AnotherUsersFileIsNotAppendedTo)
    {
        // Only root may give a file away with chown, so for other users the test is skipped and
        // not failed.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
        TestSupport::TempDir dir;
        fs::path planted = dir.Path() / ("debug_log_" + fs::path(SelfExe()).stem().string() + ".txt");
        WriteAll(planted, "theirs\n");
        // The file now belongs to an id other than the effective user 0. The mode set next lets
        // everyone write, so a refusal can only come from the ownership check and not from missing
        // permissions.
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        ::chmod(planted.c_str(), 0666);
        // The parent prepared the file, and the child only reads it and logs. The foreign file
        // must stay unchanged while the entry goes to a different, newly created file.
        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", dir.Path().c_str(), 1);
                InitExeName();
                Utils::DebugLogFile::Write(L"mine", false);
                fs::path opened(Utils::DebugLogFile::OpenedPath().toStdString());
                ChildResult(ReadAll(planted) == "theirs\n" && opened != planted && ReadAll(opened) == c_bom + "mine\n",
                            opened.string());
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, RedirectTakesOverAndFileCreationIsTriedOnce)
    {
        TestSupport::TempDir dir;
        // The folder is created between the two entries, so a second attempt would succeed and
        // leave a file there; an empty folder proves there was none. Later entries go to the
        // redirect, and a second redirect replaces the first, giving "a;" and then "2:b;". The
        // first of them asks for a time, yet the function receives the bare text.
        EXPECT_EXIT(
            {
                // A temp folder that does not exist: creation fails and is not tried again.
                ::setenv("TMPDIR", (dir.Path() / "missing").c_str(), 1);
                InitExeName();
                Utils::DebugLogFile::Write(L"lost", true);
                fs::create_directories(dir.Path() / "missing");
                Utils::DebugLogFile::Write(L"lost too", true);
                bool ok = fs::is_empty(dir.Path() / "missing") && Utils::DebugLogFile::OpenedPath().isEmpty();

                std::wstring got;
                Utils::DebugLogFile::SetRedirect([&got](const std::wstring& s) { got += s + L";"; });
                Utils::DebugLogFile::Write(L"a", true);
                Utils::DebugLogFile::SetRedirect([&got](const std::wstring& s) { got += L"2:" + s + L";"; });
                Utils::DebugLogFile::Write(L"b", false);
                ok = ok && got == L"a;2:b;";
                ChildResult(ok, "redirect " + Utils::DebugLogFile::OpenedPath().toStdString() + " " + std::to_string(got.size()));
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, AfterRedirectTheFileGetsNothing)
    {
        TestSupport::TempDir dir;
        // The first entry opens the file, so the redirect is set while a log file already exists.
        // OpenedPath still names that file afterwards, which lets the child check that "after" was
        // not added.
        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", dir.Path().c_str(), 1);
                InitExeName();
                Utils::DebugLogFile::Write(L"before", false);
                Utils::DebugLogFile::SetRedirect([](const std::wstring&) {});
                Utils::DebugLogFile::Write(L"after", false);
                fs::path p(Utils::DebugLogFile::OpenedPath().toStdString());
                ChildResult(ReadAll(p) == c_bom + "before\n", ReadAll(p));
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(DebugLogFile, EmptyRedirectIsFatal)
    {
        // A default-constructed Redirect holds no function to call, so it is rejected when set and
        // not at the next entry.
        EXPECT_ESS_ASSERT(Utils::DebugLogFile::SetRedirect(Utils::DebugLogFile::Redirect()), "fn");
    }
}
