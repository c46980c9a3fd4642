// The device manager against a private PulseAudio daemon that the test starts itself.

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogRootV2.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Support/PulseDaemon.h"
#include "Support/StoppedProcess.h"

using namespace PlatformMedia;
using namespace std::chrono_literals;
using ::testing::Contains;

namespace
{
    // A playback stream of this process, kept open (and fed when asked) until destroyed.
    class Stream
    {
    public:
        Stream(const char* sink, const char* role, double toneHz = 0)
        {
            const pa_sample_spec ss{PA_SAMPLE_S16LE, 16000, 1};
            // pa_simple has no property list: the role is passed through the environment's
            // default property list (PULSE_PROP), read once per context.
            const std::string prop = std::string("media.role=") + role;
            ::setenv("PULSE_PROP", prop.c_str(), 1);
            int err = 0;
            m_s = pa_simple_new(nullptr, "PulseDevicesTest", PA_STREAM_PLAYBACK, sink, role, &ss, nullptr, nullptr, &err);
            ::unsetenv("PULSE_PROP");
            if (m_s != nullptr && toneHz > 0)
                m_thread = std::thread([this, toneHz] {
                    std::vector<std::int16_t> buf(320);
                    std::uint64_t n = 0;
                    while (!m_stop)
                    {
                        for (auto& v : buf)
                            v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * toneHz * static_cast<double>(n++) / 16000));
                        if (pa_simple_write(m_s, buf.data(), buf.size() * 2, nullptr) < 0) break;
                    }
                });
        }
        ~Stream()
        {
            m_stop = true;
            if (m_thread.joinable()) m_thread.join();
            if (m_s) pa_simple_free(m_s);
        }
        bool Ok() const { return m_s != nullptr; }

    private:
        pa_simple* m_s = nullptr;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // RMS of 200 ms of a source, after the given settling time.
    double Rms(const char* source, std::chrono::milliseconds settle)
    {
        const pa_sample_spec ss{PA_SAMPLE_S16LE, 16000, 1};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "PulseDevicesTest", PA_STREAM_RECORD, source, "rec", &ss, nullptr, nullptr, &err);
        if (s == nullptr) return -1;
        std::vector<std::int16_t> buf(160);
        const int skip = static_cast<int>(settle.count() / 10);
        double sum = 0;
        for (int i = 0; i < skip + 20; ++i)
        {
            if (pa_simple_read(s, buf.data(), buf.size() * 2, &err) < 0) break;
            if (i < skip) continue;
            for (auto v : buf) sum += static_cast<double>(v) * v;
        }
        pa_simple_free(s);
        return std::sqrt(sum / (20.0 * 160));
    }

    class PulseDevicesTest : public ::testing::Test
    {
    protected:
        explicit PulseDevicesTest(const std::vector<std::string>& extra = {}) : daemon(extra) {}

        void SetUp() override
        {
            if (!daemon.SkipReason().empty()) GTEST_SKIP() << daemon.SkipReason();
            daemon.ExportEnvironment();
        }

        // Waits (bounded) until pred holds for the events gathered so far.
        template <class Pred>
        bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s)
        {
            std::unique_lock l(mutex);
            return cv.wait_for(l, limit, [&] { return pred(events); });
        }

        Utils::NotificationHandle Listen(PlatformMediaImpl::AudioDeviceManagerImplBase& m)
        {
            return m.Subscribe([this](const AudioDeviceEvent& e) {
                std::lock_guard l(mutex);
                events.push_back(e.ToString());
                cv.notify_all();
            });
        }

        std::vector<std::wstring> Events()
        {
            std::lock_guard l(mutex);
            return events;
        }

        TestSupport::PulseDaemon daemon;
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::wstring> events;
    };

    long CountOf(const std::vector<std::wstring>& v, const std::wstring& s)
    {
        return std::count(v.begin(), v.end(), s);
    }
}

TEST_F(PulseDevicesTest, ListsSinksAndSourcesWithDefaults)
{
    ASSERT_TRUE(IsAudioDeviceApiSupported());
    auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
    std::vector<std::wstring> texts;
    for (const auto& d : m->GetDevices(adtAny))
        texts.push_back(d.ToString());
    EXPECT_EQ(texts, (std::vector<std::wstring>{
                         L"Type: Speakers; Name: `NullSpeaker` DeviceId: spk; Default: YES",
                         L"Type: Microphone; Name: `NullMic` DeviceId: mic; Default: YES",
                     }));
    EXPECT_EQ(m->GetDeviceId(adtMicrophone, L"NullMic"), L"mic");
    EXPECT_EQ(m->GetSystemBoostById(adtMicrophone, L"mic"), -1.0f);   // a null source has no boost control
}

