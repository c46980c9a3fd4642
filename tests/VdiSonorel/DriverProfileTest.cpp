// The driver control profile the engine builds from its configuration, and the matching of
// device names against pjmedia's device list.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pjmedia-audiodev/audiodev.h>

#include "PjShared/LogLines.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "Support/EssDeath.h"
#include "VdiSonorel/ProxyDriver.h"

using PjsAudioDev::PjDrvCtrlProfileImpl;
using VdiSonorel::CreateDrvControl;
using VdiSonorel::DrvControlOptions;

namespace
{
    // The function-local static is built on the first call and lives until the program ends, so
    // the tests that call this share one log object.
    CvLogV2::Log& TestLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "drvProfile", CvLogV2::CtorMode::Generator);
        return log;
    }
}

// The canceller follows from type and rate together: "SBACP" leaves m_useWebRtc false at 16000,
// but at 32000 and 48000 it turns true although the option names the other type.
TEST(DrvControl, CancellerChoice)
{
    const struct
    {
        const char* aec;
        unsigned rate;
        bool webRtc;
    } rows[] = {
        {"WebRTC", 16000, true}, {"SBACP", 16000, false}, {"SBACP", 32000, true},
        {"SBACP", 48000, true},  {"WebRTC", 48000, true},
    };
    for (const auto& r : rows)
    {
        DrvControlOptions o;
        o.m_aecType = r.aec;
        o.m_preferredSampleRate = r.rate;
        const PjDrvCtrlProfileImpl p = CreateDrvControl(TestLog(), o);
        EXPECT_EQ(p.m_useWebRtc, r.webRtc) << r.aec << " " << r.rate;
        EXPECT_EQ(p.m_preferredSampleRate, r.rate);
        EXPECT_EQ(p.m_workThreadWaitMs, 30000);
        // NoCalls() asserts while no function is set, so this call also shows that
        // CreateDrvControl has already installed one, and that it answers false.
        EXPECT_FALSE(p.NoCalls());
        EXPECT_FALSE(p.m_reserved);
    }
}

TEST(DrvControl, DelayAndAgcLimits)
{
    // A delay of 0 or below switches m_aecEnabled off and leaves the maximum at 320, while 200
    // switches it on and becomes the maximum itself. A level of 0 switches the gain control off
    // with the minimum at 5; 100 is the highest level taken as given.
    const struct
    {
        int delay;
        bool aecEnabled;
        int maxDelay;
        int agc;
        bool agcEnabled;
        int agcMin;
    } rows[] = {
        {0, false, 320, 0, false, 5},
        {-10, false, 320, 100, true, 100},
        {200, true, 200, 5, true, 5},
    };
    for (const auto& r : rows)
    {
        DrvControlOptions o;
        o.m_aecAudioDelayMaxMs = r.delay;
        o.m_agcMinLevelPerc = r.agc;
        const PjDrvCtrlProfileImpl p = CreateDrvControl(TestLog(), o);
        EXPECT_EQ(p.m_aecEnabled, r.aecEnabled) << r.delay;
        EXPECT_EQ(p.m_aecMaxDelayMs, r.maxDelay) << r.delay;
        EXPECT_EQ(p.m_agcEnabled, r.agcEnabled) << r.agc;
        EXPECT_EQ(p.m_agcMinLevel, r.agcMin) << r.agc;
    }
}

// Each bad option is replaced on its own and logged once, before the profile is constructed: the
// constructor itself asserts on a level of 101 or a rate of 44100.
TEST(DrvControl, ValuesTheProfileCannotTakeFallBackToDefaults)
{
    PjSharedTest::LogLines lines;
    DrvControlOptions o;
    o.m_aecType = "webrtc";  // names are case-sensitive
    o.m_preferredSampleRate = 44100;
    o.m_agcMinLevelPerc = 101;
    const PjDrvCtrlProfileImpl p = CreateDrvControl(TestLog(), o);
    EXPECT_TRUE(p.m_useWebRtc);
    EXPECT_EQ(p.m_preferredSampleRate, 48000u);
    EXPECT_EQ(p.m_agcMinLevel, 5);
    EXPECT_EQ(lines.Count("Error|AecType 'webrtc' is no option value; using 'WebRTC'"), 1u);
    EXPECT_EQ(lines.Count("Error|PreferredSampleRate 44100"), 1u);
    EXPECT_EQ(lines.Count("Error|AgcMinLevelPerc 101 is above 100; using 5"), 1u);
}

