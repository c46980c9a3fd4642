// The engine's microphone level: the driver's level requests and gain corrections reaching the
// engine thread, the system level read and set through the device volume control, and the
// configured default conference level.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PjShared/LogLines.h"
#include "Platform/ThreadId.h"
#include "Support/EssDeath.h"
#include "VdiSonorel/AudioControl.h"
#include "VdiSonorel/MicDeviceLevel.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    // Built on first use and kept until the process ends, so it outlives every fixture and control
    // that logs to it.
    CvLogV2::Log& TestLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "levelTest", CvLogV2::CtorMode::Generator);
        return log;
    }

    // The system microphone as the engine's level functions see it.
    struct FakeMic
    {
        // Guards the level and the recorded calls, which the test thread and the engine thread
        // both touch.
        std::mutex mutex;
        int reported = 0;
        std::vector<int> set;
        // Once set it stays set, so one check at the end of a test covers all its calls.
        bool setOffThread = false;
        Platform::ThreadId engineThread{};
    };

    class AudioControlTest : public ::testing::Test
    {
    protected:
        iCore::MsgThread m_thread{"Sonorel", Platform::NormalPriority, true};
        FakeMic m_mic;
        std::unique_ptr<VdiSonorel::AudioControl> m_ctrl;

        // Returns only after fn has run on the engine thread, so callers may capture locals by
        // reference and read the result straight after.
        void OnThread(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void SetUp() override
        {
            OnThread([this] {
                // Noted before the control exists, so the setter below has a thread to compare
                // with from its first call.
                m_mic.engineThread = Platform::CurrentThreadId();
                m_ctrl = std::make_unique<VdiSonorel::AudioControl>(
                    TestLog(),
                    [this] {
                        std::lock_guard<std::mutex> lock(m_mic.mutex);
                        return m_mic.reported;
                    },
                    [this](int v) {
                        std::lock_guard<std::mutex> lock(m_mic.mutex);
                        m_mic.set.push_back(v);
                        if (Platform::CurrentThreadId() != m_mic.engineThread) m_mic.setOffThread = true;
                    });
            });
        }
        void TearDown() override
        {
            // The control goes on the thread it was made on, while the thread and the fake
            // microphone its callbacks use still exist.
            OnThread([this] { m_ctrl.reset(); });
        }

        // Hands over the levels set since the last call and leaves the list empty, so each row of
        // a table sees only its own.
        std::vector<int> TakeSet()
        {
            // The queue runs in order, so waiting for an empty task waits for the tasks ahead of
            // it.
            OnThread([] {});   // what was posted before has run
            std::lock_guard<std::mutex> lock(m_mic.mutex);
            std::vector<int> res;
            res.swap(m_mic.set);
            return res;
        }
    };
}

// The driver's capture thread asks; the gain control decides on the engine thread. A quiet
// microphone is raised before the gain control has set any level of its own.
TEST_F(AudioControlTest, GainCorrectionsFromTheCaptureThreadRunOnTheEngineThread)
{
    // The rows are one sequence, since the control remembers the last level it set. 10 + 5 gives
    // 15; 40 is 25 away from 15, so 40 + 5 gives 45; 52 is only 7 from 45, so 45 - 5 gives 40; 17
    // is 23 from 40, and 17 - 5 = 12 is raised to the minimum of 20. Moving a row changes what the
    // next ones expect.
    const struct
    {
        const char* what;
        int reported;
        int delta;
        int minLevel;
        std::vector<int> set;
    } rows[] = {
        {"nothing set yet, quiet microphone raised", 10, 5, 5, {15}},
        {"far from the last level: taken as read", 40, 5, 5, {45}},
        {"7 from the last level (45): works from 45", 52, -5, 5, {40}},
        {"below the minimum: raised to it", 17, -5, 20, {20}},
        {"level cannot be read: nothing", -1, 5, 5, {}},
    };
    for (const auto& r : rows)
    {
        {
            std::lock_guard<std::mutex> lock(m_mic.mutex);
            m_mic.reported = r.reported;
        }
        // A real second thread, joined before the result is taken: by then the correction is
        // posted, ahead of the empty task in TakeSet.
        std::thread capture([&] { m_ctrl->OnAgcCorrection(r.delta, r.minLevel); });
        capture.join();
        EXPECT_EQ(TakeSet(), r.set) << r.what;
    }
    EXPECT_FALSE(m_mic.setOffThread);
}

TEST_F(AudioControlTest, LevelRequestsArePostedInOrderAndReadOnTheEngineThreadOnly)
{
    // One thread makes both requests, so their order is defined and can be checked.
    std::thread capture([&] {
        m_ctrl->SetMicLevelAsync(150);
        m_ctrl->SetMicLevelAsync(-3);
    });
    capture.join();
    // The setter clamps (MicDeviceLevel); AudioControl hands the requested values on as they are.
    EXPECT_EQ(TakeSet(), (std::vector<int>{150, -3}));
    EXPECT_FALSE(m_mic.setOffThread);

    m_mic.reported = 33;
    int level = 0;
    OnThread([&] { level = m_ctrl->GetMicLevel(); });
    EXPECT_EQ(level, 33);
    // Read from the test thread, unlike the microphone level, which asserts below when asked for
    // off the engine thread.
    EXPECT_EQ(m_ctrl->GetPresetLevel(), 75);
    // The engine thread runs: the child process starts the test afresh rather than fork it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(m_ctrl->GetMicLevel(), "getMsgThread().InCurrentThreadContext()");
}

