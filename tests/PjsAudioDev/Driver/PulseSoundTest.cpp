// The driver on a private PulseAudio daemon's null devices, through pjmedia, in real time.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DriverTestEnv.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "PjsAudioDev/Linux/SoundBackend.h"
#include "Support/PulseDaemon.h"
#include "Support/StoppedProcess.h"

using namespace DrvTest;

namespace
{
    class PulseSound : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_daemon = std::make_unique<TestSupport::PulseDaemon>();
            if (!m_daemon->Running()) GTEST_SKIP() << m_daemon->SkipReason();
            m_daemon->ExportEnvironment();
            EnsurePjmedia();
            pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
            pj_pool_factory* pf = sys->pf;
            pjmedia_aud_subsys_shutdown();
            pjmedia_aud_subsys_init(pf);
            for (unsigned i = 0; i < sys->drv_cnt; ++i)
                if (sys->drv[i].f != nullptr) pjmedia_aud_unregister_factory(sys->drv[i].create);
            ASSERT_EQ(pjmedia_aud_register_factory(&pjmedia_linux_snd_factory), PJ_SUCCESS);
            m_registered = true;
        }

        void TearDown() override
        {
            if (m_registered) pjmedia_aud_unregister_factory(&pjmedia_linux_snd_factory);
            m_daemon.reset();
        }

        // Global index of the system device with this name and direction.
        static int System(const std::string& name, bool capture)
        {
            for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i)
            {
                pjmedia_aud_dev_info info;
                if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
                if (std::string(info.driver) != "PulseAudio" || name != info.name) continue;
                if ((capture ? info.input_count : info.output_count) > 0) return int(i);
            }
            return PJMEDIA_AUD_INVALID_DEV;
        }

        std::unique_ptr<TestSupport::PulseDaemon> m_daemon;
        bool m_registered = false;
    };

    // Plays a tone and measures how much of it each captured frame holds.
    struct ToneSide
    {
        static pj_status_t Rec(void* ud, pjmedia_frame* f)
        {
            auto* self = static_cast<ToneSide*>(ud);
            const short* s = static_cast<const short*>(f->buf);
            const unsigned n = unsigned(f->size / 2);
            // Goertzel power at the tone against the frame's whole power.
            const double w = 2 * M_PI * self->toneHz / self->rate;
            double q1 = 0, q2 = 0, total = 0;
            for (unsigned i = 0; i < n; ++i)
            {
                const double q0 = 2 * std::cos(w) * q1 - q2 + s[i];
                q2 = q1;
                q1 = q0;
                total += double(s[i]) * s[i];
            }
            const double tone = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
            if (total > 1e6 && tone / (total * n / 2) > 0.5) ++self->toneFrames;
            ++self->captured;
            return PJ_SUCCESS;
        }
        static pj_status_t Play(void* ud, pjmedia_frame* f)
        {
            auto* self = static_cast<ToneSide*>(ud);
            short* s = static_cast<short*>(f->buf);
            for (unsigned i = 0; i < f->size / 2; ++i, ++self->phase)
                s[i] = short(8000 * std::sin(2 * M_PI * self->toneHz * double(self->phase) / self->rate));
            ++self->played;
            return PJ_SUCCESS;
        }
        unsigned rate = 16000;
        double toneHz = 1000;
        std::uint64_t phase = 0;
        std::atomic<int> captured{0};
        std::atomic<int> played{0};
        std::atomic<int> toneFrames{0};
    };

    pj_status_t OpenTone(ToneSide& side, pjmedia_aud_stream** out)
    {
        pjmedia_aud_param p;
        pj_status_t st = pjmedia_aud_dev_default_param(OwnIndex(true), &p);
        if (st != PJ_SUCCESS) return st;
        p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        p.rec_id = OwnIndex(true);
        p.play_id = OwnIndex(false);
        p.clock_rate = side.rate;
        p.samples_per_frame = side.rate / 100;
        return pjmedia_aud_stream_create(&p, &ToneSide::Rec, &ToneSide::Play, &side, out);
    }
}

TEST_F(PulseSound, DevicesAreTheServersSinksAndSourcesByDescription)
{
    EXPECT_GE(System("NullSpeaker", false), 0);
    EXPECT_GE(System("NullMic", true), 0);
    EXPECT_EQ(System("Monitor of NullSpeaker", true), PJMEDIA_AUD_INVALID_DEV);
    // The server's defaults are pjmedia's defaults.
    pjmedia_aud_dev_info info;
    ASSERT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "NullSpeaker");
    ASSERT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "NullMic");

    Harness h;
    auto drv = h.Create(System("NullMic", true), System("NullSpeaker", false));
    ASSERT_EQ(pjmedia_aud_dev_get_info(int(drv->Info().m_playbackDevId), &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "NullSpeaker@PulseAudio");
}

