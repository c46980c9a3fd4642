/*
 * Tests the device manager made by CreateAudioDeviceManager against a scripted FakeAudioSystem,
 * from listing and name lookup to volume, boost, events, observers and ducking. The fixture fills
 * the fake, the test creates a manager, and the checks compare returned values with the fake's own
 * records of origins, listeners and ducking calls. ObserverTest adds a message thread on which
 * volume reports arrive, and DuckingTest adds a log. Event-reporting managers and mute objects
 * must be released on the thread that created them, which two tests check by breaking the rule.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogTestUtils.h"
#include "FakeAudioSystem.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "PlatformMedia/AudioVolumeObserver.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Support/EssDeath.h"
#include "Utils/ThreadSync.h"

using namespace PlatformMedia;
using namespace PlatformMediaImpl;
using PlatformMediaTest::FakeAudioSystem;
using ::testing::ElementsAre;

namespace
{
    struct Dev
    {
        std::wstring id, name;
        bool isDefault;
        bool operator==(const Dev& o) const { return id == o.id && name == o.name && isDefault == o.isDefault; }
    };

    // Reduces a listing to the fields the tests compare and checks the rest on the way: both names
    // must be equal, and the type must be the expected one. Pass adtAny for a mixed list, which
    // skips the type check.
    std::vector<Dev> Brief(const AudioDevices& list, AudioDeviceType expectType)
    {
        std::vector<Dev> res;
        for (const auto& d : list)
        {
            EXPECT_EQ(d.m_displayName, d.m_matchingName);
            if (expectType != adtAny)
            {
                EXPECT_EQ(d.m_type, expectType);
            }
            res.push_back({d.m_id, d.m_displayName, d.m_isDefault});
        }
        return res;
    }

    class ManagerTest : public ::testing::Test
    {
    protected:
        ManagerTest()
        {
            // The default is the second speaker, so a manager that simply marks the first one
            // fails. The device s3 has no name and must not appear in a listing.
            fake.SetDevices(adtSpeakers, {{L"s1", L"Speakers (USB)"}, {L"s2", L"Headset Earphone"}, {L"s3", L""}}, L"s2");
            fake.SetDevices(adtMicrophone, {{L"m1", L"Headset Microphone"}}, L"m1");
        }
        FakeAudioSystem fake;
    };
}

TEST(PlatformAudioText, RecordsAndEvents)
{
    AudioDeviceEvent e;
    e.m_kind = AudioDeviceEvent::Activated;
    e.m_id = L"X";
    EXPECT_EQ(e.ToString(), L"Event: Activated; DeviceID: X");
    e.m_kind = AudioDeviceEvent::DefaultChanged;
    EXPECT_EQ(e.ToString(), L"Event: DefaultChanged; DeviceID: X");

    AudioDevice d{adtMicrophone, L"id1", L"Mic", L"Mic", true};
    AudioDevice s{adtSpeakers, L"id2", L"", L"", false};
    // The line break and tab stand only between entries, and an empty name still gets its quotes.
    EXPECT_EQ(AudioDeviceListToString({d, s}),
              L"Type: Microphone; Name: `Mic` DeviceId: id1; Default: YES\n\tType: Speakers; Name: `` DeviceId: id2; Default: no");
    EXPECT_EQ(AudioDeviceListToString({}), L"");
}

TEST_F(ManagerTest, ListsSpeakersFirstWithDefaultsAndSkipsNamelessDevices)
{
    auto m = CreateAudioDeviceManager(false);
    EXPECT_EQ(Brief(m->GetDevices(adtAny), adtAny),
              (std::vector<Dev>{{L"s1", L"Speakers (USB)", false}, {L"s2", L"Headset Earphone", true},
                                {L"m1", L"Headset Microphone", true}}));
    EXPECT_EQ(Brief(m->GetDevices(adtMicrophone), adtMicrophone), (std::vector<Dev>{{L"m1", L"Headset Microphone", true}}));
    // A kind that is unknown or outside the enumeration gives an empty list, not an exception.
    EXPECT_TRUE(m->GetDevices(adtUnknown).empty());
    EXPECT_TRUE(m->GetDevices(static_cast<AudioDeviceType>(7)).empty());
}

TEST_F(ManagerTest, DefaultIdComparedExactly)
{
    // The ids differ only in case, so a comparison that folds case would mark both devices as
    // default.
    fake.SetDevices(adtSpeakers, {{L"ABC", L"Upper"}, {L"abc", L"Lower"}}, L"abc");
    auto m = CreateAudioDeviceManager(false);
    EXPECT_EQ(Brief(m->GetDevices(adtSpeakers), adtSpeakers),
              (std::vector<Dev>{{L"ABC", L"Upper", false}, {L"abc", L"Lower", true}}));
}

TEST_F(ManagerTest, OneKindMissingOrFailingLeavesTheOtherWhole)
{
    std::shared_ptr<CvLogTest::MemDevice> mem;
    // Set up before the manager exists, so that its log lines are caught in memory and can be
    // counted.
    CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });
    auto m = CreateAudioDeviceManager(false);

    // No default speaker: speakers listed without a default, microphones untouched.
    fake.SetDevices(adtSpeakers, {{L"s1", L"Speakers"}}, L"");
    EXPECT_EQ(Brief(m->GetDevices(adtAny), adtAny),
              (std::vector<Dev>{{L"s1", L"Speakers", false}, {L"m1", L"Headset Microphone", true}}));

    // A failing kind: the other still listed; the failure logged once until a listing works.
    fake.FailListing(adtSpeakers, true);
    // Three failing listings in a row must leave a single log line.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Brief(m->GetDevices(adtAny), adtAny), (std::vector<Dev>{{L"m1", L"Headset Microphone", true}}));
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"Listing of Speakers failed").size(), 1u);
    fake.FailListing(adtSpeakers, false);
    // A listing that works arms the log again, so the next failure brings the count to 2.
    EXPECT_EQ(m->GetDevices(adtSpeakers).size(), 1u);
    fake.FailListing(adtSpeakers, true);
    // Called only for its log line; the list itself does not matter here.
    m->GetDevices(adtSpeakers);
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"Listing of Speakers failed").size(), 2u);

    // Speakers still fail at this point, so with both kinds failing the result is empty and
    // nothing is thrown.
    fake.FailListing(adtMicrophone, true);
    EXPECT_TRUE(m->GetDevices(adtAny).empty());
}

TEST_F(ManagerTest, DeviceIdByName)
{
    const std::wstring long31 = L"Microphone Array (Realtek High ";   // 31 characters
    // Guards the literal: with another length, the row about long names would no longer test the
    // 31-character limit.
    ASSERT_EQ(long31.size(), 31u);
    // The order matters, as a prefix finds the first device that begins with it. "Mi" stops at m0,
    // while "Micr" is longer than "Mic" and goes on to m1. The last device has a name but no id,
    // so finding it must still count as a failure.
    fake.SetDevices(adtMicrophone,
                    {{L"m0", L"Mic"}, {L"m1", L"Microphone"}, {L"m2", long31 + L"Definition Audio)"}, {L"m3", L"Line"}, {L"", L"Nameless id"}},
                    L"m1");
    auto m = CreateAudioDeviceManager(false);
    struct Row
    {
        const char* what;
        std::wstring name;
        std::wstring id;   // empty: AudioDeviceError
    } rows[] = {
        {"an exact match wins over an earlier prefix match", L"Microphone", L"m1"},
        {"a prefix finds the first device beginning with it", L"Micr", L"m1"},
        {"a shorter name is found by its prefix", L"Mi", L"m0"},
        {"a long name is compared on 31 characters", long31 + L"XYZ other text", L"m2"},
        {"no case folding", L"line", L""},
        {"a longer name does not match a shorter device name", L"Lines", L""},
        {"an empty name matches nothing", L"", L""},
        {"a device with an empty id is no answer", L"Nameless", L""},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.what);
        if (r.id.empty())
            EXPECT_THROW(m->GetDeviceId(adtMicrophone, r.name), AudioDeviceError);
        else
            EXPECT_EQ(m->GetDeviceId(adtMicrophone, r.name), r.id);
    }
    fake.SetDevices(adtMicrophone, {}, L"");
    EXPECT_THROW(m->GetDeviceId(adtMicrophone, L"Mic"), AudioDeviceError);
}

TEST_F(ManagerTest, SessionVolumeCarriesTheEngineMark)
{
    auto m = CreateAudioDeviceManager(false);
    // The stored level is 0.2, but the mute decides what is read.
    fake.SetSession(L"s1", 0.2f, true);
    EXPECT_EQ(m->GetVolumeById(adtSpeakers, L"s1"), 0.0f);   // muted reads 0

    EXPECT_TRUE(m->SetVolumeById(adtSpeakers, L"s1", 0.5f));   // a level unmutes
    EXPECT_EQ(fake.Session(L"s1").m_level, 0.5f);
    EXPECT_FALSE(fake.Session(L"s1").m_muted);
    EXPECT_EQ(m->GetVolumeById(adtSpeakers, L"s1"), 0.5f);

    EXPECT_TRUE(m->SetVolumeById(adtSpeakers, L"s1", 0.0f));   // 0 mutes
    EXPECT_TRUE(fake.Session(L"s1").m_muted);
    fake.ForeignVolume(L"s1", 0.9f, true);
    EXPECT_EQ(m->GetVolumeById(adtSpeakers, L"s1"), 0.0f);

    // Two successful sets have been made by now and four origins recorded. Each must carry the
    // engine's mark, because observers use it to tell our changes from foreign ones.
    for (const auto& o : fake.Origins())
        EXPECT_EQ(o, c_volumeEventContext);
    EXPECT_EQ(fake.Origins().size(), 4u);

    // The manager throws for an unknown id, unlike AudioDeviceVolume, which answers an unknown
    // name with -1 or false.
    EXPECT_THROW(m->GetVolumeById(adtSpeakers, L"nope"), AudioDeviceError);
    EXPECT_THROW(m->SetVolumeById(adtSpeakers, L"nope", 0.5f), AudioDeviceError);
}

TEST_F(ManagerTest, BoostOfAMicrophone)
{
    auto m = CreateAudioDeviceManager(false);
    // Here -1 means that the device exists but has no boost control; an unknown id throws instead.
    EXPECT_EQ(m->GetSystemBoostById(adtMicrophone, L"m1"), -1.0f);   // no boost control
    fake.SetBoost(L"m1", 0.25f);
    EXPECT_EQ(m->GetSystemBoostById(adtMicrophone, L"m1"), 0.25f);
    EXPECT_THROW(m->GetSystemBoostById(adtMicrophone, L"m9"), AudioDeviceError);
    // Asking for a speaker's boost is a caller's mistake and hits an assertion. The expected text
    // is the asserted expression, so rewording that expression breaks this check.
    EXPECT_ESS_ASSERT(m->GetSystemBoostById(adtSpeakers, L"s1"), "type == PlatformMedia::adtMicrophone");
}

TEST_F(ManagerTest, EventsReachSubscribersOnlyOfAReportingManager)
{
    auto quiet = CreateAudioDeviceManager(false);
    // A manager created with false registers no listener, and subscribing to it is an assertion
    // failure.
    EXPECT_EQ(fake.ListenerCount(), 0);
    EXPECT_ESS_ASSERT(quiet->Subscribe([](const AudioDeviceEvent&) {}),
                      "DeviceChangedSupported() && \"Instance does not support device change\"");

    auto m = CreateAudioDeviceManager(true);
    // Needs no lock: the callbacks are expected to have run inside Fire, and the firing thread is
    // joined before this is read.
    std::vector<std::wstring> got;
    auto h = m->Subscribe([&](const AudioDeviceEvent& e) { got.push_back(e.ToString()); });
    std::thread t([&] {
        fake.Fire({AudioDeviceEvent::Activated, L"s9"});
        fake.Fire({AudioDeviceEvent::DefaultChanged, L""});
    });
    t.join();
    EXPECT_THAT(got, ElementsAre(L"Event: Activated; DeviceID: s9", L"Event: DefaultChanged; DeviceID: "));
    // Dropping the handle ends the subscription while the manager goes on listening; the listener
    // itself goes only with the manager.
    h.reset();
    fake.Fire({AudioDeviceEvent::Disconnected, L"s9"});
    EXPECT_EQ(got.size(), 2u);
    m.reset();
    EXPECT_EQ(fake.ListenerCount(), 0);
}

TEST_F(ManagerTest, DestroyedOnAnotherThreadIsFatal)
{
    // The manager is created inside the checked statement, so its owner is the thread that runs
    // the statement and the inner thread is a foreign one.
    EXPECT_ESS_ASSERT(
        {
            auto m = CreateAudioDeviceManager(true);
            std::thread([&] { m.reset(); }).join();
        },
        "( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && \"Invalid thread context\"");
}

TEST_F(ManagerTest, UnreachableSystemGivesNoManager)
{
    fake.m_connectable = false;
    EXPECT_THROW(CreateAudioDeviceManager(false), AudioDeviceError);
}

// ---- volume observers

namespace
{
    class ObserverTest : public ManagerTest
    {
    protected:
        // The context is made from the thread, so thread must stay declared before context.
        ObserverTest() : thread("VolObs", Platform::NormalPriority, true), context(thread.CreateContext()) {}

        std::vector<float> Reports()
        {
            std::vector<float> res;
            // Runs behind the reports already queued on the thread, so it waits for them and
            // copies the vector without a lock.
            iCore::MsgThreadFnBlocked(thread, [&] { res = reports; });
            return res;
        }

        iCore::MsgThread thread;
        Utils::ThreadContext context;
        std::vector<float> reports;   // on the thread
    };
}

TEST_F(ObserverTest, ReportsForeignChangesOnlyInItsContext)
{
    auto m = CreateAudioDeviceManager(false);
    // Atomic because the callback writes it on the observer's thread and the test reads it on its
    // own.
    std::atomic<bool> onThread{true};
    auto h = m->CreateVolumeObserver(context, adtSpeakers, L"s1", [&](const AudioDeviceVolumeInfo& i) {
        if (!context.IsCurrent()) onThread = false;
        EXPECT_EQ(i.m_id, L"s1");
        EXPECT_EQ(i.m_type, adtSpeakers);
        reports.push_back(i.m_volume);
    });
    ASSERT_TRUE(h);
    m->SetVolumeById(adtSpeakers, L"s1", 0.3f);     // ours: not reported
    fake.ForeignVolume(L"s1", 0.7f, false);
    // The level stays 0.7 and only the mute changes, which is still a change to report. The
    // expected list is therefore 0.7 and 0, without the 0.3 set by ourselves.
    fake.ForeignVolume(L"s1", 0.7f, true);         // muted reads 0
    EXPECT_THAT(Reports(), ElementsAre(0.7f, 0.0f));
    EXPECT_TRUE(onThread);

    EXPECT_THROW(m->CreateVolumeObserver(context, adtSpeakers, L"nope", [](const AudioDeviceVolumeInfo&) {}),
                 AudioDeviceError);
}

TEST_F(ObserverTest, ReleasedObserverNeverCallsEvenWithAReportQueued)
{
    auto m = CreateAudioDeviceManager(false);
    int calls = 0;
    auto h = m->CreateVolumeObserver(context, adtSpeakers, L"s1", [&](const AudioDeviceVolumeInfo&) { ++calls; });
    // Hold the context's thread so the report stays queued behind it.
    auto gate = Utils::ThreadSyncEvent::Create(false);
    // The wait is bounded, so a test that fails before opening the gate does not block the thread
    // for good. The gate is captured by value, which keeps it alive for the waiting function.
    iCore::MsgThreadFn(thread, [gate] { gate->Wait(10000); });
    fake.ForeignVolume(L"s1", 0.4f, false);
    // Released before the gate opens: the report is already queued but has not run, and it must
    // find the observer gone.
    h.reset();
    gate->Ready();
    // Runs after the queued report would have, so a count of 0 means it was dropped and not merely
    // late.
    iCore::MsgThreadFnBlocked(thread, [] {});
    EXPECT_EQ(calls, 0);
    // The observer outliving its manager stays safe to release.
    h = m->CreateVolumeObserver(context, adtSpeakers, L"s1", [&](const AudioDeviceVolumeInfo&) { ++calls; });
    m.reset();
    h.reset();
}

// ---- ducking

namespace
{
    class DuckingTest : public ManagerTest
    {
    protected:
        DuckingTest() : root(CvLogV2::GetLogRoot().RootLog(), "DuckTest") {}
        CvLogV2::Log root;
    };
}

TEST_F(DuckingTest, SilentStreamOnTheNamedDeviceWithTheOptOutAround)
{
    auto m = CreateAudioDeviceManager(false);
    auto mute = m->CreateMuteOtherSounds(root, L"Speakers (USB)");   // not the default device
    ASSERT_TRUE(mute);
    // The opt-out comes before the stream starts and is lifted only after it stops, so the stream
    // never runs without it. The default device is s2, so s1 in these records shows that the name
    // was followed.
    EXPECT_THAT(fake.DuckingCalls(), ElementsAre("optout s1 1", "stream s1 start"));
    mute.reset();
    EXPECT_THAT(fake.DuckingCalls(), ElementsAre("optout s1 1", "stream s1 start", "stream s1 stop", "optout s1 0"));
}

TEST_F(DuckingTest, TwoHoldersDoNotUndoEachOther)
{
    auto m = CreateAudioDeviceManager(false);
    auto a = m->CreateMuteOtherSounds(root, L"Headset Earphone");
    auto b = m->CreateMuteOtherSounds(root, L"Headset Earphone");
    ASSERT_TRUE(a && b);
    a.reset();
    // Each holder has a stream of its own, but the opt-out is recorded once for both. Releasing
    // the first stops one stream and leaves the opt-out alone; only the last release takes it
    // back.
    EXPECT_THAT(fake.DuckingCalls(), ElementsAre("optout s2 1", "stream s2 start", "stream s2 start", "stream s2 stop"));
    b.reset();
    EXPECT_EQ(fake.DuckingCalls().back(), "optout s2 0");
}

TEST_F(DuckingTest, FailedCreationLeavesNoOptOutAndLogsOnce)
{
    std::shared_ptr<CvLogTest::MemDevice> mem;
    CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });
    auto m = CreateAudioDeviceManager(false);
    fake.FailSilentStream(true);
    EXPECT_FALSE(m->CreateMuteOtherSounds(root, L"Headset Earphone"));
    // The opt-out was already set when the stream failed, so it has to be undone.
    EXPECT_THAT(fake.DuckingCalls(), ElementsAre("optout s2 1", "optout s2 0"));
    EXPECT_FALSE(m->CreateMuteOtherSounds(root, L"No such device"));
    // An unknown name fails before anything is touched: the count is still the 2 calls of the
    // first attempt.
    EXPECT_EQ(fake.DuckingCalls().size(), 2u);
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"CreateMuteOtherSounds( 'Headset Earphone' failed, error: ").size(), 1u);
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"CreateMuteOtherSounds( 'No such device' failed, error: ").size(), 1u);
}

TEST_F(DuckingTest, ReleasedOnAnotherThreadIsFatal)
{
    // This manager reports no events, and only the mute object is released on the other thread, so
    // the check belongs to the mute object itself.
    EXPECT_ESS_ASSERT(
        {
            auto m = CreateAudioDeviceManager(false);
            auto mute = m->CreateMuteOtherSounds(root, L"Headset Earphone");
            std::thread([&] { mute.reset(); }).join();
        },
        "( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && \"Invalid thread context\"");
}
