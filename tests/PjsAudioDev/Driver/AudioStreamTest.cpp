/*
 * Runs the audio driver's streams over a scripted sound factory: creation and its error codes, the
 * choice of echo canceller, start, stop and teardown, the microphone watchdog and recording. A
 * test installs a script in the one Fake instance, creates a driver over its devices and opens a
 * stream through the pjmedia API. Frames then come from explicit ticks or, when the script has a
 * period, by themselves. Results are read from the fake's record of the wrapped stream, the engine
 * side's counters and the harness's log lines. Teardown goes from stream to driver to script.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <pjmedia/errno.h>

#include "DriverTestEnv.h"
#include "PjShared/PjsExecApi.h"
#include "PjsAudioDev/FactoryDriver.h"
#include "PjsAudioDev/SingleUsage.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"

#include <boost/filesystem.hpp>

using namespace DrvTest;
using FakeSnd::Fake;

namespace
{
    // The order of the devices fixes the local indexes used throughout: 0 is the speaker and 1 the
    // microphone, so Create(G(1), G(0)) names capture first. With a period of 0 frames come only
    // from Tick.
    FakeSnd::Script Headset(unsigned periodUs = 0)
    {
        FakeSnd::Script s;
        s.devices = {{"Speaker", 0, 1, 48000}, {"Mic", 1, 0, 48000}};
        s.periodUs = periodUs;
        return s;
    }

    // pjmedia numbers the devices of all its factories in one sequence, so the script's local
    // index has to be translated before a driver is created on it.
    int G(unsigned local) { return int(Fake::Instance().GlobalIndex(local)); }

    // A driver over the scripted factory with one stream on both directions.
    struct StreamCase
    {
        explicit StreamCase(const ProfileOptions& o = ProfileOptions(), FakeSnd::Script s = Headset())
            : h(o)
        {
            // The script goes in first, because G looks up the devices it describes.
            Fake::Instance().Install(s);
            drv = h.Create(G(1), G(0));
        }
        ~StreamCase()
        {
            if (strm != nullptr) pjmedia_aud_stream_destroy(strm);
            drv.reset();
            Fake::Instance().Uninstall();
        }
        // c_tenMs fits any rate the tests open, e.g. 16000 and 48000 alike; the frame length cases
        // pass a plain number of samples instead.
        pj_status_t Open(unsigned rate = 16000, pjmedia_dir dir = PJMEDIA_DIR_CAPTURE_PLAYBACK, unsigned bits = 16,
                         unsigned samplesPerFrame = c_tenMs)
        {
            return OpenStream(side, &strm, rate, dir, bits, samplesPerFrame);
        }

        // Stops while the clock goes on: the stop's wait ends at the next (refused) frame.
        pj_status_t StopWithFrames();

        // Declared first, so the harness is destroyed after the driver that was created from it.
        Harness h;
        std::unique_ptr<PjsAudioDev::IDriver> drv;
        EngineSide side;
        // Null while no stream is open. A test whose stream is destroyed by other means must clear
        // it, or the destructor destroys it a second time.
        pjmedia_aud_stream* strm = nullptr;
    };

    // Runs f on another thread.
    template <class F>
    auto Async(F f)
    {
        // The launch policy forces a thread: a deferred task would start only on a wait without
        // timeout, and polling with wait_for would never see it ready. The future's destructor
        // blocks until f has returned.
        return std::async(std::launch::async, std::move(f));
    }

    // The stop waits for the audio worker to meet its next frame, but the scripted clock moves
    // only on Tick. So the stop runs on another thread while this one keeps ticking until the stop
    // returns or 20 seconds are over.
    pj_status_t StreamCase::StopWithFrames()
    {
        auto stop = Async([this] { return pjmedia_aud_stream_stop(strm); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stop.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
        {
            // Tick returns false once the worker has ended; the sleep then keeps this loop from
            // spinning until the stop returns.
            if (!Fake::Instance().Tick(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return PJ_ETIMEDOUT;
        return stop.get();
    }
}

struct ErrCase
{
    const char* title;
    unsigned rate;
    unsigned bits;
    bool factoryFails;
    pj_status_t expected;
    // How many create requests reach the scripted factory: 0 means the driver refused by itself, 2
    // means that it also tried playback alone.
    std::size_t wrappedRequests;
    unsigned samplesPerFrame = c_tenMs;
};

class StreamCreation : public ::testing::TestWithParam<ErrCase>
{
};

TEST_P(StreamCreation, FailsWithTheDriverCode)
{
    const ErrCase& c = GetParam();
    FakeSnd::Script s = Headset();
    if (c.factoryFails) s.onCreate = [](const pjmedia_aud_param&) { return PJMEDIA_EAUD_SYSERR; };
    StreamCase sc(ProfileOptions(), s);
    EXPECT_EQ(sc.Open(c.rate, PJMEDIA_DIR_CAPTURE_PLAYBACK, c.bits, c.samplesPerFrame), c.expected);
    EXPECT_EQ(sc.strm, nullptr);
    EXPECT_EQ(Fake::Instance().CreateRequests().size(), c.wrappedRequests);
    EXPECT_EQ(sc.h.Lines(L"Can`t create stream. Reason: ").size(), 1u);
}

// Frame lengths follow from samples over rate: 320 / 16000 is 20 ms, 960 / 16000 is 60 ms and 240
// / 48000 is 5 ms. The titles become test names, so they must be unique and hold only letters and
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, StreamCreation,
    ::testing::Values(ErrCase{"UnsupportedRate", 44100, 16, false, PjShared::derrUnsuportedClockRate, 0},
                      ErrCase{"EightBits", 16000, 8, false, PjShared::derrUnsuportedBitPerSample, 0},
                      // Capture refused, then playback alone refused as well.
                      ErrCase{"FactoryFailure", 16000, 16, true, PjShared::derrInternalDriverError, 2},
                      // The voice chain takes 10 ms frames only (and a frame of 0 divides by zero).
                      ErrCase{"TwentyMsFrame", 16000, 16, false, PJMEDIA_EAUD_BADFORMAT, 0, 320},
                      ErrCase{"SixtyMsFrame", 16000, 16, false, PJMEDIA_EAUD_BADFORMAT, 0, 960},
                      ErrCase{"FiveMsFrameAt48k", 48000, 16, false, PJMEDIA_EAUD_BADFORMAT, 0, 240},
                      ErrCase{"EmptyFrame", 16000, 16, false, PJMEDIA_EAUD_BADFORMAT, 0, 0}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(AudioStream, PlaybackOnlyRetryReportsTheDirectionItHas)
{
    FakeSnd::Script s = Headset();
    // Any request with the capture bit is refused. The first one, for both directions, therefore
    // fails, and the second, for playback alone, succeeds.
    s.onCreate = [](const pjmedia_aud_param& p) { return (p.dir & PJMEDIA_DIR_CAPTURE) ? PJMEDIA_EAUD_SYSERR : PJ_SUCCESS; };
    StreamCase sc(ProfileOptions(), s);
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    EXPECT_EQ(Fake::Instance().CreateRequests().size(), 2u);
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_stream_get_param(sc.strm, &p), PJ_SUCCESS);
    EXPECT_EQ(p.dir, PJMEDIA_DIR_PLAYBACK);
    EXPECT_FALSE(sc.h.m_profile->Lock()->m_captureOpened);
    EXPECT_EQ(sc.h.Lines(L"Will trying to use playback stream only.").size(), 1u);
}

TEST(AudioStream, PlaybackRequestIsNotRetried)
{
    FakeSnd::Script s = Headset();
    s.onCreate = [](const pjmedia_aud_param&) { return PJMEDIA_EAUD_SYSERR; };
    StreamCase sc(ProfileOptions(), s);
    // With capture not asked for there is nothing to leave out, so a single request is made and
    // the factory's own status turns into the driver's code.
    EXPECT_EQ(sc.Open(16000, PJMEDIA_DIR_PLAYBACK), PjShared::derrInternalDriverError);
    EXPECT_EQ(Fake::Instance().CreateRequests().size(), 1u);
}

TEST(AudioStream, CapabilitiesPassTheWrappedStatus)
{
    FakeSnd::Script s = Headset();
    // Two different statuses, so a mix-up of get and set would show. Unlike a failed creation,
    // they reach the caller unchanged.
    s.getCapStatus = PJMEDIA_EAUD_INVCAP;
    s.setCapStatus = PJMEDIA_EAUD_SYSERR;
    StreamCase sc(ProfileOptions(), s);
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    unsigned latency = 0;
    EXPECT_EQ(pjmedia_aud_stream_get_cap(sc.strm, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &latency), PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(sc.strm, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &latency), PJMEDIA_EAUD_SYSERR);
}

// Which canceller a stream builds: none at all while the canceller is configured off.
struct AecCase
{
    const char* title;
    int aecDelayMs;
    bool useWebRtc;
    unsigned rate;
    const char* kind;   // "" none
    std::int32_t maxDelay;
};

class AecChoice : public ::testing::TestWithParam<AecCase>
{
};

TEST_P(AecChoice, FollowsTheProfile)
{
    const AecCase& c = GetParam();
    ProfileOptions o;
    o.aecDelayMs = c.aecDelayMs;
    o.useWebRtc = c.useWebRtc;
    o.rate = c.rate;
    StreamCase sc(o);
    ASSERT_EQ(sc.Open(c.rate), PJ_SUCCESS);
    // An empty kind covers both a canceller that is switched off and the 32000 Hz case that finds
    // no fitting one; both must log the same line.
    if (std::string(c.kind).empty())
    {
        EXPECT_EQ(sc.h.chain.lastAec, nullptr);
        EXPECT_EQ(sc.h.Lines(L"AEC is disabled").size(), 1u);
    }
    else
    {
        ASSERT_NE(sc.h.chain.lastAec, nullptr);
        EXPECT_EQ(sc.h.chain.lastAec->m_kind, c.kind);
        if (std::string(c.kind) == "SBACP")
        {
            EXPECT_EQ(sc.h.chain.lastMaxDelay, c.maxDelay);
        }
    }
}

// The largest delay is counted in samples: 16000 Hz is 16 samples per millisecond, so 200 ms give
// 16 * 200 = 3200.
INSTANTIATE_TEST_SUITE_P(
    Profiles, AecChoice,
    ::testing::Values(AecCase{"OffBuildsNone", 0, false, 16000, "", 0},
                      AecCase{"OffBuildsNoWebRtcEither", 0, true, 48000, "", 0},
                      AecCase{"SbacpAt16k", 200, false, 16000, "SBACP", 16 * 200},
                      AecCase{"WebRtcAt48k", 200, true, 48000, "WebRTC", 0},
                      AecCase{"SbacpCannotDo32k", 200, false, 32000, "", 0}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(AudioStream, ThirtyTwoKilohertzWithoutWebRtcSaysWhy)
{
    ProfileOptions o;
    o.rate = 32000;
    StreamCase sc(o);
    ASSERT_EQ(sc.Open(32000), PJ_SUCCESS);
    EXPECT_EQ(sc.h.Lines(L"SBACPAec does not support 32000 sample rate.").size(), 1u);
}

TEST(AudioStream, CallbacksBeforeStartAreRefused)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    // The record holds the callbacks that the driver gave to the wrapped stream, so the test can
    // call them directly, as a sound device would, without a running worker.
    auto rec = Fake::Instance().LastRecord();
    std::vector<short> buf(160, 5);
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf.data();
    f.size = buf.size() * 2;
    EXPECT_EQ(rec->recCb(rec->user, &f), PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(rec->playCb(rec->user, &f), PJMEDIA_EAUD_INVCAP);
    // A refused frame must leave no trace: the engine has seen no capture, and the playback buffer
    // still holds the 5 it was filled with.
    EXPECT_EQ(sc.side.captured.load(), 0);
    EXPECT_EQ(buf[0], 5);
}

TEST(AudioStream, FramesFlowThroughTheChainAfterStart)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ASSERT_TRUE(Fake::Instance().Tick(20));
    EXPECT_EQ(sc.side.captured.load(), 20);
    EXPECT_EQ(sc.side.played.load(), 20);
    auto rec = Fake::Instance().LastRecord();
    EXPECT_EQ(rec->lastPlayedSample.load(), 7);
    // The canceller works on both sides once both directions flow.
    ASSERT_NE(sc.h.chain.lastAec, nullptr);
    EXPECT_EQ(sc.h.chain.lastAec->spkFrames.load(), 20);
    // One less than the speaker side: in each cycle capture comes before playback, so the first
    // microphone frame arrives before any playback has flowed.
    EXPECT_EQ(sc.h.chain.lastAec->micFrames.load(), 19);
    EXPECT_EQ(sc.h.Lines(L"first frame capture").size(), 1u);
    EXPECT_EQ(sc.h.Lines(L"Audio streams synchronyzed after").size(), 1u);
    ASSERT_EQ(sc.StopWithFrames(), PJ_SUCCESS);
}

TEST(AudioStream, StopEndsTheWaitAtTheNextFrame)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ASSERT_TRUE(Fake::Instance().Tick(3));
    EXPECT_EQ(sc.StopWithFrames(), PJ_SUCCESS);
    EXPECT_EQ(sc.h.Lines(L"is completed (").size(), 1u);
    // Timing decides whether the wait sees the refused frame or finds the thread already gone.
    // Either ending is right, but exactly one of them must be logged.
    EXPECT_EQ(sc.h.Lines(L"): OK").size() + sc.h.Lines(L"(special case)").size(), 1u);
    EXPECT_TRUE(sc.h.Lines(L"): Timeout").empty());
}

TEST(AudioStream, StopWithoutFramesDoesNotWait)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    // No frame has come yet, so the driver knows no work thread. The stop can be called right
    // here, with nobody ticking the clock.
    ASSERT_EQ(pjmedia_aud_stream_stop(sc.strm), PJ_SUCCESS);
    EXPECT_EQ(sc.h.Lines(L"Work thread is empty, don't wait for it").size(), 1u);

    // No wait configured: no line at all.
    sc.h.m_profile->Lock()->m_workThreadWaitMs = 0;
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_stop(sc.strm), PJ_SUCCESS);
    // Still 1 from the first round: the second stop, with a wait of 0, has added no line.
    EXPECT_EQ(sc.h.Lines(L"Work thread is empty, don't wait for it").size(), 1u);
}

TEST(AudioStream, ThreadGoneAfterARefusedFrameIsTheSpecialCase)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    // One frame makes the worker known to the stream; without it the stop would take the path of
    // an empty work thread.
    ASSERT_TRUE(Fake::Instance().Tick(1));
    // Declared outside the lock's scope: the future's destructor waits for the stop, and the stop
    // cannot end before hold is released. On an early return the lock thus goes first.
    std::future<pj_status_t> stop;
    {
        // The stop reads its wait time under the profile lock: holding it keeps the stop
        // between "not running" and the wait while the worker refuses a frame and ends.
        auto hold = sc.h.m_profile->Lock();
        stop = Async([&] { return pjmedia_aud_stream_stop(sc.strm); });
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended && std::chrono::steady_clock::now() < deadline)
        {
            // Until the stop has marked the stream as not running, frames are still accepted and
            // Tick succeeds; the first refused frame ends the worker and Tick returns false.
            ended = !Fake::Instance().Tick(1, FakeSnd::dPlayback);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ended);
        auto rec = Fake::Instance().LastRecord();
        for (int i = 0; i < 2000 && !rec->workerEnded.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The kernel task is gone once the thread has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sc.h.Lines(L"): Error (special case)").size(), 1u);
}

TEST(AudioStream, MicrophoneWatchdogFiresOnceAtTheLimit)
{
    ProfileOptions o;   // 16000 Hz, 160 samples: limit 350
    StreamCase sc(o);
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ASSERT_TRUE(Fake::Instance().Tick(1));
    // With the cycle's own playback frame, 351 playback frames follow the last capture frame.
    ASSERT_TRUE(Fake::Instance().Tick(350, FakeSnd::dPlayback));
    // At 160 samples and 16000 Hz there are 100 frames per second, so the limit of 350 stands for
    // 3.5 seconds. 351 playback frames without capture report nothing yet, the next one does.
    EXPECT_EQ(sc.h.micIssues.load(), 0);
    ASSERT_TRUE(Fake::Instance().Tick(1, FakeSnd::dPlayback));
    EXPECT_EQ(sc.h.micIssues.load(), 1);
    ASSERT_TRUE(Fake::Instance().Tick(1));
    // The capture frame before this ends the gap, and 400 more playback frames pass the limit
    // again, yet the count stays at 1: one report per stream.
    ASSERT_TRUE(Fake::Instance().Tick(400, FakeSnd::dPlayback));
    EXPECT_EQ(sc.h.micIssues.load(), 1);
    EXPECT_EQ(sc.h.Lines(L"Mic stream issue; Playback statistic: ").size(), 1u);
    ASSERT_EQ(sc.StopWithFrames(), PJ_SUCCESS);
}

TEST(AudioStream, RunningStreamDestroyedIsStoppedAndDestroyedOnce)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ASSERT_TRUE(Fake::Instance().Tick(2));
    // Fetched before the destroy, since its counters are read after the stream is gone.
    auto rec = Fake::Instance().LastRecord();
    // Destroying a running stream includes the stop and its wait for the next frame, so it runs on
    // another thread while this one ticks.
    auto destroy = Async([&] { return pjmedia_aud_stream_destroy(sc.strm); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (destroy.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
    {
        if (!Fake::Instance().Tick(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(destroy.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(destroy.get(), PJ_SUCCESS);
    sc.strm = nullptr;
    EXPECT_EQ(rec->stops.load(), 1);
    EXPECT_EQ(rec->destroys.load(), 1);
}

TEST(AudioStream, DriverGoingAwayTakesARunningStreamDownOnce)
{
    // The driver's destructor stops the stream on this very thread, so nobody could tick
    // meanwhile; the script has to bring the frames by itself.
    FakeSnd::Script s = Headset(1000);   // free-running
    StreamCase sc(ProfileOptions(), s);
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    auto rec = Fake::Instance().LastRecord();
    for (int i = 0; i < 2000 && rec->playbackFrames.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sc.drv.reset();
    // The driver has already destroyed the stream, so the pointer must not reach the destructor of
    // StreamCase.
    sc.strm = nullptr;
    EXPECT_EQ(rec->stops.load(), 1);
    EXPECT_EQ(rec->destroys.load(), 1);
    EXPECT_EQ(sc.h.Lines(L"Try delete active stream! Force Destroy()").size(), 1u);
}

// The engine detaches the driver from its level control before the control goes, while the
// stream's audio thread goes on stepping the gain: no call reaches the control after that.
TEST(AudioStream, LevelControlMayGoOnceDetachedWhileTheAudioThreadRuns)
{
    // Each call lasts longer than a frame: the audio thread is nearly always inside one.
    struct SlowCtrl : LevelCtrlStub
    {
        void OnAgcCorrection(int, int) override
        {
            // Frames come every 1 ms, so a call of 2 ms makes the detach very likely to fall into
            // a running one.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            calls.fetch_add(1);
        }
        std::atomic<int> calls{0};
    };
    auto ctrl = std::make_unique<SlowCtrl>();
    auto host = std::make_unique<Utils::WeakRefHost>();
    StreamCase sc(ProfileOptions(), Headset(1000));
    // The driver made by StreamCase has no such control. It is dropped and created anew after the
    // harness has been given the weak reference.
    sc.drv.reset();
    sc.h.chain.correctEveryFrame = true;
    sc.h.UseLevelCtrl(host->Create<Pjsua::IAudioLevelCtrl*>(ctrl.get()));
    sc.drv = sc.h.Create(G(1), G(0));
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    for (int i = 0; i < 5000 && ctrl->calls.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(ctrl->calls.load(), 10);

    // The order is the point of the test: detach first, then end the host behind the weak
    // reference, and only then free the control. The audio thread keeps running through all three
    // steps.
    sc.drv->DetachLevelCtrl();
    host.reset();
    ctrl.reset();   // under AddressSanitizer a call still running or made later is a use after free
    auto rec = Fake::Instance().LastRecord();
    // Twenty more captured frames give the audio thread the chance to ask for corrections after
    // the control is gone; the lost-control line at the end shows that it did.
    const int frames = rec->captureFrames.load();
    for (int i = 0; i < 5000 && rec->captureFrames.load() < frames + 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pjmedia_aud_stream_stop(sc.strm), PJ_SUCCESS);
    EXPECT_GE(sc.h.Lines(L"Lost IAudioLevelCtrl").size(), 1u);
}

TEST(AudioStream, DirectionsOnTwoThreadsShareSafely)
{
    FakeSnd::Script s = Headset(200);
    s.twoThreads = true;
    StreamCase sc(ProfileOptions(), s);
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    auto rec = Fake::Instance().LastRecord();
    for (int i = 0; i < 5000 && (rec->playbackFrames.load() < 300 || rec->captureFrames.load() < 300); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pjmedia_aud_stream_stop(sc.strm), PJ_SUCCESS);
    EXPECT_GE(rec->playbackFrames.load(), 300);
    EXPECT_GE(rec->captureFrames.load(), 300);
    // Each direction runs on its own thread and either may get there first, but the lines for a
    // one-time event must appear once.
    EXPECT_EQ(sc.h.Lines(L"Audio streams synchronyzed after").size(), 1u);
    EXPECT_EQ(sc.h.Lines(L"first frame playback").size(), 1u);
}

TEST(AudioStream, DummyCaptureOpensPlaybackOnly)
{
    Harness h;
    Fake::Instance().Install(Headset());
    {
        // The inner scope ends the driver before the script is uninstalled. An invalid device in
        // place of the microphone makes this driver playback only.
        auto drv = h.Create(PJMEDIA_AUD_INVALID_DEV, G(0));
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
        ASSERT_EQ(OpenStream(side, &strm, 16000, PJMEDIA_DIR_PLAYBACK), PJ_SUCCESS);
        EXPECT_EQ(Fake::Instance().LastRecord()->param.dir, PJMEDIA_DIR_PLAYBACK);
        EXPECT_FALSE(h.m_profile->Lock()->m_captureOpened);
        pjmedia_aud_stream_destroy(strm);
    }
    Fake::Instance().Uninstall();
}

TEST(SingleUsage, SecondEntryIsFatalSeparateGuardsAreNot)
{
    PjsAudioDev::SingleUsage capture;
    PjsAudioDev::SingleUsage playback;
    {
        // Both guards are held at the same time without conflict. They are released at the end of
        // the block, which is why capture can be entered again below.
        auto a = capture.Check();
        auto b = playback.Check();
    }
    auto again = capture.Check();
    ThreadsafeDeath style;
    EXPECT_ESS_ASSERT(capture.Check(), "val == 1");
}

TEST(AudioStream, SecondStartWithoutStopIsFatal)
{
    StreamCase sc;
    ASSERT_EQ(sc.Open(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(sc.strm), PJ_SUCCESS);
    ThreadsafeDeath style;
    // The death check runs in a child process, so here the stream is still started just once and
    // needs its normal stop afterwards.
    EXPECT_ESS_ASSERT(pjmedia_aud_stream_start(sc.strm), "!m_started.load()");
    ASSERT_EQ(pjmedia_aud_stream_stop(sc.strm), PJ_SUCCESS);
}

TEST(AudioStream, RecordsTapsAndStartsANewPartWhenTheCancellerRestarts)
{
    TestSupport::TempDir tmp;
    ProfileOptions o;
    o.saveToWave = true;
    o.stopWaitMs = 0;   // the scripted clock stands still during the destroy
    {
        Harness h(o);
        Fake::Instance().Install(Headset());
        auto drv = h.Create(G(1), G(0), tmp.Path());
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
        ASSERT_EQ(OpenStream(side, &strm, 16000), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
        ASSERT_TRUE(Fake::Instance().Tick(5));
        // The canceller reports a restart at the next speaker frame, so the first five cycles go
        // to part 0 and the recording moves on to part 1.
        h.chain.lastAec->resetOnNextSpk = true;
        ASSERT_TRUE(Fake::Instance().Tick(5));
        pjmedia_aud_stream_destroy(strm);   // still running: stopped and destroyed here
        drv.reset();
        Fake::Instance().Uninstall();
        EXPECT_EQ(h.Lines(L"WaveWriters saved").size(), 1u);
    }
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(tmp.Path() / "DebugCalls"))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the check on names[0] needs one.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 8u);   // four taps, parts 0 and 1
    for (const auto& n : names) EXPECT_TRUE(n.find("_cx_pt0_") != std::string::npos || n.find("_cx_pt1_") != std::string::npos) << n;
    // The first three characters are the i and a call number of two characters; the tap name
    // follows.
    EXPECT_EQ(names[0].substr(3, 8), "_MicInp_");   // i<call number>_...
}

// The recorder thread opens a new stream's WAV files on disk: meanwhile the profile, which the
// other streams' audio callbacks take, stays free.
TEST(AudioStream, RecorderOpensItsFilesOutsideTheProfileLock)
{
    TestSupport::TempDir tmp;
    ProfileOptions o;
    o.saveToWave = true;
    Harness h(o);
    Fake::Instance().Install(Headset());
    auto drv = h.Create(G(1), G(0), tmp.Path());
    // The recorder thread is held up: the stream's files open behind this job.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release
    {
        std::promise<void>& p;
        // A promise takes its value only once and a second set_value throws. The destructor runs
        // after the explicit release as well, so the flag makes that call do nothing.
        bool done = false;
        void operator()() { if (!done) p.set_value(); done = true; }
        ~Release() { (*this)(); }
    } releaseOnExit{release};
    // The job owns its copy of the shared future, and its wait is limited to 30 seconds, so the
    // recorder thread cannot stay blocked for good.
    PjsAudioDev::FactoryDriver::Instance()->RecThread().Post([released] { released.wait_for(std::chrono::seconds(30)); });

    EngineSide side;
    pjmedia_aud_stream* strm = nullptr;
    auto open = Async([&] { return OpenStream(side, &strm, 16000); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Fake::Instance().CreateRequests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Fake::Instance().CreateRequests().size(), 1u);
    // The wrapped stream is made; the constructor goes on to wait for its files.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A timeout is the wanted result: the opening call is still waiting for the recorder, so the
    // lock check below really happens during that wait.
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the files did not wait";
    // Taking the profile lock from a third thread stands for another stream's callback. If the
    // opening stream held the lock while waiting, this would not finish within the 5 seconds.
    auto other = Async([&] { h.m_profile->Lock()->m_statusText = "other stream"; });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    releaseOnExit();
    ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(open.get(), PJ_SUCCESS);
    other.wait();
    pjmedia_aud_stream_destroy(strm);
    drv.reset();
    Fake::Instance().Uninstall();
}

TEST(AudioStream, DriverWithoutSpeakerOpensCaptureOnly)
{
    Harness h;
    Fake::Instance().Install(Headset());
    {
        auto drv = h.Create(G(1), PJMEDIA_AUD_INVALID_DEV);
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
        ASSERT_EQ(OpenStream(side, &strm, 16000, PJMEDIA_DIR_CAPTURE), PJ_SUCCESS);
        EXPECT_EQ(Fake::Instance().LastRecord()->param.dir, PJMEDIA_DIR_CAPTURE);
        pjmedia_aud_param p;
        ASSERT_EQ(pjmedia_aud_stream_get_param(strm, &p), PJ_SUCCESS);
        // The parameters must not name a speaker that the driver does not have.
        EXPECT_EQ(p.play_id, PJMEDIA_AUD_INVALID_DEV);
        pjmedia_aud_stream_destroy(strm);
    }
    Fake::Instance().Uninstall();
}

// Without a speaker, a request whose only direction is playback (pjmedia reaches the driver by
// its microphone's index) has no direction left: refused, never asked of the wrapped factory,
// whose worker would have nothing to pace it.
TEST(AudioStream, PlaybackRequestOnADriverWithoutSpeakerIsRefused)
{
    Harness h;
    Fake::Instance().Install(Headset());
    {
        auto drv = h.Create(G(1), PJMEDIA_AUD_INVALID_DEV);
        pjmedia_aud_param p;
        ASSERT_EQ(pjmedia_aud_dev_default_param(OwnIndex(true), &p), PJ_SUCCESS);
        p.dir = PJMEDIA_DIR_PLAYBACK;
        p.rec_id = PJMEDIA_AUD_INVALID_DEV;
        // The playback id is the microphone's own index, the only one under which this driver can
        // be reached, so the request arrives there although it asks for playback alone.
        p.play_id = OwnIndex(true);
        p.clock_rate = 16000;
        p.samples_per_frame = 160;
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&p, &EngineSide::Rec, &EngineSide::Play, &side, &strm),
                  PjShared::derrInternalDriverError);
        EXPECT_EQ(strm, nullptr);
        EXPECT_TRUE(Fake::Instance().CreateRequests().empty());
        EXPECT_EQ(h.Lines(L"Can`t create stream. Reason: No device for the requested direction.").size(), 1u);
        if (strm != nullptr) pjmedia_aud_stream_destroy(strm);
    }
    Fake::Instance().Uninstall();
}
