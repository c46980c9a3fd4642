#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PjsAudioDev/Linux/PlaybackWriter.h"

namespace
{
    namespace L = PjsAudioDev::Linux;
    using std::chrono::milliseconds;

    constexpr unsigned c_spf = 160;
    constexpr unsigned c_frameUs = 10000;
    constexpr int c_frameMs = 10;
    constexpr unsigned c_capacity = 4;   // frames the sink holds

    // A sink with room for c_capacity frames that plays all it holds at each frame (or one
    // frame, as a card frees a period), except in its idle times; it records every write: the
    // frame (its first sample), the wait asked and whether it found room. Room comes only with
    // a frame's time: a write allowed to wait takes the next one in its wait at which the sink
    // plays, and the sink's time moves there; one that finds none returns at once.
    class ScriptedSink : public L::ISoundPcm
    {
    public:
        struct Call
        {
            int frame;
            unsigned waitUs;
            bool written;
        };

        // Idle from the first to the second of each pair, in ms.
        explicit ScriptedSink(std::vector<std::pair<int, int>> idle, bool framePerFrame = false)
            : m_idle(std::move(idle)), m_framePerFrame(framePerFrame)
        {
        }

        // Moves the sink's time on to ms (never back).
        void At(int ms)
        {
            if (ms <= m_nowMs) return;
            m_nowMs = ms;
            if (Idle(ms)) return;
            m_held = m_framePerFrame && m_held > 0 ? m_held - 1 : 0;
        }
        int NowMs() const { return m_nowMs; }

        L::ReadResult Read(short*, unsigned, unsigned) override { return L::ReadResult::Failed; }
        L::WriteResult Write(const short* samples, unsigned count, unsigned waitUs) override
        {
            EXPECT_EQ(count, c_spf);
            if (failing) return L::WriteResult::Failed;
            bool room = m_held < c_capacity;
            for (int ms = (m_nowMs / c_frameMs + 1) * c_frameMs; !room && ms <= m_nowMs + int(waitUs / 1000); ms += c_frameMs)
                if (!Idle(ms))
                {
                    At(ms);
                    room = true;
                }
            if (room) ++m_held;
            calls.push_back({samples[0], waitUs, room});
            return room ? L::WriteResult::Written : L::WriteResult::Dropped;
        }
        void Flush() override {}

        // The frames that reached the sink, in order.
        std::vector<int> Played() const
        {
            std::vector<int> res;
            for (const Call& c : calls)
                if (c.written) res.push_back(c.frame);
            return res;
        }

        std::vector<Call> calls;
        bool failing = false;

    private:
        bool Idle(int ms) const
        {
            for (const auto& [from, until] : m_idle)
                if (ms >= from && ms < until) return true;
            return false;
        }

        const std::vector<std::pair<int, int>> m_idle;
        const bool m_framePerFrame;
        int m_nowMs = -1;
        unsigned m_held = 0;
    };

    std::vector<int> Range(int from, int to)
    {
        std::vector<int> res;
        for (int i = from; i < to; ++i) res.push_back(i);
        return res;
    }

