/*
 * Checks that AudioDeviceWatcher gathers device events into one callback after 100 ms of quiet,
 * using a hand-moved clock so that exact ticks can be compared. Fire sends an event through the
 * fake, Advance moves the clock and runs the timers, and the callback notes its tick on the
 * watcher's thread, where Calls reads it. The watcher is created and destroyed on that thread, so
 * Create comes before Fire. Listing and refused construction are tested as well.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogRootV2.h"
#include "FakeAudioSystem.h"
#include "iCore/iCoreTestSupport.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "Support/EssDeath.h"
#include "Support/ManualTimerThread.h"

using namespace PlatformMedia;
using PlatformMediaTest::FakeAudioSystem;
using ::testing::ElementsAre;

namespace
{
    // The watcher on a tick moved by hand: Advance lets the timer thread run one cycle and
    // waits until what it posted has run.
    class WatcherTest : public ::testing::Test
    {
    protected:
        WatcherTest() : timers(1000000), log(CvLogV2::GetLogRoot().RootLog(), "WatcherTest")
        {
            fake.SetDevices(adtSpeakers, {{L"s1", L"Speakers"}}, L"s1");
            fake.SetDevices(adtMicrophone, {{L"m1", L"Mic"}}, L"m1");
            thread.reset(new iCore::MsgThread("Watcher", Platform::NormalPriority, true));
        }

        ~WatcherTest() override
        {
            // The watcher has to go while its thread still runs. Left to member destruction,
            // callTicks would go first and the watcher would then be destroyed on the test's
            // thread.
            Destroy();
            thread.reset();
        }

        void Create()
        {
            iCoreTest::RunOn(*thread, [this] {
                watcher = std::make_unique<AudioDeviceWatcher>(log, *thread, [this] { callTicks.push_back(ticks.GetTickCount()); });
            });
        }

        void Destroy()
        {
            // Resetting an empty pointer does nothing, so a test may call this and the destructor
            // may call it again.
            iCoreTest::RunOn(*thread, [this] { watcher.reset(); });
        }

        void Advance(std::uint32_t ms)
        {
            ticks.Add(ms);
            // A failed ASSERT leaves only Advance, not the test that called it.
            ASSERT_TRUE(timers.RunCycle());
            iCoreTest::RunOn(*thread, [] {});
        }

        // From a thread of its own, as the sound server's events arrive.
        void Fire(AudioDeviceEvent::Kind kind = AudioDeviceEvent::Activated)
        {
            // Joined at once, so the event has been delivered before the test moves the clock.
            std::thread([&] { fake.Fire({kind, L"s1"}); }).join();
        }

        std::vector<std::uint32_t> Calls()
        {
            std::vector<std::uint32_t> res;
            iCoreTest::RunOn(*thread, [&] { res = callTicks; });
            return res;
        }

        FakeAudioSystem fake;
        TestSupport::ManualTimerThread timers;
        // Refers into timers, so it must stay declared after it.
        TestSupport::ManualTimerClock& ticks = timers.Clock();
        CvLogV2::Log log;
        std::unique_ptr<iCore::MsgThread> thread;
        std::unique_ptr<AudioDeviceWatcher> watcher;
        std::vector<std::uint32_t> callTicks;   // on the thread
    };
}

TEST_F(WatcherTest, BurstGivesOneCallbackHundredMsAfterItsLastEvent)
{
    Create();
    const AudioDeviceEvent::Kind kinds[] = {AudioDeviceEvent::Activated, AudioDeviceEvent::Unknown,
                                            AudioDeviceEvent::Disconnected, AudioDeviceEvent::DefaultChanged,
                                            AudioDeviceEvent::Activated};
    // The events come at 0, 20, 40, 60 and 80 ms. At 179 ms there is still no callback, although
    // the first event is long past its 100 ms, so later events must restart the wait; it ends at
    // 180.
    for (int i = 0; i < 5; ++i)
    {
        if (i > 0) Advance(20);
        Fire(kinds[i]);
    }
    const std::uint32_t last = ticks.GetTickCount();
    Advance(99);
    EXPECT_TRUE(Calls().empty());
    Advance(1);
    EXPECT_THAT(Calls(), ElementsAre(last + 100));
    Advance(500);
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(WatcherTest, EventsFurtherApartThanTheQuietTimeGiveACallbackEach)
{
    Create();
    Fire();
    Advance(150);
    Fire();
    Advance(150);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(WatcherTest, DestroyedWhilePendingNeverCalls)
{
    Create();
    Fire();
    Advance(50);
    Destroy();
    Advance(200);
    // Read without a hop to the thread: the watcher is gone, and Advance has already waited for
    // that thread.
    EXPECT_TRUE(callTicks.empty());
    EXPECT_EQ(fake.ListenerCount(), 0);
}

TEST_F(WatcherTest, ListsDevicesFromAnyThread)
{
    Create();
    AudioDevices got;
    std::thread([&] { got = watcher->GetDevices(adtAny); }).join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].m_id, L"s1");
    EXPECT_EQ(got[1].m_id, L"m1");
}

TEST_F(WatcherTest, UnsupportedSystemRefusesEvenAnEmptyCallback)
{
    fake.m_reachable = false;
    EXPECT_FALSE(AudioDeviceWatcher::IsSupported());
    iCoreTest::RunOn(*thread, [this] {
        try
        {
            // The callback is empty on purpose: the missing support has to be reported before the
            // callback matters.
            AudioDeviceWatcher w(log, *thread, {});
            ADD_FAILURE() << "no exception";
        }
        catch (const AudioDeviceWatcher::Err& e)
        {
            EXPECT_EQ(e.Message(), L"Not supported on current platform");
        }
    });
    fake.m_reachable = true;
    // The system now counts as reachable but refuses the connection, so construction fails with
    // AudioDeviceError instead.
    fake.m_connectable = false;
    iCoreTest::RunOn(*thread, [this] {
        EXPECT_THROW(AudioDeviceWatcher(log, *thread, [] {}), PlatformMediaImpl::AudioDeviceError);
    });
}
