// The microphone level runs on the capture thread: publishing the level to its subscribers
// must not allocate there, whatever the subscribers' functions hold.

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "PjsAudioDev/MicLevel.h"

using PjsAudioDev::MicLevel;
using PjsAudioDev::PjDrvCtrlProfileImpl;
using PjsAudioDev::PjDrvCtrlProfileMutexed;

namespace
{
    // More than a function object's inline buffer holds: copying it would allocate.
    struct LargeSubscriber
    {
        std::atomic<int>* calls;
        char padding[96];
        void operator()(int) const { calls->fetch_add(1); }
    };
}

TEST(MicLevelAllocation, PublishingToSubscribersAllocatesNothing)
{
    PjDrvCtrlProfileMutexed profile(PjDrvCtrlProfileImpl(0, 0, false, false, true, 16000, [] {}, false));
    std::atomic<int> calls{0};
    std::vector<Utils::NotificationHandle> handles;
    {
        auto p = PjDrvCtrlProfileMutexed::Ptr(profile);
        p->SetNoCalls([] { return false; });
        p->m_micTracking = true;
        for (int i = 0; i < 3; ++i) handles.push_back(p->m_micLevelNotification->CreateHandle(LargeSubscriber{&calls, {}}));
    }
    CvLogV2::Log log(CvLogV2::GetRootLog(), "Stream", CvLogV2::CtorMode::Generator);
    MicLevel level(log, 16000, [&] { return PjDrvCtrlProfileMutexed::Ptr(profile); }, [](int, int) {});
    // Log lines cost what the log's owner asked for; off here, only publishing is counted.
    log.SetLevel(0, true);

    std::vector<short> samples(160, 0);
    samples[17] = 9000;
    const CvDsp::RawFrame<short> frame(samples.data(), 160);
    // The first frames see tracking switched on.
    for (int i = 0; i < 20; ++i) level.Process(i, frame);
    const int before = calls.load();

    std::size_t allocations = 0;
    {
        AllocTest::AllocationCount count;
        for (int i = 20; i < 120; ++i) level.Process(i, frame);
        allocations = count.Allocations();
    }
    EXPECT_EQ(allocations, 0u);
    // 100 frames publish 20 times to each of the three.
    EXPECT_EQ(calls.load() - before, 60);
}

// The counter itself: a test that cannot see an allocation proves nothing.
TEST(MicLevelAllocation, CounterSeesAnAllocationOfThisThread)
{
    AllocTest::AllocationCount count;
    auto p = std::make_unique<std::vector<int>>(5);
    EXPECT_GE(count.Allocations(), 1u);
    EXPECT_EQ(p->size(), 5u);
}
