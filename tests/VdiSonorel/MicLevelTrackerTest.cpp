// Microphone-level tracking on the media side: the levels the driver publishes reach the
// controller one in five, the silence player keeps the sound device running meanwhile, and
// switching tracking on and off leaves nothing behind.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MediaFixture.h"
#include "PjShared/LogLines.h"
#include "VdiSonorel/MicLevelTracker.h"

namespace
{
    using VdiSonorel::PjMedia;
    using VdiSonorelTest::TestSnd;

    class LevelClient : public VdiSonorelTest::NullClient
    {
    public:
        void SendMicTracking(int level) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_levels.push_back(level);
        }
        std::vector<int> Take()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<int> res;
            res.swap(m_levels);
            return res;
        }

    private:
        std::mutex m_mutex;
        std::vector<int> m_levels;
    };

    // The subscribers as the driver takes them: the current list under the profile's lock
    // while it tracks, called after the lock is released.
    PjsAudioDev::MicLevelSubscribers::List Subscribers(VdiSonorel::IProxyDriver& driver)
    {
        auto p = driver.LockProfile();
        if (!p->m_micTracking) return std::make_shared<std::vector<PjsAudioDev::MicLevelSubscribers::Entry>>();
        return p->m_micLevelNotification->Current();
    }

    void Publish(VdiSonorel::IProxyDriver& driver, int level)
    {
        for (const auto& e : *Subscribers(driver)) e.m_fn(level);
    }

    // PjMedia with the test sound device, on its own "Sonorel" thread.
    class TrackingMedia
    {
    public:
        explicit TrackingMedia(bool withDriver = true)
        {
            TestSnd().ResetCounters();
            Run([&] {
                m_media = std::make_unique<PjMedia>(m_log, m_client, nullptr);
                VdiSonorelTest::RegisterTestSnd();
                if (withDriver) m_media->SetProxyDriver(std::make_unique<VdiSonorelTest::TestProxyDriver>());
            });
        }
        ~TrackingMedia()
        {
            Run([&] { m_media.reset(); });
            m_thread.Stop();
        }

        void Run(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }
        PjMedia& Media() { return *m_media; }
        VdiSonorel::IProxyDriver& Driver() { return *m_media->ProxyDrv(); }
        void Enable(bool on)
        {
            Run([&] { m_media->EnableMicTracking(on); });
        }
        // What reached the controller; the engine thread has run what was posted before.
        std::vector<int> Sent()
        {
            Run([] {});
            return m_client.Take();
        }
        bool Tracking()
        {
            return Driver().LockProfile()->m_micTracking;
        }
        std::size_t SubscriberCount()
        {
            return Driver().LockProfile()->m_micLevelNotification->Size();
        }
        bool SilenceRuns()
        {
            bool runs = false;
            Run([&] { runs = m_media->FindStream(PjMedia::c_silenceStream) != nullptr; });
            return runs;
        }

    private:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "trackTest", CvLogV2::CtorMode::Generator};
        LevelClient m_client;
        iCore::MsgThread m_thread{"Sonorel", Platform::NormalPriority, true};
        std::unique_ptr<PjMedia> m_media;
    };
}

TEST(MicLevelTracking, SendsTheFirstAndEveryFifthLevelAndCountsAnewAfterReenabling)
{
    TrackingMedia m;
    m.Enable(true);
    EXPECT_TRUE(m.Tracking());
    EXPECT_EQ(m.SubscriberCount(), 1u);
    for (int level = 1; level <= 11; ++level) Publish(m.Driver(), level);
    EXPECT_EQ(m.Sent(), (std::vector<int>{1, 6, 11}));

    Publish(m.Driver(), 12);   // the second of a new five: dropped
    m.Enable(false);
    EXPECT_FALSE(m.Tracking());
    EXPECT_EQ(m.SubscriberCount(), 0u);
    m.Enable(true);
    Publish(m.Driver(), 20);
    EXPECT_EQ(m.Sent(), (std::vector<int>{20}));
}

// Tracking before any call still opens the sound device, through the silence player, so the
// driver has captured frames to measure.
TEST(MicLevelTracking, KeepsTheSoundDeviceRunningThroughTheSilencePlayer)
{
    TrackingMedia m;
    EXPECT_FALSE(m.SilenceRuns());
    m.Enable(true);
    EXPECT_TRUE(m.SilenceRuns());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (TestSnd().capturedFrames.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(TestSnd().capturedFrames.load(), 5u);

    m.Enable(false);
    EXPECT_FALSE(m.SilenceRuns());
}

TEST(MicLevelTracking, SecondEnableAndMissingDriverOnlyWarn)
{
    PjSharedTest::LogLines lines;
    {
        TrackingMedia noDriver(false);
        noDriver.Run([&] {
            noDriver.Media().EnableMicTracking(true);
            EXPECT_FALSE(noDriver.Media().MicTrackingEnabled());
        });
        EXPECT_EQ(lines.Count("Warning|Can`t ctrl MicTracking. Driver not ready!"), 1u);
    }

    TrackingMedia m;
    m.Enable(true);
    m.Enable(true);
    EXPECT_EQ(lines.Count("Warning|Can`t enable MicTracking. Already enabled."), 1u);
    EXPECT_EQ(m.SubscriberCount(), 1u);
    m.Enable(false);
    m.Enable(false);
    m.Run([&] { EXPECT_FALSE(m.Media().MicTrackingEnabled()); });
    EXPECT_EQ(lines.Count("Try EnableMicTracking false"), 2u);
}

// A level still queued on the engine thread goes with the tracker; a level the driver took
// before the tracker went, and delivers after, reaches nothing.
TEST(MicLevelTracking, LevelsInFlightWhenTrackingStopsAreDropped)
{
    TrackingMedia m;
    m.Run([&] {
        m.Media().EnableMicTracking(true);
        Publish(m.Driver(), 30);   // posted behind this message
        m.Media().EnableMicTracking(false);
    });
    EXPECT_TRUE(m.Sent().empty());

    m.Enable(true);
    const PjsAudioDev::MicLevelSubscribers::List taken = Subscribers(m.Driver());
    ASSERT_EQ(taken->size(), 1u);
    m.Enable(false);
    for (const auto& e : *taken) e.m_fn(40);
    EXPECT_TRUE(m.Sent().empty());
}

// A controller's stream that holds the silence player's name: tracking is refused with a log
// line, and switching it off leaves that stream alone.
TEST(MicLevelTracking, SilencePlayerNameTakenRefusesTrackingAndKeepsTheStream)
{
    PjSharedTest::LogLines lines;
    TrackingMedia m;
    m.Run([&] { m.Media().EnableSilencePlayer(true); });   // stands for the other stream
    m.Enable(true);
    m.Run([&] { EXPECT_FALSE(m.Media().MicTrackingEnabled()); });
    EXPECT_FALSE(m.Tracking());
    EXPECT_EQ(lines.Count("Error|Can`t enable MicTracking: stream already exists"), 1u);
    m.Enable(false);
    EXPECT_TRUE(m.SilenceRuns());
}