TEST(DrvControl, ProfileSettersAndPreconditions)
{
    PjDrvCtrlProfileImpl p(320, 5, true, true, true, 16000, [] {}, false);
    EXPECT_FALSE(p.m_recordStartTime.is_not_a_date_time());
    EXPECT_TRUE(p.m_micLevelNotification);
    EXPECT_FALSE(p.m_micTracking || p.m_instaMute || p.m_captureOpened);
    // Differs from p only in the third argument: true gives m_recordStartTime a time, false leaves
    // it not_a_date_time.
    PjDrvCtrlProfileImpl noWave(320, 5, false, true, true, 16000, [] {}, false);
    EXPECT_TRUE(noWave.m_recordStartTime.is_not_a_date_time());

    // This must run before SetNoCalls, since a profile built directly has no function yet. The
    // function can be set only once: a second call asserts even with a usable one.
    EXPECT_ESS_ASSERT(p.NoCalls(), "m_noCalls");
    p.SetNoCalls([] { return true; });
    EXPECT_TRUE(p.NoCalls());
    EXPECT_ESS_ASSERT(p.SetNoCalls([] { return false; }), "fn && !m_noCalls");
    EXPECT_ESS_ASSERT(PjDrvCtrlProfileImpl(320, 101, false, true, true, 16000, [] {}, false), "agcMinLevelPerc <= 100");
    EXPECT_ESS_ASSERT(PjDrvCtrlProfileImpl(320, 5, false, true, true, 44100, [] {}, false),
                      "IsValidClockRate(m_preferredSampleRate)");
}

TEST(DrvControl, DeviceNamesMatchDriverSlashNameOrName)
{
    const auto dev = [](const char* driver, const char* name, unsigned in, unsigned out) {
        // Zeroed first, and each copy stops one byte short of the array, so even a cut-off name
        // stays terminated.
        pjmedia_aud_dev_info d{};
        std::strncpy(d.driver, driver, sizeof(d.driver) - 1);
        std::strncpy(d.name, name, sizeof(d.name) - 1);
        d.input_count = in;
        d.output_count = out;
        return d;
    };
    // The order matters, as the expected results are positions in this list. "Speakers" appears
    // under two drivers: the bare name yields the first, 1, and "ALSA/Speakers" picks 2.
    const std::vector<pjmedia_aud_dev_info> devices{
        dev("WMME", "Microphone", 1, 0), dev("WMME", "Speakers", 0, 2), dev("ALSA", "Speakers", 0, 2),
        dev("Tarsel", "Headset", 1, 1)};
    // A device counts only if it has channels in the wanted direction: "Microphone" has one input
    // and no outputs, so it gives 0 for capture and -1 for playback. "Headset" has both and gives
    // 3 either way. Wrong case and an empty name give -1.
    const struct
    {
        const wchar_t* name;
        bool capture;
        int index;
    } rows[] = {
        {L"WMME/Speakers", false, 1}, {L"Speakers", false, 1},  {L"ALSA/Speakers", false, 2},
        {L"Microphone", false, -1},   {L"Microphone", true, 0}, {L"speakers", false, -1},
        {L"Headset", true, 3},        {L"Headset", false, 3},   {L"", false, -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(VdiSonorel::FindPjDevice(devices, r.name, r.capture), r.index)
            << std::string(r.name, r.name + std::wcslen(r.name)) << " " << r.capture;
}
