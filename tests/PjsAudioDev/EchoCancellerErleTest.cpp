// Echo return loss enhancement of both cancellers on synthetic echo, measured from outside:
// far end in, near end in, near end out, nothing else of the cancellers is looked at.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "PjsAudioDev/aec/sbacp/SBACPAec.h"
#include "PjsAudioDev/aec/webrtc/WebRtcAec.h"
#include "VoiceChainTestUtils.h"

using namespace VoiceChainTest;

namespace
{
    struct AecRun
    {
        Signal micIn;
        Signal micOut;
    };

    // Far and near end in 10 ms frames, the far end first as the sound device plays it.
    AecRun RunThrough(PjsAudioDev::IAec& aec, const Signal& far, const Signal& near)
    {
        const unsigned n = aec.SamplesPerFrame();
        AecRun r{near, Signal(near.size(), 0.0)};
        std::vector<short> spk(n), mic(n);
        for (std::size_t at = 0; at + n <= far.size(); at += n)
        {
            for (unsigned i = 0; i < n; ++i) spk[i] = ToShort(far[at + i]);
            for (unsigned i = 0; i < n; ++i) mic[i] = ToShort(near[at + i]);
            CvDsp::RawFrame<short> s(spk.data(), n), m(mic.data(), n);
            EXPECT_TRUE(aec.ProcessSpkFrame(s));
            EXPECT_TRUE(aec.ProcessMicFrame(m));
            for (unsigned i = 0; i < n; ++i) r.micOut[at + i] = m[i];
        }
        return r;
    }

    struct Case
    {
        const char* name;
        unsigned rate;
        std::function<std::unique_ptr<PjsAudioDev::IAec>(CvLogV2::Log&, unsigned)> make;
    };

    std::unique_ptr<PjsAudioDev::IAec> MakeWebRtc(CvLogV2::Log& log, unsigned rate)
    {
        return PjsAudioDev::CreateWebRTCAec(log, rate / 100, rate);
    }

    std::unique_ptr<PjsAudioDev::IAec> MakeSbacp(CvLogV2::Log& log, unsigned rate)
    {
        return PjsAudioDev::CreateSBACPAec(log, rate / 100, 0, rate);
    }

    class EchoCancellerErle : public ::testing::TestWithParam<Case>
    {
    protected:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "ErleTest", CvLogV2::CtorMode::Generator};
    };

    constexpr double c_seconds = 5.0;
    constexpr double c_convergedAfter = 3.0;
    constexpr double c_farPitch = 120.0;
    constexpr double c_nearPitch = 210.0;
}

// Echo only: after 3 s the canceller removes at least 20 dB of it.
TEST_P(EchoCancellerErle, RemovesEchoOfARoom)
{
    const Case& c = GetParam();
    const Signal far = SpeechLike(c.rate, c_seconds, 1, -20.0, c_farPitch);
    Signal near = RoomEcho(far, c.rate, 40.0, 100.0, 6.0, 2);
    const Signal noise = WhiteNoise(near.size(), -60.0, 3);   // -40 dB under the far end
    for (std::size_t i = 0; i < near.size(); ++i) near[i] += noise[i];

    auto aec = c.make(m_log, c.rate);
    const AecRun r = RunThrough(*aec, far, near);
    const std::size_t from = static_cast<std::size_t>(c.rate * c_convergedAfter);
    const double erle = Db(Power(r.micIn, from, far.size()) / Power(r.micOut, from, far.size()));
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 20.0) << c.name;
}

// Both talk after the canceller has learnt the room (the near talker as loud as the far end,
// its echo 6 dB weaker): the near-end speech keeps its level within 6 dB.
TEST_P(EchoCancellerErle, KeepsNearEndSpeechInDoubleTalk)
{
    const Case& c = GetParam();
    const Signal far = SpeechLike(c.rate, c_seconds, 11, -20.0, c_farPitch);
    const Signal echo = RoomEcho(far, c.rate, 40.0, 100.0, 6.0, 12);
    Signal talk = SpeechLike(c.rate, c_seconds, 13, -20.0, c_nearPitch);
    const std::size_t from = static_cast<std::size_t>(c.rate * c_convergedAfter);
    for (std::size_t i = 0; i < from; ++i) talk[i] = 0.0;
    const Signal noise = WhiteNoise(far.size(), -60.0, 14);
    Signal near(far.size());
    for (std::size_t i = 0; i < near.size(); ++i) near[i] = echo[i] + talk[i] + noise[i];

    auto aec = c.make(m_log, c.rate);
    const AecRun r = RunThrough(*aec, far, near);
    const double loss = Db(Power(talk, from, far.size()) / Power(r.micOut, from, far.size()));
    RecordProperty("near_end_loss_db", std::to_string(loss));
    EXPECT_LE(loss, 6.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoCancellerErle,
                         ::testing::Values(Case{"Aec3At16k", 16000, MakeWebRtc}, Case{"Aec3At32k", 32000, MakeWebRtc},
                                           Case{"Aec3At48k", 48000, MakeWebRtc}, Case{"SbacpAt16k", 16000, MakeSbacp}),
                         [](const auto& info) { return std::string(info.param.name); });