// A sink's monitor is never a microphone, not even the server's default source: a server
// without a microphone makes its speaker's monitor the default, and the speakers' sound must
// not become the engine's microphone.
TEST_F(PulseDevicesTest, SinkMonitorsAreNoMicrophones)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<std::string>> pactl;
        std::vector<std::wstring> microphones;
    };
    const Case cases[] = {
        {"no microphone: the server's default is the monitor", {{"unload-module", "module-null-source"}}, {}},
        {"a microphone, but a monitor chosen as the default",
         {{"load-module", "module-null-source", "source_name=mic", "description=NullMic"}, {"set-default-source", "spk.monitor"}},
         {L"Type: Microphone; Name: `NullMic` DeviceId: mic; Default: no"}},
    };
    auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const auto& args : c.pactl)
            daemon.Pactl(args);
        ASSERT_EQ(daemon.Pactl({"get-default-source"}), "spk.monitor\n");
        std::vector<std::wstring> texts;
        for (const auto& d : m->GetDevices(adtMicrophone))
            texts.push_back(d.ToString());
        EXPECT_EQ(texts, c.microphones);
        EXPECT_THROW(m->GetSystemBoostById(adtMicrophone, L"spk.monitor"), PlatformMediaImpl::AudioDeviceError);
    }
}

TEST_F(PulseDevicesTest, DeviceArrivalRemovalAndDefaultChanges)
{
    auto m = PlatformMediaImpl::CreateAudioDeviceManager(true);
    auto h = Listen(*m);
    const std::string module = daemon.Pactl({"load-module", "module-null-sink", "sink_name=extra",
                                             "sink_properties=device.description=Extra"});
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(WaitFor([](const auto& e) { return CountOf(e, L"Event: Activated; DeviceID: extra") == 1; }));

    // The sink's monitor as the default source: no default microphone, said once.
    daemon.Pactl({"set-default-sink", "extra"});
    daemon.Pactl({"set-default-source", "extra.monitor"});
    EXPECT_TRUE(WaitFor([](const auto& e) {
        return CountOf(e, L"Event: DefaultChanged; DeviceID: extra") == 1 &&
               CountOf(e, L"Event: DefaultChanged; DeviceID: ") == 1;
    }));
    auto listed = m->GetDevices(adtSpeakers);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[1].m_isDefault);
    daemon.Pactl({"set-default-source", "spk.monitor"});
    daemon.Pactl({"set-default-sink", "spk"});
    daemon.Pactl({"set-default-source", "mic"});

    daemon.Pactl({"unload-module", module.substr(0, module.find('\n'))});
    EXPECT_TRUE(WaitFor([](const auto& e) { return CountOf(e, L"Event: Disconnected; DeviceID: extra") == 1; }));
    std::this_thread::sleep_for(300ms);   // nothing more arrives
    const auto all = Events();
    EXPECT_EQ(CountOf(all, L"Event: DefaultChanged; DeviceID: extra"), 1);
    EXPECT_EQ(CountOf(all, L"Event: DefaultChanged; DeviceID: spk"), 1);
    EXPECT_EQ(CountOf(all, L"Event: DefaultChanged; DeviceID: "), 1);
    EXPECT_EQ(CountOf(all, L"Event: DefaultChanged; DeviceID: mic"), 1);
    // The monitor came and went without a word: it is no device.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::wstring& t) { return t.find(L"monitor") != std::wstring::npos; }), 0);
}

