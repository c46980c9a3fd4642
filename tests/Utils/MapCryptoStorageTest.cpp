/*
 * Checks a small store of named values kept in a text file, with one "Name=...###Val=..." line per
 * entry and each value XORed with a repeating key. Tests write with one instance and read with
 * another, or compare the raw bytes, so that results come from the disk and not from memory. The
 * constructor loads the file, and its flag says whether a file that fails to load is erased. Later
 * tests cover the folder the store lives in, with its permissions, and the named program entry
 * that uses it. Each test works in its own temporary folder.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Support/ProgramName.h"
#include "Utils/MapCryptoStorage.h"

namespace fs = boost::filesystem;
using Utils::MapCryptoStorage;
using namespace std::string_literals;

namespace
{
    std::string ReadAll(const fs::path& p)
    {
        std::ifstream f(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    void WriteAll(const fs::path& p, const std::string& data)
    {
        std::ofstream f(p.string(), std::ios::binary | std::ios::trunc);
        f << data;
    }

    std::string Xor(const std::string& s)
    {
        const std::string key = "Quillmarpen";
        std::string r(s);
        // The key starts again for each value and repeats after its last character. XOR undoes
        // itself, so this one helper turns clear text into the stored form and back: "123" gives
        // "`GZ", and "`GZ" gives "123".
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(r[i] ^ key[i % key.size()]);
        return r;
    }

    unsigned int Mode(const fs::path& p)
    {
        // Cleared first, so if stat fails the function still returns a defined value, 0, besides
        // recording the failure.
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Keeps the nine permission bits and drops the file type.
        return st.st_mode & 0777;
    }

    TEST(MapCryptoStorage, DefaultKey)
    {
        EXPECT_EQ(MapCryptoStorage::DefaultKey(), "Quillmarpen");
    }

    TEST(MapCryptoStorage, EntrySequenceRoundTrip)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "InstStorage.txt";
        EXPECT_EQ(Utils::StorageTestAt(p.wstring()), 0);
        EXPECT_EQ(Utils::StorageTestAt(p.wstring()), 0);   // again over the existing file
        // A fresh instance has nothing in memory, so the value it returns was read from the file.
        MapCryptoStorage again(p.wstring(), false);
        EXPECT_EQ(again.GetField("https://update.sonorel.example/v2/check"), "4815162342");
    }

    TEST(MapCryptoStorage, ExactFileBytes)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "s.txt";
        MapCryptoStorage s(p.wstring(), false);
        EXPECT_TRUE(s.IsEmpty());
        // Added in descending order, so that the ascending order in the file must come from the
        // store.
        s.SetField("zeta", "9");
        s.SetField("abc", "123");
        s.Save();
        // Ascending names; '1'^'Q' = '`', '2'^'u' = 'G', '3'^'i' = 'Z'; '9'^'Q' = 'h'.
        EXPECT_EQ(ReadAll(p), "Name=abc###Val=`GZ\nName=zeta###Val=h\n");
        // Read and write for the owner and nothing for anyone else.
        EXPECT_EQ(Mode(p), 0600u);
        // Nothing but the store is left in the folder (the temporary was renamed).
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    }

    TEST(MapCryptoStorage, OtherKeyIsASetting)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "k.txt";
        {
            MapCryptoStorage s(p.wstring(), false, "K");
            s.SetField("n", "AB");
            s.Save();
        }
        // 'A'^'K' is a line feed, carried as "%0A"; 'B'^'K' is a tab, carried as it is.
        EXPECT_EQ(ReadAll(p), "Name=n###Val=%0A\t\n");
        MapCryptoStorage other(p.wstring(), false, "K");
        EXPECT_EQ(other.GetField("n"), "AB");
        MapCryptoStorage wrongKey(p.wstring(), false);
        // A wrong key is not reported: the file loads as usual and the value merely comes out
        // different.
        EXPECT_NE(wrongKey.GetField("n"), "AB");
    }

    TEST(MapCryptoStorage, EveryByteValueReadsBack)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "all.txt";
        std::vector<std::string> values;
        std::string all;
        // The counter is an int because a char could never reach 256 and the loop would not end.
        for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
        values.push_back(all);
        // Applying the key beforehand cancels the one applied by the store, so these very bytes
        // are what the store has to escape on their way to the file.
        values.push_back(Xor("=#\r\n%###"));        // scrambles to the awkward bytes themselves
        values.push_back("l");                     // 'l'^'Q' is '='
        values.push_back("\xD0\x96\xD0\xB8");      // UTF-8 text
        values.push_back(Xor("%41"));              // a literal "%41" in the scrambled form
        {
            MapCryptoStorage s(p.wstring(), false);
            for (std::size_t i = 0; i < values.size(); ++i) s.SetField("v" + std::to_string(i), values[i]);
            s.Save();
        }
        MapCryptoStorage s(p.wstring(), false);
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(s.GetField("v" + std::to_string(i)), values[i]) << i;
        // One line per entry whatever the values hold.
        std::string text = ReadAll(p);
        // A line break inside a value has to be escaped, or it would raise this count and split
        // the entry on loading.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(values.size()));
    }

    // Our own save never makes a file that fails to load (which would erase the whole
    // store): any name comes back as it was given.
    TEST(MapCryptoStorage, EveryNameReadsBack)
    {
        // The names hold characters with a meaning in the file: '=', line ends, '%' and '#'. The s
        // suffix keeps the part after the NUL, which a plain C string would lose.
        const std::vector<std::string> names = {
            "a=b",       "=", "line\nbreak", "cr\r", "\xD0\x9F\xD1\x80\xD0\xB8", "\xFF\x80raw",
            "100%",      "%41", "#one", "nul\0in"s, "plain",
        };
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "names.txt";
        {
            MapCryptoStorage s(p.wstring(), false);
            for (std::size_t i = 0; i < names.size(); ++i) s.SetField(names[i], "v" + std::to_string(i));
            s.Save();
        }
        // The flag is true, so a file that failed to load would be erased; that it still exists
        // shows that the whole of it was accepted.
        MapCryptoStorage s(p.wstring(), true);
        EXPECT_TRUE(fs::exists(p));
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            // FieldExist requires a store that is not empty and asserts otherwise, so this check
            // has to come first.
            ASSERT_FALSE(s.IsEmpty());
            EXPECT_TRUE(s.FieldExist(names[i])) << i;
            EXPECT_EQ(s.GetField(names[i]), "v" + std::to_string(i)) << i;
        }
        // A name without special characters is written as it is.
        EXPECT_THAT(ReadAll(p), ::testing::HasSubstr("Name=plain###Val="));
    }

    struct LoadCase
    {
        const char* name;
        std::string file;
        bool loads;                                            // the whole file was accepted
        std::vector<std::pair<std::string, std::string>> fields;   // name -> clear value after load (flag false)
    };

    class MapCryptoStorageLoad : public ::testing::TestWithParam<LoadCase> {};

    TEST_P(MapCryptoStorageLoad, Table)
    {
        const LoadCase& c = GetParam();
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "l.txt";
        WriteAll(p, c.file);
        {
            // This instance goes first because it leaves a bad file in place; the erasing one
            // below may remove it.
            MapCryptoStorage s(p.wstring(), false);
            for (const auto& [name, value] : c.fields)
            {
                ASSERT_FALSE(s.IsEmpty());
                EXPECT_TRUE(s.FieldExist(name)) << name;
                EXPECT_EQ(s.GetField(name), value) << name;
            }
            if (c.fields.empty()) { EXPECT_TRUE(s.IsEmpty()); }
        }
        EXPECT_TRUE(fs::exists(p));   // the flag is false: the file stays
        MapCryptoStorage erasing(p.wstring(), true);
        // The file goes exactly when some part of it was refused.
        EXPECT_EQ(fs::exists(p), c.loads);
        // Erasing also clears what had been read. For BadLineAfterGood the first instance keeps
        // "abc", while this one ends up empty.
        EXPECT_EQ(erasing.IsEmpty(), !c.loads || c.fields.empty());
    }

    const std::string c_abc = "Name=abc###Val=" + Xor("123") + "\n";

    // Reading stops at the first bad line and keeps the entries before it, so in BadLineAfterGood
    // "abc" survives and "z" is never reached. A repeated name is accepted while its earlier value
    // is empty, and counts as an error once it has one. An empty file does not count as loaded.
    INSTANTIATE_TEST_SUITE_P(
        Table, MapCryptoStorageLoad,
        ::testing::Values(
            LoadCase{"OneLine", c_abc, true, {{"abc", "123"}}},
            LoadCase{"CrLfLines", "Name=a###Val=" + Xor("1") + "\r\nName=b###Val=" + Xor("2") + "\r\n", true,
                     {{"a", "1"}, {"b", "2"}}},
            LoadCase{"LastLineWithoutEnd", "Name=a###Val=" + Xor("77"), true, {{"a", "77"}}},
            LoadCase{"EmptyValueThenValue", "Name=a###Val=\nName=a###Val=" + Xor("5") + "\n", true, {{"a", "5"}}},
            LoadCase{"EmptyValueOnly", "Name=a###Val=\n", true, {{"a", ""}}},
            LoadCase{"Duplicate", c_abc + c_abc, false, {{"abc", "123"}}},
            LoadCase{"ThirdSegment", "Name=a###Val=" + Xor("1") + "###x\n", false, {}},
            LoadCase{"Swapped", "Val=" + Xor("1") + "###Name=a\n", false, {}},
            LoadCase{"NoName", "Name=###Val=" + Xor("1") + "\n", false, {}},
            LoadCase{"WrongTag", "Nam=a###Val=" + Xor("1") + "\n", false, {}},
            LoadCase{"EmptyFile", "", false, {}},
            LoadCase{"BadLineAfterGood", c_abc + "garbage\n" + "Name=z###Val=" + Xor("9") + "\n", false,
                     {{"abc", "123"}}},
            LoadCase{"SecondEqualsEndsTheValue", "Name=a###Val=" + Xor("12") + "=zz\n", true, {{"a", "12"}}}),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(MapCryptoStorage, SecondInstanceSeesTheSameValues)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "two.txt";
        MapCryptoStorage a(p.wstring(), false);
        a.SetField("x", "1");
        a.SetField("y", "22");
        a.Save();
        MapCryptoStorage b(p.wstring(), false);
        EXPECT_EQ(b.GetField("x"), "1");
        EXPECT_EQ(b.GetField("y"), "22");
        // A missing name reads as an empty string, the same as a name stored with an empty value;
        // FieldExist tells the two apart.
        EXPECT_EQ(b.GetField("absent"), "");
        EXPECT_FALSE(b.FieldExist("absent"));
    }

    TEST(MapCryptoStorage, SaveReplacesTheFileAndKeepsItOnFailure)
    {
        TestSupport::TempDir dir;
        fs::path sub = dir.Path() / "sub";
        // A subfolder of its own, so that its permissions can be changed without touching the
        // temporary folder around it.
        fs::create_directories(sub);
        fs::path p = sub / "r.txt";
        MapCryptoStorage s(p.wstring(), false);
        s.SetField("a", "1");
        s.Save();
        std::string first = ReadAll(p);
        // Stays in memory when the save fails, which is why the later save writes both entries.
        s.SetField("b", "2");
        // A folder where no temporary can be created: the save fails, the old store stays.
        ::chmod(sub.c_str(), 0500);
        bool canStillWrite = ::access(sub.c_str(), W_OK) == 0;   // true when running as root
        if (!canStillWrite)
        {
            EXPECT_THROW(s.Save(), MapCryptoStorage::IoError);
            EXPECT_EQ(ReadAll(p), first);
        }
        ::chmod(sub.c_str(), 0700);
        s.Save();
        // "b" sorts after "a", so the new file is the old text with one line added.
        EXPECT_EQ(ReadAll(p), first + "Name=b###Val=" + Xor("2") + "\n");
    }

    TEST(MapCryptoStorage, GetFieldOnEmptyStorageIsEmpty)
    {
        TestSupport::TempDir dir;
        MapCryptoStorage s((dir.Path() / "none.txt").wstring(), true);
        EXPECT_TRUE(s.IsEmpty());
        // Reading from an empty store is allowed and gives an empty string, while FieldExist on an
        // empty store asserts.
        EXPECT_EQ(s.GetField("x"), "");
    }

    TEST(MapCryptoStorage, Preconditions)
    {
        TestSupport::TempDir dir;
        std::wstring p = (dir.Path() / "pre.txt").wstring();
        EXPECT_ESS_ASSERT(MapCryptoStorage(p, false).FieldExist("x"), "!IsEmpty()");
        EXPECT_ESS_ASSERT(MapCryptoStorage(p, false).Save(), "!m_ids.empty()");
        // "###" divides the name from the value on a line, so a name must not contain it.
        EXPECT_ESS_ASSERT(MapCryptoStorage(p, false).SetField("a###b", "1"),
                          "name.find(g_valSeparator) == std::string::npos");
        // Nothing has been saved, so there is no file; remove then returns false, and the
        // assertion is on that result.
        EXPECT_ESS_ASSERT(MapCryptoStorage(p, false).Erase(), "boost::filesystem::remove(m_filePath)");
    }

    TEST(MapCryptoStorage, EraseRemovesTheFile)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "er.txt";
        MapCryptoStorage s(p.wstring(), false);
        s.SetField("a", "1");
        s.Save();
        s.Erase();
        // Erase clears the entries in memory along with the file.
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_FALSE(fs::exists(p));
    }

    TEST(MapCryptoStorage, DataFolderIsPrivate)
    {
        TestSupport::TempDir dir;
        const char* old = std::getenv("XDG_DATA_HOME");
        // Copied at once, because the setenv calls below may change or free the text that getenv
        // points to. Afterwards old is only compared with null.
        std::string saved = old != nullptr ? old : "";
        std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        // Neither "data" nor "home" exists yet, so DataFolder has to create the whole chain.
        fs::path xdg = dir.Path() / "data" / "home";
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        std::wstring folder = MapCryptoStorage::DataFolder();
        EXPECT_EQ(fs::path(folder), xdg / "Sonorel");
        EXPECT_EQ(Mode(xdg / "Sonorel"), 0700u);
        // The parent it had to create gets the same private mode as the store's own folder.
        EXPECT_EQ(Mode(xdg), 0700u);
        EXPECT_EQ(fs::path(MapCryptoStorage::DefaultPath()), xdg / "Sonorel" / "InstStorage.txt");

        // A folder of ours that is too wide is narrowed.
        ::chmod((xdg / "Sonorel").c_str(), 0755);
        EXPECT_EQ(fs::path(MapCryptoStorage::DataFolder()), xdg / "Sonorel");
        EXPECT_EQ(Mode(xdg / "Sonorel"), 0700u);

        // A link planted in place of the folder is refused.
        fs::path xdg2 = dir.Path() / "d2";
        fs::create_directories(xdg2 / "elsewhere");
        // The link leads to a real folder, so a check that followed it would find a folder and
        // accept it.
        fs::create_symlink(xdg2 / "elsewhere", xdg2 / "Sonorel");
        ::setenv("XDG_DATA_HOME", xdg2.c_str(), 1);
        // Refusal is reported as an empty path, not as an exception.
        EXPECT_EQ(MapCryptoStorage::DataFolder(), L"");

        // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
        ::setenv("XDG_DATA_HOME", "relative/path", 1);
        ::setenv("HOME", (dir.Path() / "home").c_str(), 1);
        EXPECT_EQ(fs::path(MapCryptoStorage::DataFolder()), dir.Path() / "home" / ".local" / "share" / "Sonorel");

        ::setenv("HOME", savedHome.c_str(), 1);
        // A variable that was not set is removed again; setting it to an empty string would leave
        // the environment different from before.
        if (old != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
}

#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

namespace
{
    // Runs as the statement of an exit test, in a process of its own, so the changed environment
    // does not reach the other tests. The variable is set before the initialisation and the run,
    // so the default path leads into the given folder.
    void RunEntry(const fs::path& xdg)
    {
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        TestSupport::InitProgramName();
        Utils::DelayInitHost::Instance().DoInit();
        int rc = Utils::AppEntry::Run("MapCryptoStorage", false);
        // Opened by its full path instead of DefaultPath, which also proves that the entry wrote
        // to the expected place.
        MapCryptoStorage s((xdg / "Sonorel" / "InstStorage.txt").wstring(), false);
        bool ok = rc == 0 && s.GetField("https://update.sonorel.example/v2/check") == "4815162342";
        // Ends the process at once, without static destructors or exit handlers, and carries the
        // result out as the exit code.
        std::_Exit(ok ? 0 : 1);
    }

    TEST(MapCryptoStorage, NamedEntry)
    {
        TestSupport::TempDir dir;
        EXPECT_EXIT(RunEntry(dir.Path()), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(Mode(dir.Path() / "Sonorel"), 0700u);
        EXPECT_EQ(Mode(dir.Path() / "Sonorel" / "InstStorage.txt"), 0600u);
    }
}
