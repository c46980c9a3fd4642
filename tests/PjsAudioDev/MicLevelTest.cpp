#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PjsAudioDev/MicLevel.h"
#include "VoiceChainTestUtils.h"

using PjsAudioDev::MicLevel;
using PjsAudioDev::PjDrvCtrlProfileImpl;
using PjsAudioDev::PjDrvCtrlProfileMutexed;

namespace
{
    class MicLevelTest : public ::testing::Test
    {
    protected:
        VoiceChainTest::LogCapture m_capture;
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "Stream", CvLogV2::CtorMode::Generator};
        std::unique_ptr<PjDrvCtrlProfileMutexed> m_profile;
        std::vector<int> m_published;
        Utils::NotificationHandle m_subscription;
        std::vector<std::pair<int, int>> m_corrections;

        // aecDelayMs 0: no echo-canceller delay configured.
        void MakeProfile(int aecDelayMs, int agcMinLevelPerc)
        {
            m_profile = std::make_unique<PjDrvCtrlProfileMutexed>(
                PjDrvCtrlProfileImpl(aecDelayMs, agcMinLevelPerc, false, false, true, 16000, [] {}, false));
            auto p = Profile();
            p->SetNoCalls([] { return false; });
            m_subscription = p->m_micLevelNotification->CreateHandle([this](int v) { m_published.push_back(v); });
        }
        PjDrvCtrlProfileMutexed::Ptr Profile() { return PjDrvCtrlProfileMutexed::Ptr(*m_profile); }
        void SetTracking(bool on) { Profile()->m_micTracking = on; }

        std::unique_ptr<MicLevel> Make()
        {
            return std::make_unique<MicLevel>(m_log, 16000, [this] { return Profile(); },
                                              [this](int step, int minLevel) { m_corrections.emplace_back(step, minLevel); });
        }

        static void Feed(MicLevel& m, int from, int to, short peak)
        {
            std::vector<short> v(160, 0);
            v[17] = peak;
            for (int i = from; i < to; ++i)
            {
                CvDsp::RawFrame<short> f(v.data(), 160);
                m.Process(i, f);
            }
        }
    };
}

TEST_F(MicLevelTest, AgcRunsOnlyWithAnEchoCancellerDelay)
{
    const struct { int aecDelayMs; int minLevel; bool on; const char* line; } rows[] = {
        {0, 5, false, "AGC is disabled"},
        {200, 0, false, "AGC is disabled"},
        {200, 12, true, "AGC is enabled, min level (%) = 12"},
    };
    for (const auto& r : rows)
    {
        m_capture.Clear();
        MakeProfile(r.aecDelayMs, r.minLevel);
        auto m = Make();
        EXPECT_EQ(m->IsAgcOn(), r.on) << r.line;
        EXPECT_NE(m_capture.Text().find(r.line), std::string::npos) << r.line;
    }
}