    std::vector<int> Joined(std::vector<int> a, const std::vector<int>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    struct PlayRun
    {
        std::size_t mostQueued = 0;
        // Writes that asked to wait before the sink's idle time was over.
        int waitedWhileIdle = 0;
    };

    // frames frames, one every c_frameMs from 0 ms, or as soon as a write that waited returns.
    PlayRun Play(ScriptedSink& sink, L::PlaybackWriter& writer, int frames, int idleUntilMs)
    {
        PlayRun r;
        const auto start = L::PlaybackWriter::Clock::time_point() + std::chrono::hours(1);
        std::vector<short> frame(c_spf);
        for (int i = 0; i < frames; ++i)
        {
            const int ms = std::max(i * c_frameMs, sink.NowMs());
            sink.At(ms);
            frame[0] = static_cast<short>(i);
            const std::size_t before = sink.calls.size();
            EXPECT_TRUE(writer.Write(frame.data(), start + milliseconds(ms))) << "frame " << i;
            r.mostQueued = std::max(r.mostQueued, writer.Queued());
            for (std::size_t c = before; c < sink.calls.size(); ++c)
                if (ms < idleUntilMs && sink.calls[c].waitUs > 0) ++r.waitedWhileIdle;
        }
        return r;
    }

    struct Case
    {
        const char* name;
        bool paced;          // a capture paces the thread
        int idleFromMs;      // the sink takes nothing from then
        int idleUntilMs;     // until then
        std::vector<int> played;
        int waitedWhileIdle;
    };

    void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

    class PlaybackWriterCase : public ::testing::TestWithParam<Case>
    {
    };
}

// The sink takes nothing for a while (from 10 ms: it fills with frames 0-3); 50 frames in all.
TEST_P(PlaybackWriterCase, FramesReachTheSinkAsFromWaitingWrites)
{
    const Case& c = GetParam();
    ScriptedSink sink({{c.idleFromMs, c.idleUntilMs}});
    L::PlaybackWriter writer(sink, c_spf, c_frameUs, c.paced);
    const PlayRun r = Play(sink, writer, 50, c.idleUntilMs);
    EXPECT_EQ(sink.Played(), c.played);
    EXPECT_EQ(r.waitedWhileIdle, c.waitedWhileIdle);
    // Whatever waited is out by the end, and the queue never outgrew one wait's frames.
    EXPECT_EQ(writer.Queued(), 0u);
    EXPECT_LE(r.mostQueued, L::PlaybackWriter::c_waitUs / c_frameUs + 1);
    if (!c.paced)
    {
        EXPECT_EQ(r.mostQueued, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PlaybackWriter, PlaybackWriterCase,
    ::testing::Values(
        // Frames 4-11 find the sink full until 120 ms: they wait in the queue, none is lost
        // and no write holds the thread.
        Case{"SinkIdleShorterThanAWaitGetsEveryFrame", true, 10, 120, Range(0, 50), 0},
        // Frame 4 finds no room at 40 ms and waits its 100 ms: dropped at 140 ms, and the ones
        // behind it are tried at once, as after a write that waited (dropped: the sink is
        // still full); from the sink's start at 300 ms the frames are played again.
        Case{"SinkIdleLongerThanAWaitLosesWhatAWaitingWriteLost", true, 10, 300, Joined(Range(0, 4), Range(30, 50)), 0},
        // A sink that ran from the start and is full for a moment (frames 23 and 24 find no
        // room): they wait for it and are played, so that the frames after them are played
        // as late as the echo canceller expects.
        Case{"SinkFullForAMomentLosesNoFrame", true, 200, 250, Range(0, 50), 0},
        // Playing only, the writes pace the thread and wait on the sink as they always did:
        // frame 4 waits its 100 ms, and each frame after it a frame's time, until frame 19's
        // wait reaches the sink's start at 200 ms.
        Case{"PlayingOnlyWaitsInTheWrites", false, 10, 200, Joined(Range(0, 4), Range(19, 50)), 20},
        // A sink that is never idle is written to at once, each write allowed the whole wait.
        Case{"SinkThatTakesAtOnceIsWrittenToDirectly", true, 0, 0, Range(0, 50), 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Once the sink has taken audio, a sink that stalls is waited on as before, with no queue:
// the first write that finds no room is allowed the whole wait, those behind it none until
// the sink has room again.
TEST(PlaybackWriter, SinkThatTookAudioIsWaitedOnAsBefore)
{
    // Idle at the start until 60 ms (frames 4 and 5 wait in the queue), then again later for
    // longer than a wait.
    ScriptedSink sink({{c_frameMs, 60}, {200, 360}});
    L::PlaybackWriter writer(sink, c_spf, c_frameUs, true);
    Play(sink, writer, 40, 0);
    std::vector<unsigned> waits;
    for (const ScriptedSink::Call& c : sink.calls)
        if (c.frame >= 23 && c.frame <= 37) waits.push_back(c.waitUs);
    // Frames 20-22 fill the idle sink (19 is in it); 23 waits (dropped), 24-35 are tried
    // without a wait, 36 finds room at 360 ms and 37 may wait again.
    const unsigned wait = L::PlaybackWriter::c_waitUs;
    std::vector<unsigned> expected(15, 0);
    expected.front() = expected.back() = wait;
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(sink.Played(), Joined(Range(0, 23), Range(36, 40)));
}

// A card frees a period at a time: after its idle start it never has room for more than the
// frame just played. The frames that waited for it then go out through waiting writes, and
// the writes wait on the sink as before, instead of the queue keeping its frames (and their
// delay) to the end of the stream.
TEST(PlaybackWriter, SinkThatFreesAFrameAtATimeEmptiesTheQueue)
{
    // Frames 4-11 find the sink full until 120 ms; from then it plays a frame every frame.
    ScriptedSink sink({{c_frameMs, 120}}, true);
    L::PlaybackWriter writer(sink, c_spf, c_frameUs, true);
    const PlayRun r = Play(sink, writer, 50, 120);
    EXPECT_EQ(r.waitedWhileIdle, 0);
    EXPECT_EQ(sink.Played(), Range(0, 50));
    EXPECT_EQ(writer.Queued(), 0u);
    // The last 20 frames are each written once, by a write allowed the whole wait.
    std::vector<std::pair<int, unsigned>> lastWrites;
    for (const ScriptedSink::Call& c : sink.calls)
        if (c.frame >= 30) lastWrites.emplace_back(c.frame, c.waitUs);
    std::vector<std::pair<int, unsigned>> waiting;
    for (int f = 30; f < 50; ++f) waiting.emplace_back(f, L::PlaybackWriter::c_waitUs);
    EXPECT_EQ(lastWrites, waiting);
}

// A sink that fails ends the stream whether the frame would have been queued or written.
TEST(PlaybackWriter, FailingSinkEndsTheStream)
{
    for (const bool paced : {true, false})
    {
        ScriptedSink sink({});
        L::PlaybackWriter writer(sink, c_spf, c_frameUs, paced);
        std::vector<short> frame(c_spf);
        sink.failing = true;
        EXPECT_FALSE(writer.Write(frame.data(), L::PlaybackWriter::Clock::now())) << "paced " << paced;
    }
    // A queued frame's failure too.
    ScriptedSink sink({{c_frameMs, 1000}});
    L::PlaybackWriter writer(sink, c_spf, c_frameUs, true);
    const auto start = L::PlaybackWriter::Clock::now();
    std::vector<short> frame(c_spf);
    for (int i = 0; i < 6; ++i)
    {
        sink.At(i * c_frameMs);
        ASSERT_TRUE(writer.Write(frame.data(), start + milliseconds(i * c_frameMs)));
    }
    ASSERT_GT(writer.Queued(), 0u);
    sink.failing = true;
    EXPECT_FALSE(writer.Write(frame.data(), start + milliseconds(60)));
}
