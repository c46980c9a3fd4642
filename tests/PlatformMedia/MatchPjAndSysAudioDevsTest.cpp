/*
 * Checks how the device names of pjmedia, which may be cut short or contain "?", are paired with
 * the full names the system reports. A scripted pjmedia factory supplies one side from g_devs; the
 * other comes from AudioDevice values built in the test or from a watcher on FakeAudioSystem.
 * MatchTest starts the pjmedia audio subsystem for each test, and Script must fill g_devs and
 * register the factory before a list is built. The remaining tests cover the name comparison and
 * the AudioDevList container on their own.
 */
#include <cstring>

#include <pjlib.h>
#include <pjmedia-audiodev/audiodev_imp.h>
#include <pjmedia.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTestUtils.h"
#include "FakeAudioSystem.h"
#include "iCore/iCoreTestSupport.h"
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"
#include "PjsAudioDev/PjAudioDevInfoList.h"
#include "Support/EssDeath.h"

using namespace PjsAudioDev;
using namespace PjsAudioDev::MatchPjAndSysAudioDevs;
using PlatformMedia::AudioDevice;
using PlatformMedia::AudioDevices;
using ::testing::ElementsAre;

namespace
{
    // ---- a scripted pjmedia device factory standing where the system's device layer stands

    struct ScriptedDev
    {
        const char* name;
        const char* driver;
        // Channel counts; 0 means the device can't be used in that direction.
        unsigned in, out;
    };

    // Global because the factory's callbacks are plain functions without a place for test data. It
    // keeps its contents after a test, so the names must be string literals or live as long.
    std::vector<ScriptedDev> g_devs;

    struct ScriptedFactory
    {
        pjmedia_aud_dev_factory base;
    };