// Counting from the frame on which tracking was seen switched on: 5 and 10 publish 0, 15
// completes the first 150 ms interval and publishes 0.45 of its peak, 20 follows by 0.45 of
// the rest. Time labels count 10 ms per frame.
TEST_F(MicLevelTest, PublishesTheSmoothedPeakEveryFiftyMilliseconds)
{
    MakeProfile(0, 5);
    SetTracking(true);
    auto m = Make();
    Feed(*m, 0, 20, -16384);
    EXPECT_EQ(m_published, (std::vector<int>{0, 0, 22, 34}));
    const std::string log = m_capture.Text();
    EXPECT_NE(log.find("Smooth 00.050: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("AccMax 00.150: 16384"), std::string::npos) << log;
    EXPECT_NE(log.find("Smooth 00.150: 7372"), std::string::npos) << log;
    EXPECT_NE(log.find("value: 22%"), std::string::npos) << log;
}

TEST_F(MicLevelTest, FullScaleIsAHundredPercentAtMost)
{
    MakeProfile(0, 5);
    SetTracking(true);
    auto m = Make();
    Feed(*m, 0, 400, -32768);
    ASSERT_FALSE(m_published.empty());
    EXPECT_EQ(m_published.back(), 99);   // the smoothing approaches full scale from below
    for (int v : m_published) EXPECT_LE(v, 100);
}

// The profile is read on frames whose index is a multiple of 10 only.
TEST_F(MicLevelTest, TrackingFollowsTheProfileOnEveryTenthFrame)
{
    MakeProfile(0, 5);
    auto m = Make();
    Feed(*m, 0, 1, 16384);
    SetTracking(true);
    Feed(*m, 1, 10, 16384);
    EXPECT_TRUE(m_published.empty()) << "index 5 must not re-read the profile";
    Feed(*m, 10, 25, 16384);
    EXPECT_EQ(m_published, (std::vector<int>{0, 0, 22}));

    // Off on frame 30, on at frame 40: the five values start again from 0.
    m_published.clear();
    SetTracking(false);
    Feed(*m, 25, 31, 16384);
    const std::size_t before = m_published.size();
    Feed(*m, 31, 40, 16384);
    EXPECT_EQ(m_published.size(), before);
    SetTracking(true);
    m_published.clear();
    Feed(*m, 40, 55, 16384);
    EXPECT_EQ(m_published, (std::vector<int>{0, 0, 22}));
}

// A subscriber may need the profile on another thread (the engine's): the level is
// published after the profile's lock is released.
TEST_F(MicLevelTest, SubscribersRunOutsideTheProfileLock)
{
    MakeProfile(0, 5);
    SetTracking(true);
    std::vector<std::future_status> seen;
    // Kept until the frames are done: a locked-out waiter must not block inside the call.
    std::vector<std::future<void>> waiters;
    auto other = Profile()->m_micLevelNotification->CreateHandle([&](int) {
        waiters.push_back(std::async(std::launch::async, [&] { Profile()->m_statusText = "x"; }));
        seen.push_back(waiters.back().wait_for(std::chrono::seconds(10)));
    });
    auto m = Make();
    Feed(*m, 0, 5, 1000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::future_status::ready);
}

// A loud talker makes the AGC step down; a level control that throws is asked once only.
TEST_F(MicLevelTest, FailingLevelControlSwitchesTheAgcOff)
{
    MakeProfile(200, 5);
    int calls = 0;
    MicLevel m(m_log, 16000, [this] { return Profile(); }, [&](int step, int minLevel) {
        ++calls;
        EXPECT_EQ(step, -5);
        EXPECT_EQ(minLevel, 5);
        throw std::runtime_error("no device");
    });
    std::vector<short> loud(160), softer(160);
    for (int i = 0; i < 160; ++i)
    {
        loud[i] = (i / 8) % 2 ? 32000 : -32000;
        softer[i] = static_cast<short>(loud[i] / 2);
    }
    for (int i = 0; i < 200; ++i)
    {
        auto& v = (i % 20) < 8 ? loud : softer;
        CvDsp::RawFrame<short> f(v.data(), 160);
        m.Process(i, f);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(m.IsAgcOn());
    EXPECT_NE(m_capture.Text().find("Can`t set mic level no device. AGC switched off."), std::string::npos);
}

// The gain steps reach the engine as percent steps with the minimum level.
TEST_F(MicLevelTest, GainStepsArriveAsPercent)
{
    MakeProfile(200, 7);
    auto m = Make();
    std::vector<short> loud(160), softer(160);
    for (int i = 0; i < 160; ++i)
    {
        loud[i] = (i / 8) % 2 ? 32000 : -32000;
        softer[i] = static_cast<short>(loud[i] / 2);
    }
    for (int i = 0; i < 22; ++i)
    {
        auto& v = i < 8 ? loud : softer;
        CvDsp::RawFrame<short> f(v.data(), 160);
        m->Process(i, f);
    }
    // Decisions on frames 11 and 22, both far too loud.
    EXPECT_EQ(m_corrections, (std::vector<std::pair<int, int>>{{-5, 7}, {-5, 7}}));
}
