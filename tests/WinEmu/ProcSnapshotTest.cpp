// The thread snapshot of the own process.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "WinEmu/ProcSnapshot.h"
#include "WinEmu/Processes.h"
#include "Platform/ThreadId.h"
#include "Support/TempDir.h"
#include "Utils/ThreadRunFn.h"

namespace
{
    std::vector<std::uint32_t> Ids(const Platform::IProcSnapshot& s)
    {
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < s.ThreadCount(); ++i) ids.push_back(s.ThreadId(i));
        return ids;
    }

    bool Contains(const std::vector<std::uint32_t>& ids, std::uint32_t id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // The kernel keeps a folder here for as long as the thread lives, so the check holds only for
    // threads that have not ended yet.
    bool IsOwnThread(std::uint32_t id)
    {
        return boost::filesystem::exists("/proc/self/task/" + std::to_string(id));
    }
}

TEST(ProcSnapshot, ListsTheOwnThreadsAtTheTimeItIsTaken)
{
    std::promise<std::uint32_t> started;
    // Both helper threads wait on copies of one shared future, which keeps them alive while the
    // snapshots are compared. A plain future could be waited for by one owner only.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto runner = Utils::ThreadRunFn(
        [&started, released] {
            started.set_value(Platform::CurrentThreadId());
            released.wait();
        },
        "SnapWorker");
    // Blocks until the worker is running and has reported its id. Without this the snapshot could
    // be taken before the thread exists.
    const std::uint32_t worker = started.get_future().get();

    const auto snapshot = Platform::CreateProcSnapshot();
    ASSERT_NE(snapshot, nullptr);
    const std::vector<std::uint32_t> ids = Ids(*snapshot);
    EXPECT_TRUE(Contains(ids, Platform::CurrentThreadId()));
    EXPECT_TRUE(Contains(ids, worker));
    for (std::uint32_t id : ids) EXPECT_TRUE(IsOwnThread(id)) << id;

    // A thread started afterwards is not in the frozen list.
    std::promise<std::uint32_t> lateStarted;
    auto late = Utils::ThreadRunFn([&lateStarted, released] {
        lateStarted.set_value(Platform::CurrentThreadId());
        released.wait();
    }, "SnapLate");
    // The late thread is known to run at this point, so its absence from the old snapshot comes
    // from the frozen list and not from timing. The new snapshot on the line after next has to
    // contain it.
    const std::uint32_t lateId = lateStarted.get_future().get();
    EXPECT_FALSE(Contains(Ids(*snapshot), lateId));
    EXPECT_TRUE(Contains(Ids(*Platform::CreateProcSnapshot()), lateId));

    // One call frees both threads, since they share the same state.
    release.set_value();
}

TEST(ProcSnapshot, BasePriority)
{
    const auto snapshot = Platform::CreateProcSnapshot();
    const std::string own = snapshot->ThreadBasePriority(Platform::CurrentThreadId());
    // Has to come first, because all_of is true for an empty string. A minus sign is allowed as
    // Linux reports negative priorities for real-time threads.
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) << own;
    // No thread has id 0, so this shows the answer for an unknown id.
    EXPECT_EQ(snapshot->ThreadBasePriority(0), "?");
}

TEST(ProcSnapshot, UnreadableTaskListRaises)
{
    TestSupport::TempDir dir;
    EXPECT_THROW(Platform::CreateProcSnapshot((dir.Path() / "missing").string()), Win32::ToolHelpException);
    // A folder without task entries is no task list either.
    try
    {
        Platform::CreateProcSnapshot(dir.Path().string());
        ADD_FAILURE() << "no exception";
    }
    catch (const Win32::ToolHelpException& e)
    {
        EXPECT_EQ(e.Message(), L"ToolHelpException");
    }
}

TEST(ProcSnapshot, FakeTreeIdsAndPriority)
{
    TestSupport::TempDir dir;
    namespace fs = boost::filesystem;
    // The entry "x" is not a number and is left out of the list.
    for (const char* tid : {"7", "12", "x"}) fs::create_directories(dir.Path() / tid);
    // The thread name itself holds spaces and brackets, so fields can be counted only after the
    // last closing bracket. S is field 3, the numbers 1 to 14 are fields 4 to 17, and the priority
    // is field 18, here 25.
    std::ofstream((dir.Path() / "12" / "stat").string()) << "12 (a (b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 25 5 1 0\n";
    const auto snapshot = Platform::CreateProcSnapshot(dir.Path().string());
    std::vector<std::uint32_t> ids = Ids(*snapshot);
    // A folder is listed in no fixed order, hence the sort before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 12}));
    EXPECT_EQ(snapshot->ThreadBasePriority(12), "25");
    // No readable stat: the priority is unknown.
    EXPECT_EQ(snapshot->ThreadBasePriority(7), "?");
}
