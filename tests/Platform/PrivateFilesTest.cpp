/*
 * Checks on a real file system that private folders and files are created only where no other user
 * can interfere. The table tests share one pattern: prepare a fresh temporary folder, call the
 * Platform function, then compare the result and what is left on disk. Refusals are checked as
 * strictly as successes, since a refused call must leave the existing entries as they were. Cases
 * that need another user's files run only as root, because only root can give a file away.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Platform/PrivateFiles.h"
#include "Support/TempDir.h"

namespace fs = boost::filesystem;

namespace
{
    // The account "nobody": a user that is not this process.
    const uid_t c_otherUser = 65534;

    // Uses lstat, so a link is judged itself and not by its target. The mask keeps the set-id and
    // sticky bits along with the permissions.
    mode_t ModeOf(const fs::path& p)
    {
        struct stat st{};
        EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
        return st.st_mode & 07777;
    }

    std::string Read(const fs::path& p)
    {
        std::ifstream f(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    void Write(const fs::path& p, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next call looks at it.
        std::ofstream(p.string(), std::ios::binary) << text;
    }

    std::vector<fs::path> Entries(const fs::path& dir)
    {
        std::vector<fs::path> out{fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()};
        // Directory order is unspecified; sorting lets two snapshots be compared directly. They
        // hold paths only, not modes or contents.
        std::sort(out.begin(), out.end());
        return out;
    }

    void MakeDir(const fs::path& p, mode_t mode)
    {
        fs::create_directories(p);
        // Set by chmod because the mode from create_directories depends on the umask. It applies
        // to p alone, not to parents made on the way. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(0, ::chmod(p.c_str(), mode));
    }

    struct FolderCase
    {
        const char* label;
        // Prepares the sandbox; "base" is made beforehand (0755).
        std::function<void(const fs::path& base)> prepare;
        // Path below base, the part whose every step is checked.
        const char* sub;
        int error;          // what MakePrivateFolder answers
        bool needsRoot;
    };

    // A umask of 0 shows that the modes come from us, not from the process's mask.
    class UmaskZero
    {
    public:
        // The mask belongs to the whole process, so the old one is kept and put back for later
        // tests.
        UmaskZero() : m_old(::umask(0)) {}
        ~UmaskZero() { ::umask(m_old); }

    private:
        mode_t m_old;
    };
}

TEST(PrivateFolder, OwnFoldersAreMadeOrKeptAndEveryOtherIsRefused)
{
    const std::vector<FolderCase> cases = {
        {"missing folders", [](const fs::path&) {}, "a/b/c", 0, false},
        {"own folder kept", [](const fs::path& b) { MakeDir(b / "a", 0755); }, "a/b", 0, false},
        {"empty sub", [](const fs::path&) {}, "", 0, false},
        {"link to an own folder", [](const fs::path& b) {
             MakeDir(b / "mine", 0700);
             // The target would pass on its own, so the refusal is due to the link.
             fs::create_directory_symlink(b / "mine", b / "a");
         }, "a/b", EPERM, false},
        {"dangling link", [](const fs::path& b) { fs::create_symlink(b / "nowhere", b / "a"); }, "a/b", EPERM, false},
        {"group-writable", [](const fs::path& b) { MakeDir(b / "a", 0770); }, "a/b", EPERM, false},
        {"writable by all", [](const fs::path& b) { MakeDir(b / "a", 0777); }, "a/b", EPERM, false},
        {"sticky and writable by all", [](const fs::path& b) { MakeDir(b / "a", 01777); }, "a/b", EPERM, false},
        {"a file in the way", [](const fs::path& b) { Write(b / "a", "x"); }, "a/b", ENOTDIR, false},
        {"parent step", [](const fs::path&) {}, "a/../b", EINVAL, false},
        {"another user's folder", [](const fs::path& b) {
             MakeDir(b / "a", 0755);
             ASSERT_EQ(0, ::chown((b / "a").c_str(), c_otherUser, c_otherUser));
         }, "a/b", EPERM, true},
        {"another user's folder deeper", [](const fs::path& b) {
             MakeDir(b / "a" / "b", 0755);
             ASSERT_EQ(0, ::chown((b / "a" / "b").c_str(), c_otherUser, c_otherUser));
         }, "a/b/c", EPERM, true},
    };
    UmaskZero umaskZero;
    for (const FolderCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Skips the single case, so the rest of the table still runs for an ordinary user.
        if (c.needsRoot && ::geteuid() != 0)
        {
            std::cout << "skipped (needs root to make another user's folder): " << c.label << "\n";
            continue;
        }
        TestSupport::TempDir dir;
        const fs::path base = dir.Path() / "base";
        MakeDir(base, 0755);
        c.prepare(base);
        // Taken after prepare and before the call, so a later difference can only come from
        // MakePrivateFolder.
        const std::vector<fs::path> entries = Entries(base);

        std::string reason;
        EXPECT_EQ(c.error, Platform::MakePrivateFolder(base.string(), c.sub, &reason)) << reason;
        if (c.error != 0)
        {
            EXPECT_FALSE(reason.empty());
            // Nothing was made inside a refused folder.
            EXPECT_EQ(entries, Entries(base));
            continue;
        }
        // Walks down step by step. For "a/b" with an existing "a", base/a must still be 0755 and
        // base/a/b must be 0700. An empty sub has no steps, so only the return value counts.
        fs::path p = base;
        for (const auto& part : fs::path(c.sub))
        {
            p /= part;
            EXPECT_TRUE(fs::is_directory(p)) << p;
            // A folder made here is 0700; one that was there keeps its mode.
            const bool existed = std::find(entries.begin(), entries.end(), p) != entries.end();
            // 0755 can be fixed here because it is the one mode that a kept folder has in the
            // succeeding cases.
            EXPECT_EQ(existed ? 0755u : 0700u, ModeOf(p)) << p;
        }
    }
}

TEST(PrivateFolder, BaseIsMadeAndTakenAsItIsUnlessAnybodyCanReplaceItsEntries)
{
    UmaskZero umaskZero;
    TestSupport::TempDir dir;
    // Missing folders of the base are made 0700 too.
    EXPECT_EQ(0, Platform::MakePrivateFolder((dir.Path() / "x" / "y").string(), "z"));
    // The mask is 0 here as well, so 0700 must have been asked for explicitly.
    EXPECT_EQ(0700u, ModeOf(dir.Path() / "x"));
    EXPECT_EQ(0700u, ModeOf(dir.Path() / "x" / "y" / "z"));

    // A base reached through a link is the caller's choice.
    fs::create_directory_symlink(dir.Path() / "x", dir.Path() / "link");
    // The folders already exist, so this call only has to accept them. The same kind of link
    // inside sub is refused in the table above.
    EXPECT_EQ(0, Platform::MakePrivateFolder((dir.Path() / "link").string(), "y/z"));

    // Like the temporary folder: anybody may write, but only the sticky bit keeps our
    // entries ours.
    MakeDir(dir.Path() / "shared", 01777);
    // The sticky bit is enough for the base only; a step of sub with mode 01777 is refused.
    EXPECT_EQ(0, Platform::MakePrivateFolder((dir.Path() / "shared").string(), "mine"));
    MakeDir(dir.Path() / "open", 0777);
    std::string reason;
    EXPECT_EQ(EPERM, Platform::MakePrivateFolder((dir.Path() / "open").string(), "mine", &reason));
    // The refusal must come before anything is created in the open folder.
    EXPECT_FALSE(fs::exists(dir.Path() / "open" / "mine")) << reason;

    Write(dir.Path() / "file", "x");
    EXPECT_EQ(ENOTDIR, Platform::MakePrivateFolder((dir.Path() / "file").string(), "mine"));
    EXPECT_EQ(EINVAL, Platform::MakePrivateFolder("", "mine"));
}

namespace
{
    struct FileCase
    {
        const char* label;
        // Puts what stands at "f" before the open; "target" is a file of ours outside.
        std::function<void(const fs::path& f, const fs::path& target)> prepare;
        // True keeps the old content and writes after it; false empties the file.
        bool append;
        bool opens;
        const char* content;   // of "f" after writing "new" (when it opens)
        bool needsRoot;
    };
}

TEST(PrivateFile, OpensOnlyOurOwnRegularFileAndNeverThroughALink)
{
    // A hard link is an ordinary file of our own to lstat, and only its link count gives it away.
    // Opening a FIFO for writing normally waits for a reader, so that case would hang if the open
    // were allowed to block.
    const std::vector<FileCase> cases = {
        {"new file", [](const fs::path&, const fs::path&) {}, false, true, "new", false},
        {"own file truncated and made private", [](const fs::path& f, const fs::path&) {
             Write(f, "old");
             ::chmod(f.c_str(), 0644);
         }, false, true, "new", false},
        {"own file appended", [](const fs::path& f, const fs::path&) { Write(f, "old"); }, true, true, "oldnew", false},
        {"link to a file", [](const fs::path& f, const fs::path& t) { fs::create_symlink(t, f); }, false, false, "",
         false},
        {"dangling link", [](const fs::path& f, const fs::path& t) { fs::create_symlink(t.string() + ".no", f); },
         false, false, "", false},
        {"hard link", [](const fs::path& f, const fs::path& t) { fs::create_hard_link(t, f); }, false, false, "",
         false},
        {"FIFO", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, false, false, "", false},
        {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false, false, "", false},
        {"another user's file", [](const fs::path& f, const fs::path&) {
             Write(f, "theirs");
             ASSERT_EQ(0, ::chown(f.c_str(), c_otherUser, c_otherUser));
         }, false, false, "", true},
    };
    UmaskZero umaskZero;
    for (const FileCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && ::geteuid() != 0)
        {
            std::cout << "skipped (needs root to make another user's file): " << c.label << "\n";
            continue;
        }
        TestSupport::TempDir dir;
        const fs::path f = dir.Path() / "f";
        const fs::path target = dir.Path() / "target";
        Write(target, "precious");
        c.prepare(f, target);
        // Stays zero when nothing stands at f, which is harmless as it is compared only after a
        // refusal, and the refused cases all put something there.
        struct stat before{};
        ::lstat(f.c_str(), &before);

        const int fd = Platform::OpenPrivateFile(f.string(), c.append);
        EXPECT_EQ(c.opens, fd >= 0) << std::strerror(errno);
        if (fd >= 0)
        {
            // Written through the returned descriptor, which proves that it is open for writing
            // and positioned as append asks.
            EXPECT_EQ(3, ::write(fd, "new", 3));
            ::close(fd);
            EXPECT_EQ(c.content, Read(f));
            // Also holds for files that existed with wider modes: 0644 in the truncated case, 0666
            // in the appended one.
            EXPECT_EQ(0600u, ModeOf(f));
        }
        else
        {
            struct stat after{};
            ::lstat(f.c_str(), &after);
            // st_mode includes the file type, so this also notices a link or FIFO replaced by a
            // regular file.
            EXPECT_EQ(before.st_mode, after.st_mode) << "left as it was";
            EXPECT_EQ(before.st_size, after.st_size) << "left as it was";
        }
        // Opening through either kind of link would have emptied or overwritten this file.
        EXPECT_EQ("precious", Read(target));
    }
}

TEST(PrivateFile, CreateOnlyRefusesAnyExistingName)
{
    TestSupport::TempDir dir;
    const fs::path f = dir.Path() / "f";
    Platform::FileWriteOptions opt;
    opt.createOnly = true;
    bool created = false;
    int fd = Platform::OpenFileForWrite(f.string(), opt, created);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(created);
    ::close(fd);
    fd = Platform::OpenFileForWrite(f.string(), opt, created);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EEXIST, errno);
    // Still true from the first call, so the refusing call has to clear it.
    EXPECT_FALSE(created);
}