    pj_status_t OpInit(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
    pj_status_t OpDestroy(pjmedia_aud_dev_factory* f)
    {
        // The cast back is valid because base is the first member of ScriptedFactory. pjmedia
        // calls this when the audio subsystem shuts down, which frees what CreateScripted
        // allocated.
        delete reinterpret_cast<ScriptedFactory*>(f);
        return PJ_SUCCESS;
    }
    unsigned OpCount(pjmedia_aud_dev_factory*) { return static_cast<unsigned>(g_devs.size()); }
    pj_status_t OpInfo(pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_dev_info* info)
    {
        // Clearing first also ends the strings: strncpy copies at most size - 1 characters and
        // adds no terminator to a longer name.
        std::memset(info, 0, sizeof(*info));
        std::strncpy(info->name, g_devs[i].name, sizeof(info->name) - 1);
        std::strncpy(info->driver, g_devs[i].driver, sizeof(info->driver) - 1);
        info->input_count = g_devs[i].in;
        info->output_count = g_devs[i].out;
        info->default_samples_per_sec = 16000;
        return PJ_SUCCESS;
    }
    // Devices can be listed but not opened: default parameters and streams are both refused.
    pj_status_t OpParam(pjmedia_aud_dev_factory*, unsigned, pjmedia_aud_param*) { return PJ_ENOTSUP; }
    pj_status_t OpStream(pjmedia_aud_dev_factory*, const pjmedia_aud_param*, pjmedia_aud_rec_cb, pjmedia_aud_play_cb,
                         void*, pjmedia_aud_stream**)
    {
        return PJ_ENOTSUP;
    }
    pj_status_t OpRefresh(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }

    // The entries are positional and must follow the order of the fields in pjmedia's operations
    // table.
    pjmedia_aud_dev_factory_op g_ops = {OpInit, OpDestroy, OpCount, OpInfo, OpParam, OpStream, OpRefresh};

    pjmedia_aud_dev_factory* CreateScripted(pj_pool_factory*)
    {
        auto* f = new ScriptedFactory;
        f->base.op = &g_ops;
        return &f->base;
    }

    class MatchTest : public ::testing::Test
    {
    protected:
        MatchTest() : log(CvLogV2::GetLogRoot().RootLog(), "MatchTest")
        {
            pj_init();
            pj_caching_pool_init(&cp, nullptr, 0);
            EXPECT_EQ(pjmedia_aud_subsys_init(&cp.factory), PJ_SUCCESS);
        }
        ~MatchTest() override
        {
            // Undoes the constructor's steps in reverse, because the subsystem uses the pool
            // factory and both need pjlib running.
            pjmedia_aud_subsys_shutdown();
            pj_caching_pool_destroy(&cp);
            pj_shutdown();
        }

        void Script(const std::vector<ScriptedDev>& devs)
        {
            // Filled before registering, since pjmedia asks a new factory for its device count at
            // that moment.
            g_devs = devs;
            ASSERT_EQ(pjmedia_aud_register_factory(&CreateScripted), PJ_SUCCESS);
        }

        static AudioDevice Sys(const std::wstring& name, bool isDefault = false, const std::wstring& ui = L"")
        {
            // The id is derived from the name, so two entries with the same name also share an id,
            // even if their UI names differ.
            return {PlatformMedia::adtMicrophone, L"id:" + name, name, ui.empty() ? name : ui, isDefault};
        }

        // Flattens a list to "uiName#pjName" strings in list order, so one comparison covers
        // content and order.
        static std::vector<std::wstring> Pairs(const AudioDevList& l)
        {
            std::vector<std::wstring> res;
            for (const auto& e : l.Entries())
                res.push_back(e.m_uiName + L"#" + e.m_pjName);
            return res;
        }

        pj_caching_pool cp;
        CvLogV2::Log log;
    };
}

TEST(IsSameName, PrefixAndQuestionMarkRules)
{
    // Only the shorter length is compared: a 31-character pjmedia name is checked against the
    // first 31 characters of the system name. At a "?" in the pjmedia name, the system may have
    // "?" or a non-ASCII character such as "ä", but not a plain "a". If either name is empty there
    // is no match, although an empty string would be a prefix of anything.
    struct Row
    {
        const char* what;
        std::wstring sys, pj;
        bool same;
    } rows[] = {
        {"a pjmedia name cut short matches the full system name", L"Microphone (Realtek High Definition Audio)", L"Microphone (Realtek High Defini", true},
        {"only the common beginning counts", L"Mic", L"Microphone", true},
        {"a different character differs", L"Microphone (USB)", L"Microphone (UAB)", false},
        {"? stands for a character outside the code page", L"Mikrofon (Gerät)", L"Mikrofon (Ger?t)", true},
        {"? stands for ? itself", L"Who? Mic", L"Who? Mic", true},
        {"? does not stand for an ASCII letter", L"Mikrofon (Gerat)", L"Mikrofon (Ger?t)", false},
        {"case counts", L"microphone", L"Microphone", false},
        {"an empty pjmedia name is no device", L"Microphone", L"", false},
        {"an empty system name is no device", L"", L"Microphone", false},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(IsSameName(r.sys, r.pj), r.same);
    }
}

TEST_F(MatchTest, BuildsListsFromScriptedDevices)
{
    Script({
        {"Headset Microph", "ALSA", 1, 0},
        {"Speakers (USB", "ALSA", 0, 2},
        {"Both Device", "ALSA", 1, 1},
        {"Engine mic", "Tarsel", 1, 1},
        {"Mic ?ber", "ALSA", 1, 0},
        {"Headset Microph", "ALSA", 1, 0},   // listed twice by pjmedia
        {"Unmatched", "ALSA", 1, 0},
    });
    std::shared_ptr<CvLogTest::MemDevice> mem;
    // Must be in place before the list is built, as the checks below read the messages logged
    // during matching.
    CvLogTest::ScopedDirections dirs([&](CvLogV2::LogDirections& d) { mem = CvLogTest::MemDirection(d); });

    const AudioDevices sys = {
        Sys(L"Headset Microphone (USB)", false, L"Headset A"),
        Sys(L"Mic über"),
        Sys(L"Both Device"),
        Sys(L"Headset Microphone (USB)", true, L"Headset B"),   // the later match wins
    };
    const AudioDevList in = BuildAudioDevListFrom(log, &sys, true);
    EXPECT_TRUE(in.IsInput());
    // The result follows pjmedia's order, not the system's: "Both Device" comes before "Mic über"
    // here but after it in sys. "Speakers (USB" has no inputs, "Unmatched" has no system partner,
    // and "Engine mic" is left out despite its input channel.
    EXPECT_THAT(Pairs(in), ElementsAre(L"Headset B#Headset Microph", L"Both Device#Both Device", L"Mic über#Mic ?ber"));
    EXPECT_EQ(in.GetDefault().m_uiName, L"Headset B");
    EXPECT_EQ(in.GetDefaultPjName(), L"Headset Microph");
    EXPECT_EQ(in.ResolveToPjName(L"Mic über"), L"Mic ?ber");
    EXPECT_EQ(in.ResolveToUiName(L"Both Device"), L"Both Device");
    EXPECT_EQ(in.ToString(), L"Input  dev map (sysName#uiName): \n*\tHeadset B#Headset Microph\n\tBoth Device#Both Device\n\tMic über#Mic ?ber\n");

    // The second "Headset Microph" is reported once in the log and not added, so pjmedia names
    // stay unique within a list.
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"Duplicate device Headset Microph in pjsip!").size(), 1u);
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"Compare sys: 'Mic über`, ( Mic über) & pj: 'Unmatched' res: skiped").size(), 1u);
    EXPECT_EQ(CvLogTest::Containing(mem->texts, L"Add sys: `Mic über` pj: 'Mic ?ber'").size(), 1u);
    // The device is passed over without a log line, unlike a duplicate or a failed comparison.
    EXPECT_TRUE(CvLogTest::Containing(mem->texts, L"Engine mic").empty());

    // Without a system view every device of the direction stands for itself, with no default.
    const AudioDevList out = BuildAudioDevListFrom(log, nullptr, false);
    EXPECT_THAT(Pairs(out), ElementsAre(L"Speakers (USB#Speakers (USB", L"Both Device#Both Device"));
    EXPECT_EQ(out.DefaultIndex(), -1);
    // With no default marked, GetDefault falls back to the first entry while DefaultIndex stays
    // -1.
    EXPECT_EQ(out.GetDefault().m_pjName, L"Speakers (USB");
    EXPECT_EQ(out.ToString(), L"Output dev map (sysName#uiName): \n\tSpeakers (USB#Speakers (USB\n\tBoth Device#Both Device\n");
}

