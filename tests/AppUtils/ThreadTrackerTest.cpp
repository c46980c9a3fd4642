// The thread tracker's listing and its begin/end lines in the log node "Threads".
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/ThreadTracker.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTestUtils.h"
#include "Platform/ThreadId.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadRunFn.h"

using AppUtils::ThreadTracker;
using ::testing::HasSubstr;

namespace
{
    // The data of the Info records of the node "Threads"; the CSV formatter starts the
    // continuation lines of a record with "||||".
    std::vector<std::string> ThreadsRecords(const std::vector<std::wstring>& texts)
    {
        const std::string head = " [R.Threads] | [Info] |";
        std::vector<std::string> res;
        for (const std::wstring& t : texts)
        {
            const std::string s = Utils::UnicodeToUtf8(t);
            const std::size_t pos = s.find(head);
            if (pos == std::string::npos) continue;
            std::string data = s.substr(pos + head.size());
            for (std::size_t p = 0; (p = data.find("\n||||", p)) != std::string::npos;) data.erase(p + 1, 4);
            while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
            res.push_back(data);
        }
        return res;
    }

    std::vector<std::string> Matching(const std::vector<std::string>& records, const std::string& suffix)
    {
        std::vector<std::string> res;
        for (const std::string& r : records)
            if (r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0)
                res.push_back(r);
        return res;
    }
}

TEST(ThreadTracker, ListingText)
{
    using List = std::vector<ThreadTracker::ThreadEntry>;
    struct Case
    {
        const char* what;
        List threads;
        std::string text;
    };
    const Case cases[] = {
        {"empty", {}, "no thread info"},
        {"no names", {{100, ""}, {7, ""}, {123456, ""}}, "Threads: user 0, system 3\n system: 100, 7, 123456\n"},
        {"names after the system ids, right-aligned in 6",
         {{1234, "main"}, {55, ""}, {1234567, "Bridge/main"}, {12, "Net"}},
         "Threads: user 3, system 1\n system: 55\n  1234: main\n1234567: Bridge/main\n    12: Net"},
        {"names only", {{99999, "a"}}, "Threads: user 1, system 0\n system: \n 99999: a"},
    };
    for (const Case& c : cases) EXPECT_EQ(ThreadTracker::ListingText(c.threads), c.text) << c.what;
}

namespace
{
    // The start record; played in a child, where the tracker is created first.
    [[noreturn]] void StartRecordChild()
    {
        std::shared_ptr<CvLogTest::MemDevice> mem;
        CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });
        const std::uint32_t self = Platform::CurrentThreadId();
        // The registry names the thread that creates it "main".
        const std::string name = Utils::ThreadNames::Instance().Name(self);
        ThreadTracker::Instance();
        const std::vector<std::string> recs = ThreadsRecords(mem->texts);
        char own[32];
        std::snprintf(own, sizeof own, "\n%6u: %s", self, name.c_str());
        const bool ok = !name.empty() && recs.size() == 1 && recs[0].rfind("startup: Threads: user ", 0) == 0 &&
                        recs[0].find("\n system: ") != std::string::npos && recs[0].find(own) != std::string::npos;
        if (!ok) std::fprintf(stderr, "CHECK FAILED: %zu records, first '%s'\n", recs.size(),
                              recs.empty() ? "" : recs[0].c_str());
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
    }
}

TEST(ThreadTrackerDeathTest, StartRecordListsTheCallingThread)
{
    // A fresh process: the tracker is created once per process.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartRecordChild(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ThreadTracker, BeginAndEndOfALaterThread)
{
    ThreadTracker::Instance();
    std::shared_ptr<CvLogTest::MemDevice> mem;
    CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });
    std::uint32_t id = 0;
    Utils::ThreadRunFn([&id] { id = Platform::CurrentThreadId(); }, "Tracked").reset();
    const std::string idText = " id " + std::to_string(id);
    EXPECT_EQ(Matching(ThreadsRecords(mem->texts), idText),
              (std::vector<std::string>{"begin" + idText, "end" + idText}));
}

TEST(ThreadTracker, LineMadeWhileTheLogIsLockedIsParked)
{
    ThreadTracker::Instance();
    std::shared_ptr<CvLogTest::MemDevice> mem;
    CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });

    std::promise<std::uint32_t> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::unique_ptr<Utils::IVirtualDestroy> runner;
    std::uint32_t id = 0;
    {
        // Another thread holds the log root while the new thread begins.
        std::lock_guard<Platform::MutexRecursive> hold(CvLogV2::GetLogRoot().GetMutex());
        runner = Utils::ThreadRunFn(
            [&started, released] {
                started.set_value(Platform::CurrentThreadId());
                released.wait();
            },
            "Parked");
        id = started.get_future().get();
        // Written under the root's lock, so it is safe to read while holding it.
        EXPECT_TRUE(Matching(ThreadsRecords(mem->texts), " id " + std::to_string(id)).empty());
    }
    // The end finds logging free: the parked line first, then its own.
    release.set_value();
    runner.reset();
    const std::string idText = " id " + std::to_string(id);
    EXPECT_EQ(Matching(ThreadsRecords(mem->texts), idText),
              (std::vector<std::string>{"[blocked] begin" + idText, "end" + idText}));
}

