// Begin and end notices of the system's threads.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ThreadId.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/ThreadTracking.h"

namespace
{
    using Event = std::pair<std::uint32_t, bool>;   // thread id, begin

    struct Recorder
    {
        void Add(Utils::ThreadTrackingInfo info)
        {
            std::lock_guard lock(mutex);
            events.emplace_back(Platform::CurrentThreadId(), info.begin);
        }
        std::vector<Event> Events()
        {
            std::lock_guard lock(mutex);
            return events;
        }

        std::mutex mutex;
        std::vector<Event> events;
    };

    // Runs fn on a system thread to its end; returns the thread's id.
    template <class F>
    std::uint32_t RunThread(F fn)
    {
        std::uint32_t id = 0;
        Utils::ThreadRunFn([&] { id = Platform::CurrentThreadId(); fn(); }, "Tracked").reset();
        return id;
    }

    [[noreturn]] void ChildResult(bool ok, const std::string& what)
    {
        if (!ok) std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
    }

    // Plays the order of events in a child: the switch is process-wide and never cleared.
    [[noreturn]] void OnlyLateThreadsReport()
    {
        Recorder rec;
        const bool offBefore = !Utils::ThreadTrackingNotification::IsOn();
        RunThread([] {});   // before any subscription: nothing

        // Started before the switch, ends after it: reports neither begin nor end.
        std::mutex gate;
        gate.lock();
        std::uint32_t early = 0;
        auto earlyRunner = Utils::ThreadRunFn([&] {
            early = Platform::CurrentThreadId();
            std::lock_guard wait(gate);
        }, "Early");
        Utils::NotificationHandle h = Utils::ThreadTrackingNotification::Subscribe(
            [&rec](Utils::ThreadTrackingInfo i) { rec.Add(i); });
        gate.unlock();
        earlyRunner.reset();

        std::vector<Event> inBody;
        const std::uint32_t late = RunThread([&] { inBody = rec.Events(); });
        const std::vector<Event> all = rec.Events();

        // Begin arrives on the thread itself before its body; end after it.
        const std::vector<Event> expected{{late, true}, {late, false}};
        ChildResult(offBefore && Utils::ThreadTrackingNotification::IsOn() && early != 0 &&
                        inBody == std::vector<Event>{{late, true}} && all == expected,
                    "events: " + std::to_string(all.size()));
    }
}

TEST(ThreadTrackingDeathTest, OnlyThreadsStartedAfterTheSwitchReport)
{
    // A fresh process: the switch is never cleared.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OnlyLateThreadsReport(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ThreadTracking, ReleasedSubscriptionIsNotCalled)
{
    Recorder kept;
    Recorder dropped;
    Utils::NotificationHandle h1 =
        Utils::ThreadTrackingNotification::Subscribe([&kept](Utils::ThreadTrackingInfo i) { kept.Add(i); });
    Utils::NotificationHandle h2 =
        Utils::ThreadTrackingNotification::Subscribe([&dropped](Utils::ThreadTrackingInfo i) { dropped.Add(i); });
    h2.reset();
    const std::uint32_t id = RunThread([] {});
    h1.reset();
    // Threads of other tests may still be ending: only this one's events count.
    std::vector<Event> own;
    for (const Event& e : kept.Events())
        if (e.first == id) own.push_back(e);
    EXPECT_EQ(own, (std::vector<Event>{{id, true}, {id, false}}));
    EXPECT_TRUE(dropped.Events().empty());
}