namespace
{
    // Answers with the volume and result the test chose and records the calls, so the level
    // functions run without a device.
    class FakeVolume : public PlatformMedia::IAudioDeviceVolumeCtrl
    {
    public:
        struct SetCall
        {
            PlatformMedia::AudioDeviceType type;
            std::wstring name;
            float volume;
        };

        Utils::NotificationHandle SubscribeVolumeChanges(const Utils::ThreadContext&, PlatformMedia::AudioDeviceType,
                                                         const std::wstring&, const VolumeFn&) override
        {
            return Utils::NotificationHandle();
        }
        boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log&, const std::wstring&) override
        {
            return boost::shared_ptr<Utils::IVirtualDestroy>();
        }
        float GetVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name) override
        {
            lastGet = {type, name, 0};
            return volume;
        }
        bool SetVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name, float v) override
        {
            // Recorded before the result is returned, so a call that is told it failed still
            // counts.
            sets.push_back({type, name, v});
            return setResult;
        }
        float GetSystemBoost(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }

        float volume = 0;
        bool setResult = true;
        SetCall lastGet{};
        std::vector<SetCall> sets;
    };
}

TEST(MicDeviceLevel, SetClampsToPercentAndLogsTheOutcome)
{
    // 150 becomes 100% and 1.0, -3 becomes 0% and 0.0. The last two rows differ only in the
    // device's answer, which changes the log line but not the volume asked for.
    const struct
    {
        int level;
        bool result;
        float volume;
        const char* line;
    } rows[] = {
        {150, true, 1.0f, "Info|Set mic level 100% Mic:'Mic 1' Result: Success"},
        {-3, true, 0.0f, "Info|Set mic level 0% Mic:'Mic 1' Result: Success"},
        {45, true, 0.45f, "Info|Set mic level 45% Mic:'Mic 1' Result: Success"},
        {45, false, 0.45f, "Error|Set mic level 45% Mic:'Mic 1' Result: Failed"},
    };
    for (const auto& r : rows)
    {
        PjSharedTest::LogLines lines;
        FakeVolume volume;
        volume.setResult = r.result;
        VdiSonorel::SetMicDeviceLevel(TestLog(), volume, L"Mic 1", r.level);
        // An ASSERT, because the checks below read the first element.
        ASSERT_EQ(volume.sets.size(), 1u) << r.level;
        EXPECT_EQ(volume.sets[0].type, PlatformMedia::adtMicrophone);
        EXPECT_EQ(volume.sets[0].name, L"Mic 1");
        EXPECT_FLOAT_EQ(volume.sets[0].volume, r.volume) << r.level;
        EXPECT_EQ(lines.Count(r.line), 1u) << r.line;
    }
}

TEST(MicDeviceLevel, GetGivesTruncatedPercentAndReportsAnUnreadableLevel)
{
    PjSharedTest::LogLines lines;
    FakeVolume volume;
    // 55.9 percent: cutting gives 55, where rounding would give 56.
    volume.volume = 0.559f;
    EXPECT_EQ(VdiSonorel::GetMicDeviceLevel(TestLog(), volume, L"Mic 1"), 55);
    EXPECT_EQ(volume.lastGet.type, PlatformMedia::adtMicrophone);
    EXPECT_EQ(volume.lastGet.name, L"Mic 1");
    EXPECT_EQ(lines.Count("Unable to get device"), 0u);

    // The volume control reports an unreadable level as a negative volume. The result must be
    // negative too, the value for which the gain control above does nothing.
    volume.volume = -1.0f;
    EXPECT_LT(VdiSonorel::GetMicDeviceLevel(TestLog(), volume, L"Mic 1"), 0);
    EXPECT_EQ(lines.Count("Error|Unable to get device (Mic 1) volume."), 1u);
}

// A bad setting keeps the default level with an error line instead of failing every call.
TEST(MicDeviceLevel, DefaultLevelFromTheConfiguration)
{
    // Both ends of 0..512 are allowed. nan and inf do parse as numbers and are refused by the
    // range check; nan compares false with everything, so a check for below 0 or above 512 alone
    // would let it through.
    const struct
    {
        // none means the setting is absent, which gives the default without an error line.
        boost::optional<std::string> text;
        float level;
        const char* line;   // the error line, or empty
    } rows[] = {
        {boost::none, 1.0f, ""},
        {std::string("0.5"), 0.5f, ""},
        {std::string(" 2 "), 2.0f, ""},
        {std::string("0"), 0.0f, ""},
        {std::string("512"), 512.0f, ""},
        {std::string("abc"), 1.0f, "Error|SonorelDefaultMicLevel 'abc' is not a number; using 1"},
        {std::string(""), 1.0f, "Error|SonorelDefaultMicLevel '' is not a number; using 1"},
        {std::string("-0.5"), 1.0f, "Error|SonorelDefaultMicLevel '-0.5' is outside 0..512; using 1"},
        {std::string("nan"), 1.0f, "is outside 0..512"},
        {std::string("inf"), 1.0f, "is outside 0..512"},
        {std::string("513"), 1.0f, "Error|SonorelDefaultMicLevel '513' is outside 0..512; using 1"},
    };
    for (const auto& r : rows)
    {
        // Only labels failures; an absent text must not be dereferenced.
        const std::string name = r.text ? "'" + *r.text + "'" : "none";
        PjSharedTest::LogLines lines;
        EXPECT_FLOAT_EQ(VdiSonorel::DefaultMicLevel(TestLog(), r.text), r.level) << name;
        // Tests the first character: a row with no line expects that the setting is not mentioned
        // in the log at all.
        if (*r.line)
            EXPECT_EQ(lines.Count(r.line), 1u) << name;
        else
            EXPECT_EQ(lines.Count("SonorelDefaultMicLevel"), 0u) << name;
    }
}