TEST_F(PulseDevicesTest, ForeignVolumeChangesAreReportedOursAreNot)
{
    Stream own("spk", "music");
    ASSERT_TRUE(own.Ok());
    AudioDeviceVolume facade;
    iCore::MsgThread thread("PulseVol", Platform::NormalPriority, true);
    std::vector<float> reports;   // on the thread
    auto h = facade.SubscribeVolumeChanges(thread.CreateContext(), adtSpeakers, L"NullSpeaker",
                                           [&](const AudioDeviceVolumeInfo& i) {
                                               std::lock_guard l(mutex);
                                               reports.push_back(i.m_volume);
                                               cv.notify_all();
                                           });
    ASSERT_TRUE(h);
    auto wait = [&](std::size_t n) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, 5s, [&] { return reports.size() >= n; });
    };

    ASSERT_TRUE(facade.SetVolume(adtSpeakers, L"NullSpeaker", 0.3f));
    EXPECT_NEAR(facade.GetVolume(adtSpeakers, L"NullSpeaker"), 0.3f, 0.001f);
    // 0.3 of the amplitude is PulseAudio's 67 % (its scale is cubic).
    EXPECT_THAT(daemon.Pactl({"list", "sink-inputs"}), ::testing::HasSubstr("-10.46 dB"));

    const std::string inputs = daemon.Pactl({"list", "short", "sink-inputs"});
    const std::string index = inputs.substr(0, inputs.find('\t'));
    ASSERT_FALSE(index.empty());
    daemon.Pactl({"set-sink-input-volume", index, "60%"});
    ASSERT_TRUE(wait(1));
    daemon.Pactl({"set-sink-input-mute", index, "1"});
    ASSERT_TRUE(wait(2));
    EXPECT_EQ(facade.GetVolume(adtSpeakers, L"NullSpeaker"), 0.0f);   // muted reads 0

    ASSERT_TRUE(facade.SetVolume(adtSpeakers, L"NullSpeaker", 0.8f));   // ours: unmutes, not reported
    std::this_thread::sleep_for(300ms);
    iCore::MsgThreadFnBlocked(thread, [] {});
    std::lock_guard l(mutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NEAR(reports[0], 0.216f, 0.001f);   // PulseAudio's 60 %: 0.6 cubed
    EXPECT_EQ(reports[1], 0.0f);
}

// A device's session level scales the signal's amplitude: half is -6 dB, as the gain control
// and the desktop's volume slider expect, not PulseAudio's cubic 50 % (-18 dB).
TEST_F(PulseDevicesTest, SessionLevelScalesTheAmplitude)
{
    Stream own("spk", "phone", 440);
    ASSERT_TRUE(own.Ok());
    AudioDeviceVolume facade;
    const double full = Rms("spk.monitor", 300ms);
    ASSERT_GT(full, 1000.0);
    for (const float level : {0.5f, 0.1f, 1.0f})
    {
        ASSERT_TRUE(facade.SetVolume(adtSpeakers, L"NullSpeaker", level));
        EXPECT_NEAR(Rms("spk.monitor", 300ms) / full, level, 0.1 * level) << "level " << level;
    }
}

TEST_F(PulseDevicesTest, UnreachableServerIsNotSupported)
{
    ::setenv("PULSE_SERVER", (daemon.Folder() / "nothing-here").c_str(), 1);
    EXPECT_FALSE(IsAudioDeviceApiSupported());
    EXPECT_THROW(PlatformMediaImpl::CreateAudioDeviceManager(false), PlatformMediaImpl::AudioDeviceError);
}

// The answer comes from the kept connection's state: a server that stops answering is still
// there, and asking does not go to it (each ask used to probe it, giving up after 2 s).
TEST_F(PulseDevicesTest, StalledServerStaysSupported)
{
    ASSERT_TRUE(IsAudioDeviceApiSupported());
    TestSupport::StoppedProcess stopped(daemon.Pid(), 10s);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(IsAudioDeviceApiSupported());
}

