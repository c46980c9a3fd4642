/*
 * Checks how the driver presents wrapped sound devices to pjmedia: their names, channel counts and
 * default stream parameters, plus the assertions that guard its creation and stages. A driver test
 * builds a Harness, which starts pjmedia, installs a scripted fake factory, and then creates the
 * driver with pjmedia's global device ids. Results are read back through pjmedia's own calls, as
 * an engine would see them. The fake and the driver are process-wide state, so the driver is
 * destroyed first and the fake uninstalled after it. The name rule is tested on its own, with no
 * driver.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "DriverTestEnv.h"
#include "PjsAudioDev/DriverDevice.h"
#include "Support/EssDeath.h"

using namespace DrvTest;

namespace
{
    FakeSnd::Script TwoDevices()
    {
        FakeSnd::Script s;
        // Order matters: the cases refer to the speaker as local index 0 and to the microphone as
        // 1. The numbers after each name are inputs, outputs and the default rate.
        s.devices = {{"Speakers (USB Audio)", 0, 1, 44100}, {"Microphone (USB Audio)", 1, 0, 44100}};
        return s;
    }

    struct Listed
    {
        std::string name;
        unsigned inputs;
        unsigned outputs;
    };

    // pjmedia lists the fake's devices beside the driver's, so the driver name picks out ours. An
    // index whose info can't be read is skipped.
    std::vector<Listed> OwnDevices()
    {
        std::vector<Listed> res;
        for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i)
        {
            pjmedia_aud_dev_info info;
            if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
            if (std::string(info.driver) != "Tarsel") continue;
            // Holds because the callers use the harness's default profile rate of 16000, although
            // the wrapped devices report 44100 or 48000. A test with another rate shouldn't reuse
            // this helper unchanged.
            EXPECT_EQ(info.default_samples_per_sec, 16000u) << info.name;
            res.push_back({info.name, info.input_count, info.output_count});
        }
        return res;
    }

    struct ListCase
    {
        // Becomes part of the gtest test name, so it must be unique in the suite and made of
        // letters, digits or underscores.
        const char* title;
        int in;     // local index in the fake, or a special id
        int out;
        std::vector<Listed> expected;
    };

    class DeviceList : public ::testing::TestWithParam<ListCase>
    {
    protected:
        // Runs after the test body has returned, when its local driver and harness are already
        // destroyed, so the fake outlives the driver that wraps it.
        void TearDown() override { FakeSnd::Fake::Instance().Uninstall(); }
    };

    // Negative values are pjmedia's special ids (default or invalid device) and pass through
    // unchanged. Others are the fake's local indexes, and the fake must be installed before they
    // can be translated.
    int Global(int id) { return id < 0 ? id : int(FakeSnd::Fake::Instance().GlobalIndex(unsigned(id))); }
}

TEST_P(DeviceList, ShowsTheWrappedDevicesUnderOwnNames)
{
    Harness h;
    FakeSnd::Fake::Instance().Install(TwoDevices());
    const ListCase& c = GetParam();
    auto drv = h.Create(Global(c.in), Global(c.out));
    const auto listed = OwnDevices();
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(listed.size(), c.expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
    {
        EXPECT_EQ(listed[i].name, c.expected[i].name);
        EXPECT_EQ(listed[i].inputs, c.expected[i].inputs);
        EXPECT_EQ(listed[i].outputs, c.expected[i].outputs);
    }
    // Info names our own devices, never the wrapped ones.
    const PjsAudioDev::DriverInformation info = drv->Info();
    pjmedia_aud_dev_info cap;
    ASSERT_EQ(pjmedia_aud_dev_get_info(int(info.m_captureDevId), &cap), PJ_SUCCESS);
    EXPECT_STREQ(cap.driver, "Tarsel");
    EXPECT_GT(cap.input_count, 0u);
}

// Each case gives the capture id first, then the playback id, yet the speaker is expected first in
// the list. A missing microphone is replaced by a dummy capture device, while a missing speaker
// simply leaves one entry.
INSTANTIATE_TEST_SUITE_P(
    InputAndOutputIds, DeviceList,
    ::testing::Values(
        ListCase{"SpeakerAndMicrophone", 1, 0,
                 {{"Speakers (USB Audio)@Fake", 0, 1}, {"Microphone (USB Audio)@Fake", 1, 0}}},
        ListCase{"NoMicrophoneGivesTheDummyCapture", PJMEDIA_AUD_INVALID_DEV, 0,
                 {{"Speakers (USB Audio)@Fake", 0, 1}, {"DummyDev@DummyDrv", 1, 0}}},
        ListCase{"NoSpeakerGivesCaptureOnly", 1, PJMEDIA_AUD_INVALID_DEV, {{"Microphone (USB Audio)@Fake", 1, 0}}},
        ListCase{"PjmediaDefaults", PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV,
                 {{"Speakers (USB Audio)@Fake", 0, 1}, {"Microphone (USB Audio)@Fake", 1, 0}}}),
    [](const auto& info) { return std::string(info.param.title); });

// A plain TEST doesn't use the DeviceList fixture, so it has to uninstall the fake itself.
TEST(DeviceList, EqualIdsGiveOneDeviceBothWays)
{
    Harness h;
    FakeSnd::Script s;
    s.devices = {{"Headset", 1, 1, 48000}};
    FakeSnd::Fake::Instance().Install(s);
    {
        auto drv = h.Create(Global(0), Global(0));
        const auto listed = OwnDevices();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].name, "Headset@Fake");
        // One two-way device serves both directions, so both ids must be the same pjmedia index.
        EXPECT_EQ(drv->Info().m_captureDevId, drv->Info().m_playbackDevId);
    }
    ThreadsafeDeath style;
    // The driver above is gone by now, so the one-driver assertion has nothing to object to and
    // the check on the ids is the one reached.
    EXPECT_ESS_ASSERT(h.Create(PJMEDIA_AUD_INVALID_DEV, PJMEDIA_AUD_INVALID_DEV),
                      "init.m_devInputId != PJMEDIA_AUD_INVALID_DEV");
    FakeSnd::Fake::Instance().Uninstall();
}

TEST(DeviceList, MissingDefaultSpeakerIsOnlyAWarning)
{
    Harness h;
    FakeSnd::Script s;
    s.devices = {{"Mic", 1, 0, 48000}};
    FakeSnd::Fake::Instance().Install(s);
    {
        auto drv = h.Create(Global(0), PJMEDIA_AUD_INVALID_DEV);
        // The -2 is pjmedia's default playback id, not the invalid id (-3) passed to Create: the
        // default speaker is looked up even for a capture-only driver. The script has no output
        // device, so the lookup fails, leaves one log line, and creation still succeeds.
        EXPECT_EQ(h.Lines(L"Can`t found device with idx=-2").size(), 1u);
    }
    FakeSnd::Fake::Instance().Uninstall();
}

// The name rule at its limits: "<name>@<driver>" while it fits 63 bytes, else the name with
// its last character raised, always cut at a character boundary.
struct NameCase
{
    const char* title;
    std::string dev;
    std::string drv;
    std::string expected;
};

class DeviceName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(DeviceName, FitsTheFieldWithItsTerminator)
{
    const NameCase& c = GetParam();
    const std::string name = PjsAudioDev::MakeDeviceName(c.dev, c.drv);
    EXPECT_EQ(name, c.expected);
    EXPECT_LT(name.size(), 64u);
    // Our name must differ from the wrapped one even when the suffix doesn't fit, which is why the
    // last character is changed.
    EXPECT_NE(name, c.dev);
}

// With "@WMME" taking 5 bytes, a 58-byte name gives exactly 63 and keeps its suffix; a 59-byte
// name would give 64, so its final ")" becomes "*", the next ASCII code. In the UTF-8 case the cut
// leaves 31 characters, and the last of them is replaced whole by "*", leaving 30 characters and
// 61 bytes.
INSTANTIATE_TEST_SUITE_P(
    Limits, DeviceName,
    ::testing::Values(
        NameCase{"ShortGetsDriverSuffix", "Speakers (USB Audio)", "WMME", "Speakers (USB Audio)@WMME"},
        NameCase{"SumOf63StillSuffixed", std::string(57, 'a') + ")", "WMME", std::string(57, 'a') + ")@WMME"},
        NameCase{"SumOf64RaisesLastByte", std::string(58, 'a') + ")", "WMME", std::string(58, 'a') + "*"},
        NameCase{"LongAsciiIsCutTo63", std::string(80, 'b'), "PulseAudio", std::string(62, 'b') + "c"},
        // 2-byte characters: 31 of them fill 62 bytes; the 32nd would split at byte 63.
        NameCase{"LongUtf8CutAtCharacter", [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xC3\xA4"; return s; }(),
                 "PulseAudio", [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xC3\xA4"; return s + "*"; }()}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(DeviceList, LongUtf8WrappedNameIsAccepted)
{
    Harness h;
    FakeSnd::Script s;
    std::string longName;
    for (int i = 0; i < 31; ++i) longName += "\xD0\x96";   // 62 bytes
    s.devices = {{longName, 1, 1, 48000}};
    FakeSnd::Fake::Instance().Install(s);
    {
        auto drv = h.Create(Global(0), Global(0));
        const auto listed = OwnDevices();
        ASSERT_EQ(listed.size(), 1u);
        // The 62 bytes would fit alone, but "@Fake" makes 67. The 31st character therefore gives
        // way to "*", leaving 60 + 1 bytes.
        EXPECT_EQ(listed[0].name, longName.substr(0, 60) + "*");
    }
    FakeSnd::Fake::Instance().Uninstall();
}

// Default parameters at each profile rate: 10 ms frames, the only ones the voice chain takes,
// whatever the wrapped default (320 samples per frame here).
struct RateCase
{
    unsigned rate;
    unsigned samplesPerFrame;
};

class DefaultParam : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(DefaultParam, ForcesTheProfileRate)
{
    ProfileOptions o;
    // Set before the harness is built, because its constructor copies the rate into the profile.
    o.rate = GetParam().rate;
    Harness h(o);
    FakeSnd::Fake::Instance().Install(TwoDevices());
    {
        // Without a microphone the driver supplies its dummy capture device, so one driver covers
        // both kinds of default parameters.
        auto drv = h.Create(PJMEDIA_AUD_INVALID_DEV, Global(0));
        pjmedia_aud_param p;
        ASSERT_EQ(pjmedia_aud_dev_default_param(int(drv->Info().m_playbackDevId), &p), PJ_SUCCESS);
        EXPECT_EQ(p.clock_rate, GetParam().rate);
        EXPECT_EQ(p.samples_per_frame, GetParam().samplesPerFrame);
        EXPECT_EQ(p.bits_per_sample, 16u);
        EXPECT_EQ(p.play_id, int(drv->Info().m_playbackDevId));
        EXPECT_EQ(p.rec_id, PJMEDIA_AUD_INVALID_DEV);

        // The dummy capture device: capture, mono, 16 bits, 10 ms frames.
        ASSERT_EQ(pjmedia_aud_dev_default_param(int(drv->Info().m_captureDevId), &p), PJ_SUCCESS);
        EXPECT_EQ(p.dir, PJMEDIA_DIR_CAPTURE);
        EXPECT_EQ(p.channel_count, 1u);
        EXPECT_EQ(p.clock_rate, GetParam().rate);
        EXPECT_EQ(p.rec_id, int(drv->Info().m_captureDevId));
        EXPECT_EQ(p.play_id, PJMEDIA_AUD_INVALID_DEV);
    }
    FakeSnd::Fake::Instance().Uninstall();
}

// Samples per frame are rate / 100, for example 48000 / 100 = 480. Only the 32000 case matches the
// wrapped default of 320.
INSTANTIATE_TEST_SUITE_P(ProfileRates, DefaultParam,
                         ::testing::Values(RateCase{16000, 160}, RateCase{32000, 320}, RateCase{48000, 480}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(DefaultParam, UnsupportedProfileRateIsFatal)
{
    Harness h;
    FakeSnd::Fake::Instance().Install(TwoDevices());
    h.m_profile->Lock()->m_preferredSampleRate = 44100;
    ThreadsafeDeath style;
    // Creating the driver is enough to reach the check, since construction already asks for
    // default parameters. Create runs in the death test's child process, so no driver is left here
    // when the fake is uninstalled.
    EXPECT_ESS_ASSERT(h.Create(Global(1), Global(0)), "IsValidClockRate(param.clock_rate)");
    FakeSnd::Fake::Instance().Uninstall();
}

TEST(DefaultParam, WrappedFactoryErrorIsReturned)
{
    Harness h;
    FakeSnd::Script s = TwoDevices();
    FakeSnd::Fake::Instance().Install(s);
    auto drv = h.Create(Global(1), Global(0));
    // Only now: the driver's own construction asks for defaults too.
    const_cast<FakeSnd::Script&>(FakeSnd::Fake::Instance().GetScript()).defaultParamStatus = PJMEDIA_EAUD_SYSERR;
    pjmedia_aud_param p;
    EXPECT_EQ(pjmedia_aud_dev_default_param(int(drv->Info().m_playbackDevId), &p), PJMEDIA_EAUD_SYSERR);
    // Released by hand, because the variable would otherwise live past the Uninstall below.
    drv.reset();
    FakeSnd::Fake::Instance().Uninstall();
}

TEST(DriverLifecycle, OneDriverAtATimeAndStagesInOrder)
{
    Harness h;
    FakeSnd::Fake::Instance().Install(TwoDevices());
    {
        auto drv = h.Create(Global(1), Global(0));
        ThreadsafeDeath style;
        EXPECT_ESS_ASSERT(h.Create(Global(1), Global(0)), "g_pDriver == 0");
        pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
        pjmedia_aud_dev_factory* own = nullptr;
        for (unsigned i = 0; i < sys->drv_cnt; ++i)
        {
            // A slot in pjmedia's driver table may hold no factory.
            if (sys->drv[i].f == nullptr) continue;
            pjmedia_aud_dev_info first;
            // Asks the factory directly, so 0 is its own first device, not a global index.
            if (sys->drv[i].f->op->get_dev_info(sys->drv[i].f, 0, &first) == PJ_SUCCESS &&
                std::string(first.driver) == "Tarsel")
                own = sys->drv[i].f;
        }
        ASSERT_NE(own, nullptr);
        // The driver's devices are already listed, so its init stage is behind it, and a second
        // init breaks the stage order.
        EXPECT_ESS_ASSERT(own->op->init(own), "m_lcStage == nextStage");
    }
    // After the first is gone a new one may come.
    auto again = h.Create(Global(1), Global(0));
    // Two entries, not four, show that the first driver's devices left pjmedia's list with it.
    EXPECT_EQ(OwnDevices().size(), 2u);
    again.reset();
    FakeSnd::Fake::Instance().Uninstall();
}
