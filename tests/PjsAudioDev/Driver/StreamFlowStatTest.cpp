/*
 * Checks the frame counters of two audio directions and the periodic log of their distance, on
 * clocks the tests set by hand. Counting a frame in one direction compares it with the count of
 * the other, so the order of play and capture calls decides the differences. Log lines are read
 * after the block that owns the logging object has ended.
 */
#include <gtest/gtest.h>

#include "DriverTestEnv.h"
#include "PjsAudioDev/StreamFlowStat.h"
#include "Support/EssDeath.h"

using PjsAudioDev::CountFrame;
using PjsAudioDev::StreamFlowStatImpl;

namespace
{
    // Two directions on a clock the test sets.
    struct Pair
    {
        std::uint32_t now = 0;
        // Both lambdas read now through this, so a copied Pair would still follow the clock of the
        // original.
        StreamFlowStatImpl playback{160, 3, [this] { return now; }};
        StreamFlowStatImpl capture{160, 3, [this] { return now; }};

        void Play(int n = 1)
        {
            for (int i = 0; i < n; ++i) CountFrame(playback, capture);
        }
        void Capture(int n = 1)
        {
            for (int i = 0; i < n; ++i) CountFrame(capture, playback);
        }
    };
}

// 1000 captured frames in 10 s, two of them three or more frames behind playback, the
// largest distance -4 at the twelfth.
TEST(StreamFlowStat, TextOfAScriptedRun)
{
    Pair p;
    p.playback.Start();
    p.capture.Start();
    for (int i = 0; i < 10; ++i)
    {
        p.Play();
        p.Capture();
    }
    p.Play(3);
    p.Capture();      // 11 against 13: -2
    p.Play(3);
    p.Capture(5);     // 12..16 against 16: -4, -3, -2, -1, 0
    // Capturing first keeps these frames one ahead (17 against 16, then 18 against 17), under the
    // threshold of 3, and ends both directions at 1000.
    while (p.capture.FrameCount() < 1000)
    {
        p.Capture();
        p.Play();
    }
    p.now = 10000;
    // 1000 frames of 160 samples in 10000 ms make 16 samples per ms; 2 of 1000 frames is 0.2%,
    // printed as 0.
    EXPECT_EQ(p.capture.Text(), L"PeriodMs 10000; FrameCount 1000; Avg kHz 16; Delta over 3 -- count 2 (0%); "
                                L"max delta value -4 frames at #12 frame");
    EXPECT_EQ(PjsAudioDev::FlowStatText(p.playback, p.capture),
              L"Playback statistic: " + p.playback.Text() + L"\nCapture statistic: " + p.capture.Text());
    EXPECT_EQ(p.capture.Stop(), p.capture.Text());
}

TEST(StreamFlowStat, CountsOnlyWhileStartedAndKeepsCountsOverRestarts)
{
    Pair p;
    EXPECT_EQ(CountFrame(p.capture, p.playback), 0);
    EXPECT_EQ(p.capture.Text(), L"PeriodMs 0; FrameCount 0; no stream!! ");
    p.playback.Start();
    p.capture.Start();
    p.Capture(2);
    p.Play(5);
    EXPECT_EQ(p.capture.CounterpartFrames(), 5);   // what the microphone watchdog reads
    p.capture.Stop();
    p.playback.Stop();
    p.now = 50;
    p.playback.Start();
    p.capture.Start();
    // The count goes on from the 2 frames before the stop.
    EXPECT_EQ(CountFrame(p.capture, p.playback), 3);
    DrvTest::ThreadsafeDeath style;
    EXPECT_ESS_ASSERT(p.capture.Start(), "!m_started.load()");
}

TEST(StreamFlowStat, PeriodicLogOffStillGivesMinMax)
{
    DrvTest::Harness h;
    {
        Pair p;
        CvLogV2::Log parent(CvLogV2::GetRootLog(), "FlowLog");
        PjsAudioDev::StreamFlowStat stat(p.playback, p.capture, parent, 0);
        p.playback.Start();
        p.capture.Start();
        p.Play(3);
        stat.Tick();
    }
    EXPECT_TRUE(h.Lines(L"Streams diff (playback-capture) = ").empty());
    // Playback is 3 ahead, yet the range stays 0-0: with period 0 a tick takes no difference into
    // it.
    EXPECT_EQ(h.Lines(L"Streams diff (playback-capture) min-max: = 0-0.").size(), 1u);
}

TEST(StreamFlowStat, PeriodicLogCatchesUpOneLinePerPeriod)
{
    DrvTest::Harness h;
    {
        Pair p;
        std::int64_t ns = 1000;
        CvLogV2::Log parent(CvLogV2::GetRootLog(), "FlowLog");
        PjsAudioDev::StreamFlowStat stat(p.playback, p.capture, parent, 100, [&] { return ns; });
        p.playback.Start();
        p.capture.Start();
        p.Play(2);
        stat.Tick();   // first frame: at once
        stat.Tick();   // not due
        ns += 350;     // three periods late: three more lines, one per tick
        // The due time moves on by one period per line: 1100, 1200 and 1300 have passed at 1350,
        // 1400 has not, so two of the five ticks stay silent.
        for (int i = 0; i < 5; ++i) stat.Tick();
    }
    EXPECT_EQ(h.Lines(L"Streams diff (playback-capture) = 2.").size(), 4u);
    EXPECT_EQ(h.Lines(L"Streams diff (playback-capture) min-max: = 0-2.").size(), 1u);
}