// A sink's monitor is no microphone. A server without one makes its speaker's monitor the
// default source: the driver then offers no capture device at all (the engine's "no
// microphone"), not the monitor nor another source as pjmedia's first capture device.
TEST_F(PulseSound, MonitorAsTheDefaultSourceMeansNoMicrophone)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<std::string>> pactl;
        bool nullMicListed;
    };
    const Case cases[] = {
        {"a microphone beside the speaker", {}, true},
        {"a monitor chosen as the default beside a microphone", {{"set-default-source", "spk.monitor"}}, false},
        {"no microphone: the server's default is the monitor", {{"unload-module", "module-null-source"}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const auto& args : c.pactl)
            m_daemon->Pactl(args);
        ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
        unsigned inputs = 0;
        for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i)
        {
            pjmedia_aud_dev_info info;
            if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS) inputs += info.input_count;
        }
        EXPECT_EQ(inputs, c.nullMicListed ? 1u : 0u);
        EXPECT_EQ(System("NullMic", true) >= 0, c.nullMicListed);
        EXPECT_GE(System("NullSpeaker", false), 0);
    }
}

class PulseRate : public PulseSound, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(PulseRate, BothDirectionsKeepRealTime)
{
    ProfileOptions o;
    o.rate = GetParam();
    o.aecDelayMs = 0;
    Harness h(o);
    auto drv = h.Create(System("NullMic", true), System("NullSpeaker", false));
    EngineSide side;
    side.keepTimes = true;
    pjmedia_aud_stream* strm = nullptr;
    ASSERT_EQ(OpenStream(side, &strm, GetParam()), PJ_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
    // Measured from the first frames on, so that the devices' start-up is left out.
    while (side.captured.load() < 10 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(pjmedia_aud_stream_stop(strm), PJ_SUCCESS);
    pjmedia_aud_stream_destroy(strm);
    // 10 ms frames: 100 per second each way. A busy machine slows the daemon's clock for a
    // few seconds (97.4 a second seen, both ways alike), so the wall clock is held to 5 %,
    // which still catches a frame or rate taken wrongly (44.1 for 48 kHz is 8 % off), and the
    // two directions, one clock, to 2 % of each other.
    const double capture = side.Rate(side.captureTimes, t0, t1);
    const double play = side.Rate(side.playTimes, t0, t1);
    EXPECT_NEAR(capture, 100.0, 5.0);
    EXPECT_NEAR(play, 100.0, 5.0);
    ASSERT_GT(play, 0.0);
    EXPECT_NEAR(capture / play, 1.0, 0.02) << capture << " captured and " << play << " played a second";
    EXPECT_TRUE(h.Lines(L"): Timeout").empty());
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseRate, ::testing::Values(16000u, 48000u),
                         [](const auto& info) { return std::to_string(info.param); });

// What the speaker plays comes back through a source over its monitor (a monitor itself is
// no capture device).
TEST_F(PulseSound, PlayedToneComesBackOverTheMonitor)
{
    ASSERT_FALSE(m_daemon->Pactl({"load-module", "module-remap-source", "master=spk.monitor", "source_name=loop",
                                  "source_properties=device.description=SpeakerLoop"}).empty());
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    ProfileOptions o;
    o.aecDelayMs = 0;
    Harness h(o);
    auto drv = h.Create(System("SpeakerLoop", true), System("NullSpeaker", false));
    ToneSide side;
    pjmedia_aud_stream* strm = nullptr;
    ASSERT_EQ(OpenTone(side, &strm), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    while (side.toneFrames.load() < 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pjmedia_aud_stream_stop(strm), PJ_SUCCESS);
    pjmedia_aud_stream_destroy(strm);
    EXPECT_GE(side.toneFrames.load(), 20) << "captured " << side.captured.load() << " played " << side.played.load();
}

// A playback write waits for room no longer than its bound: a sink that takes nothing (the null
// sink sleeps up to 2 s once it was idle) must not hold the capture and the calls it clocks.
// Both sound systems, the ALSA one through its pulse plugin on the same daemon.
TEST_F(PulseSound, PlaybackWriteWaitsForRoomNoLongerThanItsBound)
{
    namespace L = PjsAudioDev::Linux;
    struct Case
    {
        const char* system;
        std::unique_ptr<L::ISoundBackend> (*create)();
        const char* device;   // the sound system's id of the daemon's speaker
    };
    for (const Case& c : {Case{"PulseAudio", &L::CreatePulseBackend, "spk"}, Case{"ALSA", &L::CreateAlsaBackend, "default"}})
    {
        SCOPED_TRACE(c.system);
        const std::unique_ptr<L::ISoundBackend> backend = c.create();
        ASSERT_TRUE(backend);
        L::SoundDevDesc dev;
        dev.m_id = c.device;
        dev.m_outputs = 1;
        std::string error;
        const std::unique_ptr<L::ISoundPcm> pcm = backend->Open(dev, false, 16000, 160, error);
        ASSERT_TRUE(pcm) << error;
        // Written faster than any sink plays: the buffer fills, and a frame that finds it full
        // is dropped at once instead of waited for.
        const std::vector<short> frame(160, 1000);
        L::WriteResult r = L::WriteResult::Written;
        int written = 0;
        for (; written < 1000 && r == L::WriteResult::Written; ++written) r = pcm->Write(frame.data(), 160, 0);
        EXPECT_EQ(r, L::WriteResult::Dropped) << "after " << written << " frames";
        // Waiting, the frame goes once the sink takes audio again (the 5 s bound is the test's).
        EXPECT_EQ(pcm->Write(frame.data(), 160, 5000000), L::WriteResult::Written);
    }
}

namespace
{
    // Stops the daemon by its pid until this goes.
    struct StalledDaemon
    {
        explicit StalledDaemon(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
        ~StalledDaemon() { Resume(); }
        void Resume() { ::kill(pid, SIGCONT); }
        pid_t pid;
    };

    // Stops the running stream while the daemon stalls; false when the stop did not return
    // within 3 s (it is waited for once the daemon goes on).
    ::testing::AssertionResult StopsWhileTheServerStalls(pid_t daemon, pjmedia_aud_stream* strm)
    {
        StalledDaemon stalled(daemon);
        // What the client had buffered is read by now: the thread waits on the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto stop = std::async(std::launch::async, [strm] { return pjmedia_aud_stream_stop(strm); });
        const bool stoppedInTime = stop.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        // Resumed before anything else: a stop that hangs on the server ends now.
        stalled.Resume();
        const pj_status_t status = stop.get();
        if (!stoppedInTime) return ::testing::AssertionFailure() << "the stop waited on the stalled server";
        if (status != PJ_SUCCESS) return ::testing::AssertionFailure() << "the stop failed: " << status;
        return ::testing::AssertionSuccess();
    }
}

// A stalled sound server (stopped here by its pid) must not hold a stop: the capture's read
// waits with a bound, as the playback's write does, so the stop's join ends.
TEST_F(PulseSound, StopReturnsWhileTheServerStalls)
{
    ToneSide side;
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(System("NullMic", true), &p), PJ_SUCCESS);
    p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    p.rec_id = System("NullMic", true);
    p.play_id = System("NullSpeaker", false);
    p.clock_rate = side.rate;
    p.samples_per_frame = side.rate / 100;
    pjmedia_aud_stream* strm = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, &ToneSide::Rec, &ToneSide::Play, &side, &strm), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    while (side.captured.load() < 10 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(side.captured.load(), 10);
    {
        StalledDaemon stalled(m_daemon->Pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int capturedWhileStalled = side.captured.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(side.captured.load(), capturedWhileStalled) << "the server still sends";
    }
    EXPECT_TRUE(StopsWhileTheServerStalls(m_daemon->Pid(), strm));
    pjmedia_aud_stream_destroy(strm);
}

// The same through the driver's own stream, whose stop first waits (up to the profile's 30 s)
// for the audio thread to end: that thread learns of the stop only from a callback's answer,
// so a read that timed out must still reach one.
TEST_F(PulseSound, DriverStreamStopReturnsWhileTheServerStalls)
{
    for (const pjmedia_dir dir : {PJMEDIA_DIR_CAPTURE_PLAYBACK, PJMEDIA_DIR_CAPTURE})
    {
        SCOPED_TRACE(dir == PJMEDIA_DIR_CAPTURE ? "capture only" : "both directions");
        Harness h;
        ASSERT_EQ(h.m_profile->Lock()->m_workThreadWaitMs, 30000);
        auto drv = h.Create(System("NullMic", true), System("NullSpeaker", false));
        EngineSide side;
        pjmedia_aud_stream* strm = nullptr;
        ASSERT_EQ(OpenStream(side, &strm, 16000, dir), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
        const auto start = std::chrono::steady_clock::now();
        while (side.captured.load() < 10 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(side.captured.load(), 10);
        EXPECT_TRUE(StopsWhileTheServerStalls(m_daemon->Pid(), strm));
        pjmedia_aud_stream_destroy(strm);
    }
}

// Opening a device waits for the server as long as the factory's look for it does: a server
// slow to answer (a loaded machine) is not chosen and then given up on. A server that let an
// opening's wait run out without a word costs the next openings a short wait only, until it says
// anything again, even between openings: a server that is back but slow then gets the whole
// wait again (once every opening failed on it).
TEST_F(PulseSound, OpeningWaitsAsLongAsTheLookForTheServer)
{
    namespace L = PjsAudioDev::Linux;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    const std::unique_ptr<L::ISoundBackend> backend = L::CreatePulseBackend();
    ASSERT_TRUE(backend);
    L::SoundDevDesc mic;
    mic.m_id = "mic";
    mic.m_inputs = 1;
    std::string error;
    auto open = [&] { return backend->Open(mic, true, 16000, 160, error); };
    const pid_t pid = m_daemon->Pid();
    {
        TestSupport::StoppedProcess slow(pid, 4s);
        EXPECT_TRUE(open()) << error;
    }
    {
        TestSupport::StoppedProcess stalled(pid, 60s);
        const auto t0 = Clock::now();
        EXPECT_FALSE(open());
        const auto t1 = Clock::now();
        EXPECT_FALSE(open());
        const auto t2 = Clock::now();
        EXPECT_LT(t2 - t1, (t1 - t0) / 2) << "each opening waited the whole time";
    }
    // Back, but busy for longer than the short wait whenever a device is opened.
    for (const char* when : {"first opening", "second opening"})
    {
        SCOPED_TRACE(when);
        // The server has caught up with what it was sent while stopped.
        ASSERT_FALSE(m_daemon->Pactl({"info"}).empty());
        TestSupport::StoppedProcess busy(pid, 2s);
        EXPECT_TRUE(open()) << error;
    }
}

// The same after a single opening on the stopped server: the connection it leaves behind says
// hello to the server at once, not at the next opening, so a server that is back but slow (busy
// past the short wait) has answered it meanwhile and gets the whole wait.
TEST_F(PulseSound, OneOpeningThatRanOutLeavesABackButSlowServerTheWholeWait)
{
    namespace L = PjsAudioDev::Linux;
    using namespace std::chrono_literals;
    const std::unique_ptr<L::ISoundBackend> backend = L::CreatePulseBackend();
    ASSERT_TRUE(backend);
    L::SoundDevDesc mic;
    mic.m_id = "mic";
    mic.m_inputs = 1;
    std::string error;
    const pid_t pid = m_daemon->Pid();
    {
        TestSupport::StoppedProcess stalled(pid, 60s);
        EXPECT_FALSE(backend->Open(mic, true, 16000, 160, error));
    }
    // The server has caught up with what it was sent while stopped.
    ASSERT_FALSE(m_daemon->Pactl({"info"}).empty());
    TestSupport::StoppedProcess busy(pid, 2s);
    EXPECT_TRUE(backend->Open(mic, true, 16000, 160, error)) << error;
}

// Pjmedia's front door checks the direction, but a factory is also reached directly (the
// engine's driver does): a stream without a direction would have its worker spin unpaced.
TEST(LinuxSoundFactory, StreamWithoutDirectionIsRefused)
{
    EnsurePjmedia();
    pjmedia_aud_dev_factory* f = pjmedia_linux_snd_factory(pjmedia_get_aud_subsys()->pf);
    pjmedia_aud_param p{};
    p.dir = PJMEDIA_DIR_NONE;
    p.rec_id = p.play_id = PJMEDIA_AUD_INVALID_DEV;
    p.clock_rate = 16000;
    p.channel_count = 1;
    p.samples_per_frame = 160;
    p.bits_per_sample = 16;
    ToneSide side;
    pjmedia_aud_stream* strm = nullptr;
    EXPECT_EQ(f->op->create_stream(f, &p, &ToneSide::Rec, &ToneSide::Play, &side, &strm), PJ_EINVAL);
    if (strm != nullptr) strm->op->destroy(strm);
    f->op->destroy(f);
}

// A server slow to answer when the factory looks for one (a loaded machine) is still chosen:
// the factory waits for a connection that is coming up instead of falling back to ALSA.
TEST_F(PulseSound, ServerSlowToAnswerIsStillChosen)
{
    pj_status_t status = PJ_SUCCESS;
    {
        TestSupport::StoppedProcess slow(m_daemon->Pid(), std::chrono::seconds(4));
        status = pjmedia_aud_dev_refresh();
    }
    ASSERT_EQ(status, PJ_SUCCESS);
    EXPECT_NE(System("NullSpeaker", false), PJMEDIA_AUD_INVALID_DEV);
    EXPECT_NE(System("NullMic", true), PJMEDIA_AUD_INVALID_DEV);
}
