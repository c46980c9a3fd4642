/*
 * Exercises AudioDeviceVolume by device name against a FakeAudioSystem and checks both the
 * returned values and what reaches the fake's sessions. The fixture fills the fake before a test
 * body builds its facade, and a test then changes the fake to play another program or a lost sound
 * system. Calls on an unknown name or a lost system are expected to answer with -1, false or an
 * empty handle; only construction is expected to throw.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogRootV2.h"
#include "FakeAudioSystem.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"

using namespace PlatformMedia;
using PlatformMediaTest::FakeAudioSystem;

namespace
{
    class VolumeFacadeTest : public ::testing::Test
    {
    protected:
        VolumeFacadeTest() : log(CvLogV2::GetLogRoot().RootLog(), "VolumeFacadeTest")
        {
            fake.SetDevices(adtSpeakers, {{L"s1", L"Speakers (High Definition Audio Device)"}, {L"s2", L"Headset"}}, L"s1");
            fake.SetDevices(adtMicrophone, {{L"m1", L"Microphone"}}, L"m1");
            fake.SetBoost(L"m1", 0.5f);
        }
        FakeAudioSystem fake;
        CvLogV2::Log log;
    };
}

TEST_F(VolumeFacadeTest, SetVolumeClampsAndRefusesNaN)
{
    AudioDeviceVolume v;
    struct Row
    {
        // The rows run in order on one session, so a row also depends on the one before. The 0.3
        // row has to lift the mute left by -0.2, and the NaN row expects that 0.3 to be still
        // there, since a refused value must change nothing.
        float in;
        bool ok;
        float level;
        bool muted;
    } rows[] = {
        {0.5f, true, 0.5f, false},
        {1.7f, true, 1.0f, false},
        {-0.2f, true, 0.0f, true},
        {0.3f, true, 0.3f, false},
        {std::numeric_limits<float>::quiet_NaN(), false, 0.3f, false},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(v.SetVolume(adtSpeakers, L"Headset", r.in), r.ok);
        EXPECT_EQ(fake.Session(L"s2").m_level, r.level);
        EXPECT_EQ(fake.Session(L"s2").m_muted, r.muted);
    }
    // A name longer than 31 characters finds the device agreeing on the first 31.
    EXPECT_TRUE(v.SetVolume(adtSpeakers, L"Speakers (High Definition Audio Thing)", 0.25f));
    // Both names begin with "Speakers (High Definition Audio", which is exactly 31 characters, and
    // differ only after it.
    EXPECT_EQ(v.GetVolume(adtSpeakers, L"Speakers (High Definition Audio Thing)"), 0.25f);
    EXPECT_EQ(v.GetSystemBoost(adtMicrophone, L"Microphone"), 0.5f);
}

TEST_F(VolumeFacadeTest, UnknownNamesGetNeutralAnswers)
{
    AudioDeviceVolume v;
    iCore::MsgThread thread("Facade", Platform::NormalPriority, true);
    const Utils::ThreadContext ctx = thread.CreateContext();
    EXPECT_EQ(v.GetVolume(adtSpeakers, L"Nope"), -1.0f);
    EXPECT_FALSE(v.SetVolume(adtSpeakers, L"Nope", 0.5f));
    EXPECT_EQ(v.GetSystemBoost(adtMicrophone, L"Nope"), -1.0f);
    EXPECT_EQ(v.GetSystemBoost(adtMicrophone, L""), -1.0f);
    EXPECT_FALSE(v.SubscribeVolumeChanges(ctx, adtSpeakers, L"Nope", [](const AudioDeviceVolumeInfo&) {}));
    EXPECT_FALSE(v.CreateMuteOtherSounds(log, L"Nope"));

    // Neither a level nor the -1 answer, so a callback that never ran cannot pass for a result.
    float got = -2;
    auto h = v.SubscribeVolumeChanges(ctx, adtMicrophone, L"Microphone", [&](const AudioDeviceVolumeInfo& i) { got = i.m_volume; });
    ASSERT_TRUE(h);
    fake.ForeignVolume(L"m1", 0.75f, false);
    // Waits behind the posted report, so got is written before it is read.
    iCore::MsgThreadFnBlocked(thread, [] {});
    EXPECT_EQ(got, 0.75f);
}

TEST_F(VolumeFacadeTest, UnsupportedSystemAnswersNeutrallyWithoutTouchingIt)
{
    fake.m_reachable = false;
    try
    {
        AudioDeviceVolume v;
        ADD_FAILURE() << "no exception";
    }
    catch (const AudioDeviceVolume::Err& e)
    {
        EXPECT_EQ(e.Message(), L"Not supported on this platform");
    }

    // Reachable just long enough for the constructor to succeed; the calls below then meet a
    // living facade whose system has gone.
    fake.m_reachable = true;
    AudioDeviceVolume v;
    fake.m_reachable = false;
    iCore::MsgThread thread("Facade", Platform::NormalPriority, true);
    EXPECT_EQ(v.GetVolume(adtSpeakers, L"Headset"), -1.0f);
    EXPECT_FALSE(v.SetVolume(adtSpeakers, L"Headset", 0.5f));
    EXPECT_EQ(v.GetSystemBoost(adtMicrophone, L"Microphone"), -1.0f);
    EXPECT_FALSE(v.SubscribeVolumeChanges(thread.CreateContext(), adtSpeakers, L"Headset", [](const AudioDeviceVolumeInfo&) {}));
    EXPECT_FALSE(v.CreateMuteOtherSounds(log, L"Headset"));
    EXPECT_TRUE(fake.Origins().empty());
    EXPECT_TRUE(fake.DuckingCalls().empty());
}
