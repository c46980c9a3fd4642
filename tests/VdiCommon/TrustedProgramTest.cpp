// Which programs the plug-in may start: files and folders made with the owners and modes of
// each case under a fresh temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Support/TempDir.h"
#include "VdiCommon/Platform/TrustedProgram.h"

namespace
{
    namespace fs = boost::filesystem;

    // Owner given to the files and folders that must belong to someone else. The refusals expected
    // below spell the number out, so the two change together.
    constexpr uid_t c_otherUser = 65534;

    // chmod sets exactly these bits, whatever the umask. A failing ASSERT here records the failure
    // but returns only from this helper, so the test body goes on.
    void Mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }
    // A group of -1 leaves the group as it is, and lchown would change a link itself, not its
    // target.
    void Owner(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, static_cast<gid_t>(-1)), 0) << p; }

    void File(const fs::path& p)
    {
        // The stream is a temporary: the file is written and closed before its mode is set.
        fs::ofstream(p) << "#!/bin/sh\n";
        Mode(p, 0755);
    }

    void Folder(const fs::path& p)
    {
        // Missing parents are made too, but only the last folder gets mode 0755 below; the parents
        // keep what the umask leaves. Cases that care about a parent make it with a call of its
        // own.
        fs::create_directories(p);
        Mode(p, 0755);
    }

    // Filled by position in the table below, so the order of the fields matters; fields left out
    // at the end keep their defaults.
    struct TrustCase
    {
        // Also the last part of the test's name in gtest, so it must be unique and hold only
        // letters, digits and underscores.
        const char* name;
        // Builds the case below the root; returns the program path to check.
        std::function<fs::path(const fs::path& root)> build;
        // Empty: the program may run; otherwise a part of the refusal.
        std::string refusal;
        // The file that must be run, relative to the root (when it may run).
        std::string runs = "bin/Sonorel";
        // Set where the case gives a file away with lchown, which an ordinary user may not do.
        bool needsRoot = false;
    };

    // gtest finds this by argument type and prints the case by name instead of as raw bytes.
    void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

    // The accepted layout. Most refusal cases start from it and spoil one thing, so the refusal
    // has one cause.
    fs::path Plain(const fs::path& root)
    {
        Folder(root / "bin");
        File(root / "bin/Sonorel");
        return root / "bin/Sonorel";
    }

    class TrustedProgramTest : public ::testing::TestWithParam<TrustCase> {};

    TEST_P(TrustedProgramTest, OnlyWhatNoOtherUserCanChangeRuns)
    {
        const TrustCase& c = GetParam();
        // Skipped before anything is created, so there is nothing to undo.
        if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
        TestSupport::TempDir dir;
        // The root is on the checked path as well (FolderAboveWritableByGroup relies on that), so
        // its mode is fixed rather than left to TempDir.
        Mode(dir.Path(), 0755);
        // The expected path is compared as text with the resolved one, so links in the temporary
        // folder's own path must be resolved here first.
        const fs::path root = fs::canonical(dir.Path());
        const fs::path program = c.build(root);

        const Platform::ProgramTrust trust = Platform::CheckProgramTrust(program.string());
        if (c.refusal.empty())
        {
            EXPECT_EQ(trust.problem, "");
            EXPECT_EQ(trust.path, (root / c.runs).string());
        }
        else
        {
            EXPECT_NE(trust.problem.find(c.refusal), std::string::npos) << trust.problem;
        }
    }

    // Each row gives a name, a builder and the expected refusal, then the file to run and the need
    // for root where the defaults do not fit. The last argument names the tests after their cases.
    INSTANTIATE_TEST_SUITE_P(
        Cases, TrustedProgramTest,
        ::testing::Values(
            TrustCase{"OwnFileInOwnFolders", &Plain, ""},
            TrustCase{"FileWritableByGroup",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          Mode(p, 0775);
                          return p;
                      },
                      "bin/Sonorel' is writable by others (mode 0775)"},
            TrustCase{"FileWritableByAll",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          // 0757 withholds write from the group and grants it to everyone else, so
                          // the last digit is tested apart from the middle one.
                          Mode(p, 0757);
                          return p;
                      },
                      "is writable by others"},
            TrustCase{"FolderWritableByAll",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          // The file stays 0755, but whoever can write to its folder can put
                          // another file in its place.
                          Mode(r / "bin", 0777);
                          return p;
                      },
                      "bin' is writable by others (mode 0777)"},
            TrustCase{"FolderAboveWritableByGroup",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          // The root is two levels above the program: checking only the direct
                          // parent would miss this.
                          Mode(r, 0775);
                          return p;
                      },
                      "is writable by others (mode 0775)"},
            TrustCase{"StickyFolderWritableByAll",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          // With the sticky bit, as on /tmp, other users cannot remove or rename a
                          // file they do not own, so this folder is accepted although 0777 is
                          // refused.
                          Mode(r / "bin", 01777);
                          return p;
                      },
                      ""},
            TrustCase{"FileOfAnotherUser",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          // The mode is still 0755; the owner alone is the reason, since an owner
                          // can change the mode at will.
                          Owner(p, c_otherUser);
                          return p;
                      },
                      "Sonorel' belongs to user 65534", "", true},
            TrustCase{"FolderOfAnotherUser",
                      [](const fs::path& r) {
                          const fs::path p = Plain(r);
                          Owner(r / "bin", c_otherUser);
                          return p;
                      },
                      "bin' belongs to user 65534", "", true},
            // Links are followed: what is checked is the file that would run.
            TrustCase{"LinkToOwnFile",
                      [](const fs::path& r) {
                          Folder(r / "bin");
                          Folder(r / "real");
                          File(r / "real/Engine");
                          // A relative target counts from the link's folder: bin/../real/Engine is
                          // real/Engine, the path expected back.
                          fs::create_symlink("../real/Engine", r / "bin/Sonorel");
                          return r / "bin/Sonorel";
                      },
                      "", "real/Engine"},
            TrustCase{"LinkToFileWritableByAll",
                      [](const fs::path& r) {
                          Folder(r / "bin");
                          Folder(r / "real");
                          File(r / "real/Engine");
                          Mode(r / "real/Engine", 0777);
                          fs::create_symlink("../real/Engine", r / "bin/Sonorel");
                          return r / "bin/Sonorel";
                      },
                      "real/Engine' is writable by others"},
            TrustCase{"LinkIntoFolderWritableByAll",
                      [](const fs::path& r) {
                          Folder(r / "bin");
                          Folder(r / "open");
                          File(r / "open/Engine");
                          Mode(r / "open", 0777);
                          // Here the link is a folder in the middle of the path. bin itself is
                          // fine; only the folder it leads to is open.
                          fs::create_symlink(r / "open", r / "bin/dir");
                          return r / "bin/dir/Engine";
                      },
                      "open' is writable by others"},
            TrustCase{"Missing",
                      [](const fs::path& r) {
                          Folder(r / "bin");
                          return r / "bin/Sonorel";
                      },
                      "cannot be resolved"},
            TrustCase{"FolderInsteadOfFile",
                      [](const fs::path& r) {
                          Folder(r / "bin/Sonorel");
                          return r / "bin/Sonorel";
                      },
                      "is not a regular file"}),
        [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });
}