TEST_F(MatchTest, FindsDevicesByPlainAndDriverQualifiedName)
{
    Script({{"Speakers", "ALSA", 0, 2}, {"Headset", "ALSA", 1, 1}, {"Engine mic", "Tarsel", 1, 0}});
    const PjAudioDevInfoList list(log);
    // Other pjmedia drivers may add devices in front, so rows count from the first scripted one.
    // With two foreign devices the list holds 5, base is 2 and "Headset" is found at 3.
    const int base = static_cast<int>(list.m_info.size()) - 3;   // the scripted driver comes last
    ASSERT_GE(base, 0);
    struct Row
    {
        std::wstring name;
        bool capture;
        int index;   // relative to the scripted devices, -1 none
    } rows[] = {
        {L"Headset", true, 1}, {L"ALSA/Headset", true, 1}, {L"Headset", false, 1},
        {L"Speakers", true, -1}, {L"Speakers", false, 0}, {L"ALSA/Speakers", false, 0},
        {L"Engine mic", true, 2}, {L"Tarsel/Engine mic", true, 2},
        {L"OTHER/Headset", true, -1}, {L"Head", true, -1},
    };
    // The lookup wants the whole name, alone or as "driver/name", so "Head" finds nothing, unlike
    // in the prefix match of IsSameName. "Engine mic" can be found here although the built lists
    // leave it out.
    for (const auto& r : rows)
    {
        SCOPED_TRACE(std::string(r.name.begin(), r.name.end()));
        EXPECT_EQ(list.FindDevice(r.name, r.capture), r.index < 0 ? -1 : base + r.index);
    }
    EXPECT_EQ(list.DeviceNameAt(base + 1), L"Headset");
    // The size itself is the first index out of range, so it must already trigger the assertion.
    EXPECT_ESS_ASSERT(list.DeviceNameAt(static_cast<unsigned>(list.m_info.size())), "index < m_info.size()");
}

TEST_F(MatchTest, BuildsFromTheWatchersDevices)
{
    Script({{"Headset", "ALSA", 1, 1}});
    // Installs itself as the sound system, so it must exist before the watcher is made. Being
    // declared before the thread, it also outlives it.
    PlatformMediaTest::FakeAudioSystem fake;
    fake.SetDevices(PlatformMedia::adtMicrophone, {{L"m1", L"Headset Microphone"}}, L"m1");
    fake.SetDevices(PlatformMedia::adtSpeakers, {{L"s1", L"Speakers"}}, L"s1");
    iCore::MsgThread thread("MatchTest", Platform::NormalPriority, true);
    iCoreTest::RunOn(thread, [&] {
        PlatformMedia::AudioDeviceWatcher w(log, thread, [] {});
        const AudioDevList in = BuildAudioDevList(log, &w, true);
        // pjmedia's "Headset" is the beginning of the system's "Headset Microphone", so the two
        // pair up and the system's default flag carries over.
        EXPECT_THAT(Pairs(in), ElementsAre(L"Headset Microphone#Headset"));
        EXPECT_EQ(in.DefaultIndex(), 0);
        EXPECT_TRUE(BuildAudioDevList(log, &w, false).IsEmpty());   // "Speakers" is not "Headset"
    });
}

TEST(AudioDevList, EmptyListsAndCallerErrors)
{
    AudioDevList l(true);
    EXPECT_TRUE(l.IsEmpty());
    // On an empty list GetDefault returns an entry with empty names, whereas GetDefaultPjName
    // treats the same case as a caller's error.
    EXPECT_EQ(l.GetDefault().m_pjName, L"");
    EXPECT_EQ(l.GetDefault().m_uiName, L"");
    EXPECT_ESS_ASSERT(l.GetDefaultPjName(), "!IsEmpty()");
    l.Add(L"pj1", L"ui1", false);
    l.Add(L"pj2", L"ui2", true);
    l.Add(L"pj3", L"ui3", true);   // a later default replaces an earlier one
    EXPECT_EQ(l.GetDefault().m_pjName, L"pj3");
    EXPECT_EQ(l.FindByUiName(L"ui2"), 1);
    // Find needs the complete pjmedia name; "pj" is only the beginning of all three and gives -1.
    EXPECT_EQ(l.Find(L"pj"), -1);
    // A pjmedia name may be added once only, even with another UI name, because it is the key for
    // resolving names.
    EXPECT_ESS_ASSERT(l.Add(L"pj1", L"other", false), "!Exist(pjName)");
    EXPECT_ESS_ASSERT(l.ResolveToPjName(L"nope"), "i >= 0");
    EXPECT_ESS_ASSERT(l.ResolveToUiName(L"nope"), "i >= 0");
}
