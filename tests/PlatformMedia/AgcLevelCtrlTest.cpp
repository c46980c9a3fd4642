/*
 * Drives the automatic microphone level control against a fake microphone and checks which level
 * it sets after each correction. The control gets two callbacks, one reading FakeMic::reported and
 * one appending to FakeMic::set. It is created, called and destroyed on m_thread, while the test
 * thread prepares the reading and inspects the result between the blocking calls.
 */
#include <chrono>
#include <memory>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PlatformMedia/AgcLevelCtrl.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    // The system microphone: what it reports and what was set on it.
    struct FakeMic
    {
        int reported = 0;
        std::vector<int> set;
    };

    struct Step
    {
        const char* what;
        int reported;
        int step;
        int minLevel;
        int expectedSet;   // -1: nothing set
    };

    class AgcLevelCtrlTest : public ::testing::Test
    {
    protected:
        iCore::MsgThread m_thread{"AgcLevelCtrlTest", Platform::NormalPriority, true};
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "AudioControl", CvLogV2::CtorMode::Generator};
        FakeMic m_mic;
        std::unique_ptr<PlatformMedia::AgcLevelCtrl> m_ctrl;

        // The control lives on the engine's thread: made, used and destroyed there.
        void OnThread(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void SetUp() override
        {
            OnThread([this] {
                m_ctrl = std::make_unique<PlatformMedia::AgcLevelCtrl>(
                    m_log, [this] { return m_mic.reported; }, [this](int v) { m_mic.set.push_back(v); });
            });
        }
        // Resets the control on its own thread while that thread still runs; leaving it to the
        // fixture's destructor would destroy it on the test thread.
        void TearDown() override
        {
            OnThread([this] { m_ctrl.reset(); });
        }

        // Steps share one control, so the level set by one step is the "last level" the next
        // reading is compared with; their order matters.
        void RunSteps(const std::vector<Step>& steps)
        {
            for (const Step& s : steps)
            {
                // Written without a lock, because the control touches the microphone only inside
                // the blocking call below.
                m_mic.reported = s.reported;
                m_mic.set.clear();
                OnThread([&] { m_ctrl->OnAgcCorrection(s.step, s.minLevel); });
                if (s.expectedSet < 0)
                    EXPECT_TRUE(m_mic.set.empty()) << s.what;
                else
                    EXPECT_EQ(m_mic.set, std::vector<int>{s.expectedSet}) << s.what;
            }
        }
    };
}

TEST_F(AgcLevelCtrlTest, FollowsStepsAndTakesNearbyReadingsAsItsOwn)
{
    // The third step reads 52, only 7 away from the 45 set before, so it counts as 45 and 45 + 1
    // gives 46. In the fourth, 3 is far from 46 and is used as read; 3 - 5 = -2 is then raised to
    // the minimum 5.
    RunSteps({
        // Nothing set yet: a quiet microphone is raised, not mistaken for "no level".
        {"quiet microphone raised", 10, 5, 5, 15},
        {"far from the last level: taken as read", 40, 5, 5, 45},
        {"within 15 of the last level: taken as the last level", 52, 1, 5, 46},
        {"far below: raised to the minimum", 3, -5, 5, 5},
        {"no level available", -1, 5, 5, -1},
    });
}

TEST_F(AgcLevelCtrlTest, NeverSetsAboveFullScaleNorAnUnchangedLevel)
{
    // 98 + 5 = 103 is cut to 100. The next reading is already 100, so the capped result changes
    // nothing and the setter is not called.
    RunSteps({
        {"capped at 100", 98, 5, 5, 100},
        {"already at 100", 100, 5, 5, -1},
        {"zero step above the minimum", 60, 0, 5, -1},
    });
}

TEST_F(AgcLevelCtrlTest, ZeroReadingBeforeAnySetIsRaisedToTheMinimum)
{
    RunSteps({{"silent microphone at 0 %", 0, 1, 5, 5}});
}

TEST_F(AgcLevelCtrlTest, PostedCorrectionRunsOnItsThread)
{
    std::promise<int> done;
    m_mic.reported = 40;
    OnThread([&] {
        // Replaces the control from SetUp with one whose setter fulfils the promise. A promise
        // takes one value only, so a second set would throw.
        m_ctrl = std::make_unique<PlatformMedia::AgcLevelCtrl>(m_log, [this] { return m_mic.reported; },
                                                               [&](int v) { done.set_value(v); });
    });
    auto f = done.get_future();
    m_ctrl->PostCorrection(-5, 5);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 40 - 5 = 35, which lies above the minimum of 5 and is set as it is.
    EXPECT_EQ(f.get(), 35);
}