// Volume and level calls run on the engine's thread: a stalled server costs them one wait in
// all, not one each. The first that runs out marks the server, the rest give up at once, and
// the calls work again as soon as the server answers.
TEST_F(PulseDevicesTest, StalledServerCostsTheVolumeCallsOneWait)
{
    using Clock = std::chrono::steady_clock;
    AudioDeviceVolume facade;
    CvLogV2::Log log(CvLogV2::GetLogRoot().RootLog(), "PulseDevicesTest");
    struct Call
    {
        const char* name;
        std::function<bool()> run;   // true when it got its answer
    };
    const std::vector<Call> calls = {
        {"speaker volume", [&] { return facade.GetVolume(adtSpeakers, L"NullSpeaker") >= 0; }},
        {"microphone level", [&] { return facade.GetVolume(adtMicrophone, L"NullMic") >= 0; }},
        {"set microphone level", [&] { return facade.SetVolume(adtMicrophone, L"NullMic", 0.5f); }},
        {"set speaker volume", [&] { return facade.SetVolume(adtSpeakers, L"NullSpeaker", 0.7f); }},
        {"mute other sounds", [&] { return bool(facade.CreateMuteOtherSounds(log, L"NullSpeaker")); }},
        {"microphone level again", [&] { return facade.GetVolume(adtMicrophone, L"NullMic") >= 0; }},
    };
    for (const auto& c : calls)
        ASSERT_TRUE(c.run()) << c.name;
    {
        TestSupport::StoppedProcess stopped(daemon.Pid(), 60s);
        const auto t0 = Clock::now();
        EXPECT_FALSE(calls[0].run());
        const auto t1 = Clock::now();
        for (std::size_t i = 1; i < calls.size(); ++i)
            EXPECT_FALSE(calls[i].run()) << calls[i].name;
        const auto t2 = Clock::now();
        EXPECT_LT(t2 - t1, t1 - t0) << "the calls after the first waited for the server too";
    }
    const auto back = Clock::now();
    while (!calls[0].run() && Clock::now() - back < 10s)
        std::this_thread::sleep_for(50ms);
    for (const auto& c : calls)
        EXPECT_TRUE(c.run()) << c.name;
}

// libpulse gives a pending request up after its own 30 s: a stall that lasts longer still
// costs the volume calls that one wait (the probe's answer without information was once taken
// for the server's, and a call waited its whole bound again every 35 s).
TEST_F(PulseDevicesTest, SlowStallOutlastingTheClientLibrarysOwnWaitCostsOneWait)
{
    using Clock = std::chrono::steady_clock;
    AudioDeviceVolume facade;
    auto volume = [&] { return facade.GetVolume(adtSpeakers, L"NullSpeaker") >= 0; };
    ASSERT_TRUE(volume());
    {
        TestSupport::StoppedProcess stopped(daemon.Pid(), 120s);
        const auto t0 = Clock::now();
        EXPECT_FALSE(volume());
        const auto marked = Clock::now();
        // Past libpulse's 30 s on the probe sent when the wait ran out, with room for a late timer.
        Clock::duration longest{};
        while (Clock::now() - marked < 36s)
        {
            const auto t = Clock::now();
            EXPECT_FALSE(volume());
            longest = std::max(longest, Clock::now() - t);
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_LT(longest, (marked - t0) / 2) << "a call waited for the server again";
    }
    const auto back = Clock::now();
    while (!volume() && Clock::now() - back < 10s)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(volume());
}

// A server slow to answer when the engine starts (a loaded machine) is waited for, not taken
// for a missing one.
TEST_F(PulseDevicesTest, ServerSlowToAnswerAtStartIsWaitedFor)
{
    TestSupport::StoppedProcess stopped(daemon.Pid(), 4s);
    EXPECT_TRUE(IsAudioDeviceApiSupported());
    auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
    EXPECT_FALSE(m->GetDevices(adtSpeakers).empty());
}

namespace
{
    class PulseDuckingTest : public PulseDevicesTest
    {
    protected:
        PulseDuckingTest()
            : PulseDevicesTest({"load-module module-role-ducking trigger_roles=phone ducking_roles=music volume=-20dB"})
        {
        }
    };
}

TEST_F(PulseDuckingTest, HoldingTheMuteObjectLowersOtherSoundByTheModulesFigure)
{
    Stream music("spk", "music", 440);
    ASSERT_TRUE(music.Ok());
    AudioDeviceVolume facade;
    CvLogV2::Log log(CvLogV2::GetLogRoot().RootLog(), "PulseDuckingTest");

    const double before = Rms("spk.monitor", 300ms);
    ASSERT_GT(before, 1000);
    auto mute = facade.CreateMuteOtherSounds(log, L"NullSpeaker");
    ASSERT_TRUE(mute);
    const double ducked = Rms("spk.monitor", 300ms);
    mute.reset();
    const double after = Rms("spk.monitor", 300ms);

    EXPECT_NEAR(20 * std::log10(ducked / before), -20.0, 2.0);
    EXPECT_NEAR(20 * std::log10(after / before), 0.0, 1.0);
}
