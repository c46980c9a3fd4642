/*
 * Checks the path helpers of Utils against real files and folders on disk: existence, creation,
 * free space, the regular file test and removal. The fixture gives each test a fresh root below
 * the system's temporary folder, and the tests build their paths from it. Ordinary failures are
 * expected as a false result, partly with an error text, and an empty path given to RemoveFile as
 * an assertion.
 */
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace
{
    // Each test works in a fresh folder of its own that is removed afterwards.
    class FileSystemTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // unique_path replaces each percent sign with a random hexadecimal digit, so test
            // processes running at the same time get different folders.
            m_root = fs::temp_directory_path() / fs::unique_path("utils-fs-test-%%%%-%%%%-%%%%");
            // create_directory returns false for a folder that already exists, so a test never
            // starts on leftovers.
            ASSERT_TRUE(fs::create_directory(m_root));
        }

        void TearDown() override
        {
            // The overload with an error code does not throw for file system errors, so a failed
            // cleanup does not fail the test.
            boost::system::error_code ec;
            fs::remove_all(m_root, ec);
        }

        // A name with a folder part, such as "full/inner.txt", needs that folder to exist already,
        // because opening a stream creates no folders.
        fs::path MakeFile(const std::string& name)
        {
            fs::path p = m_root / name;
            // The temporary stream is closed at the end of this statement, so the data is written
            // before the path is returned.
            std::ofstream(p.string()) << "data";
            return p;
        }

        // Expected messages contain the path as wide text, so it is converted here from the
        // locale's narrow form.
        static std::wstring Text(const fs::path& p)
        {
            return Utils::LocaleStringToUnicode(p.string());
        }

        fs::path m_root;
    };
}

TEST_F(FileSystemTest, PathExists)
{
    EXPECT_TRUE(Utils::PathExists(m_root));
    EXPECT_TRUE(Utils::PathExists(MakeFile("f.txt")));
    EXPECT_FALSE(Utils::PathExists(m_root / "missing"));
    EXPECT_FALSE(Utils::PathExists(fs::path()));
    // A path through a regular file cannot be queried.
    EXPECT_FALSE(Utils::PathExists(m_root / "f.txt" / "below"));
}

TEST_F(FileSystemTest, CreatePath)
{
    fs::path deep = m_root / "a" / "b" / "c";
    EXPECT_TRUE(Utils::CreatePath(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // A folder that is already there counts as success, so callers may repeat the call.
    EXPECT_TRUE(Utils::CreatePath(deep));
    EXPECT_FALSE(Utils::CreatePath(fs::path()));
    // A file in the way is an error, not an exception.
    fs::path file = MakeFile("f.txt");
    EXPECT_FALSE(Utils::CreatePath(file / "sub"));
}

TEST_F(FileSystemTest, CheckOrCreatePath)
{
    EXPECT_FALSE(Utils::CheckOrCreatePath(fs::path()));
    EXPECT_TRUE(Utils::CheckOrCreatePath(m_root));
    // An existing regular file passes as well: the check asks only whether the path exists, not
    // whether it is a folder.
    EXPECT_TRUE(Utils::CheckOrCreatePath(MakeFile("f.txt")));
    fs::path fresh = m_root / "x" / "y";
    EXPECT_TRUE(Utils::CheckOrCreatePath(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
}

TEST_F(FileSystemTest, AvailableSpace)
{
    boost::optional<std::uint64_t> space = Utils::GetAvailableSpace(m_root);
    ASSERT_TRUE(space);
    // No amount of space is below zero, so a limit of 0 gives false even on a full volume.
    EXPECT_FALSE(Utils::IsAvailableSpaceBelowKb(m_root, 0));
    // The division rounds down, so adding 1 already exceeds the space, and the second 1 leaves
    // slack for space freed between the two calls. With 10000 bytes free the limit is 9 + 2 = 11
    // KB, or 11264 bytes.
    EXPECT_TRUE(Utils::IsAvailableSpaceBelowKb(m_root, *space / 1024 + 2));
    // Far above any volume: the product with 1024 must not wrap into a small figure.
    EXPECT_TRUE(Utils::IsAvailableSpaceBelowKb(m_root, UINT64_MAX));

    // When the space cannot be determined there is no figure to compare, and the answer is false
    // even for the largest limit.
    fs::path missing = m_root / "missing" / "deeper";
    EXPECT_FALSE(Utils::GetAvailableSpace(missing));
    EXPECT_FALSE(Utils::IsAvailableSpaceBelowKb(missing, UINT64_MAX));
}

TEST_F(FileSystemTest, CheckRegularFile)
{
    std::wstring error = L"untouched";
    EXPECT_TRUE(Utils::CheckRegularFile(MakeFile("f.txt"), &error));
    EXPECT_EQ(L"untouched", error);

    // An empty path fails without a message, so a caller cannot rely on the text being set after a
    // false result.
    EXPECT_FALSE(Utils::CheckRegularFile(fs::path(), &error));
    EXPECT_EQ(L"untouched", error);

    fs::path missing = m_root / "missing.txt";
    EXPECT_FALSE(Utils::CheckRegularFile(missing, &error));
    EXPECT_EQ(Text(missing) + L" does not exist.", error);

    EXPECT_FALSE(Utils::CheckRegularFile(m_root, &error));
    EXPECT_EQ(Text(m_root) + L" is not a regular file.", error);

    // The error argument is optional, and the result is the same without it.
    EXPECT_FALSE(Utils::CheckRegularFile(m_root));
}

TEST_F(FileSystemTest, RemoveFile)
{
    fs::path file = MakeFile("f.txt");
    std::wstring error = L"untouched";
    EXPECT_TRUE(Utils::RemoveFile(file, &error));
    EXPECT_FALSE(fs::exists(file));
    // The file is already gone here: removing a missing file is a success and leaves the text
    // alone.
    EXPECT_TRUE(Utils::RemoveFile(file, &error));
    EXPECT_EQ(L"untouched", error);

    // A folder with content cannot be removed by a plain delete, which gives a failure that does
    // not depend on access rights. The tail of the message is the system's own error text.
    fs::path dir = m_root / "full";
    fs::create_directory(dir);
    MakeFile("full/inner.txt");
    EXPECT_FALSE(Utils::RemoveFile(dir, &error));
    EXPECT_EQ(L"Can't delete file: " + Text(dir) + L" // Directory not empty", error);
    EXPECT_FALSE(Utils::RemoveFile(dir));

    // An empty path is a broken precondition, so it ends in an assertion instead of a false
    // result.
    EXPECT_ESS_ASSERT(Utils::RemoveFile(fs::path()), "!filePath.empty()");
}
