// What every frame of a stream passes first: the instant mute that follows the profile in steps
// of ten captured frames, and the microphone level handed over to 50 % when AGC starts.

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DriverTestEnv.h"

using namespace DrvTest;
using FakeSnd::Fake;

namespace
{
    // A driver over the scripted factory (captured samples 1000) with one stream on both
    // directions that keeps the first sample of every captured frame.
    struct PrologCase
    {
        explicit PrologCase(bool mutedAtStart = false)
        {
            FakeSnd::Script s;
            s.devices = {{"Speaker", 0, 1, 48000}, {"Mic", 1, 0, 48000}};
            Fake::Instance().Install(s);
            SetMuted(mutedAtStart);
            drv = h.Create(int(Fake::Instance().GlobalIndex(1)), int(Fake::Instance().GlobalIndex(0)));
            side.keepFirstSamples = true;
        }
        ~PrologCase()
        {
            if (strm != nullptr)
            {
                // The stop waits for the audio thread's next frame: keep the clock going.
                auto stop = std::async(std::launch::async, [this] { return pjmedia_aud_stream_stop(strm); });
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (stop.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
                       std::chrono::steady_clock::now() < deadline)
                {
                    if (!Fake::Instance().Tick(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_EQ(PJ_SUCCESS, stop.get());
                pjmedia_aud_stream_destroy(strm);
            }
            drv.reset();
            Fake::Instance().Uninstall();
        }

        bool Start()
        {
            return OpenStream(side, &strm) == PJ_SUCCESS && pjmedia_aud_stream_start(strm) == PJ_SUCCESS;
        }
        void SetMuted(bool muted) { h.m_profile->Lock()->m_instaMute = muted; }
        std::vector<short> FirstSamples()
        {
            std::lock_guard lock(side.timesMutex);
            return side.firstSamples;
        }

        Harness h;
        std::unique_ptr<PjsAudioDev::IDriver> drv;
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
    };

    std::vector<short> Repeat(std::vector<short> v, short value, std::size_t n)
    {
        v.insert(v.end(), n, value);
        return v;
    }
}

// The profile is read on every tenth captured frame; the frame that reads it is still processed
// with the old value, so a change shows from the eleventh frame after the last look.
TEST(FrameProlog, InstantMuteFollowsTheProfileInStepsOfTenFrames)
{
    PrologCase c;
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(Fake::Instance().Tick(3, FakeSnd::dCapture));
    c.SetMuted(true);                                     // after frame 3: zero from frame 11
    ASSERT_TRUE(Fake::Instance().Tick(10, FakeSnd::dCapture));
    c.SetMuted(false);                                    // after frame 13: through from frame 21
    ASSERT_TRUE(Fake::Instance().Tick(10, FakeSnd::dCapture));

    std::vector<short> expected = Repeat(Repeat(Repeat({}, 1000, 10), 0, 10), 1000, 3);
    EXPECT_EQ(expected, c.FirstSamples());
    EXPECT_EQ(2u, c.h.Lines(L"Unmuted").size());          // at creation, then at frame 20
    EXPECT_EQ(1u, c.h.Lines(L"Muted").size());            // at frame 10
}

TEST(FrameProlog, StreamMadeWhileMutedZeroesFromTheFirstFrame)
{
    PrologCase c(true);
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(Fake::Instance().Tick(4, FakeSnd::dCapture));
    EXPECT_EQ(Repeat({}, 0, 4), c.FirstSamples());
    EXPECT_EQ(1u, c.h.Lines(L"Muted").size());
    EXPECT_TRUE(c.h.Lines(L"Unmuted").empty());
}

// Each time AGC becomes active the microphone level is set to 50 % once, by one direction only.
TEST(FrameProlog, AgcTurningOnSetsTheMicrophoneToHalfOnce)
{
    PrologCase c;
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(Fake::Instance().Tick(2));
    EXPECT_TRUE(c.h.ctrl.MicLevels().empty());

    c.h.chain.agcOn = true;
    ASSERT_TRUE(Fake::Instance().Tick(5));
    EXPECT_EQ(std::vector<int>{50}, c.h.ctrl.MicLevels());

    c.h.chain.agcOn = false;
    ASSERT_TRUE(Fake::Instance().Tick(2));
    c.h.chain.agcOn = true;
    ASSERT_TRUE(Fake::Instance().Tick(2));
    EXPECT_EQ((std::vector<int>{50, 50}), c.h.ctrl.MicLevels());
    EXPECT_TRUE(c.h.Lines(L"Lost IAudioLevelCtrl").empty());
}

// With the level control gone every frame of either direction tries again and says so, until
// AGC turns inactive; the frames themselves flow on.
TEST(FrameProlog, LostLevelControlIsLoggedOnEveryFrameWhileAgcIsOn)
{
    PrologCase c;
    ASSERT_TRUE(c.Start());
    // As the control's owner does before it goes: detached first, then gone.
    c.drv->DetachLevelCtrl();
    c.h.DropLevelCtrl();
    c.h.chain.agcOn = true;
    ASSERT_TRUE(Fake::Instance().Tick(3));
    EXPECT_EQ(6u, c.h.Lines(L"Lost IAudioLevelCtrl").size());
    EXPECT_EQ(3, c.side.captured.load());
    EXPECT_EQ(3, c.side.played.load());

    c.h.chain.agcOn = false;
    ASSERT_TRUE(Fake::Instance().Tick(2));
    EXPECT_EQ(6u, c.h.Lines(L"Lost IAudioLevelCtrl").size());
    EXPECT_TRUE(c.h.ctrl.MicLevels().empty());
}
