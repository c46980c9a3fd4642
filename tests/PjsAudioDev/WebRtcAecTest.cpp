/*
 * Feeds the WebRTC echo canceller one second of synthetic speech in 10 ms frames at each supported
 * rate, and checks that it accepts them, leaves the speaker samples unchanged and counts no
 * resets. The death test covers a wrong rate and a wrong frame length.
 */
#include <vector>

#include <gtest/gtest.h>

#include "PjsAudioDev/aec/webrtc/WebRtcAec.h"
#include "Support/EssDeath.h"
#include "VoiceChainTestUtils.h"

namespace
{
    class WebRtcAecTest : public ::testing::TestWithParam<unsigned>
    {
    protected:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "WebRtcAecTest", CvLogV2::CtorMode::Generator};
    };
}

// The far end is only analysed; the canceller never restarts itself.
TEST_P(WebRtcAecTest, LeavesTheFarEndAloneAndNeverRestarts)
{
    const unsigned rate = GetParam(), n = rate / 100;
    auto aec = PjsAudioDev::CreateWebRTCAec(m_log, n, rate);
    EXPECT_EQ(aec->SamplesPerFrame(), n);
    EXPECT_EQ(aec->GetFreq(), rate);
    const VoiceChainTest::Signal far = VoiceChainTest::SpeechLike(rate, 1.0, 5, -20.0, 150.0);
    std::vector<short> spk(n), mic(n, 0);
    // Whole frames only: one second gives 100 of them at each rate, and a shorter remainder would
    // be dropped.
    for (std::size_t at = 0; at + n <= far.size(); at += n)
    {
        for (unsigned i = 0; i < n; ++i) spk[i] = VoiceChainTest::ToShort(far[at + i]);
        const auto before = spk;
        CvDsp::RawFrame<short> s(spk.data(), n), m(mic.data(), n);
        EXPECT_TRUE(aec->ProcessSpkFrame(s));
        EXPECT_EQ(spk, before);
        EXPECT_TRUE(aec->ProcessMicFrame(m));
    }
    EXPECT_EQ(aec->ResetCount(), 0);
}

// Frame lengths become 160, 320 and 480 samples.
INSTANTIATE_TEST_SUITE_P(Rates, WebRtcAecTest, ::testing::Values(16000u, 32000u, 48000u));

TEST(WebRtcAecDeathTest, OnlyTenMillisecondFramesAtTheThreeRates)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CvLogV2::Log log(CvLogV2::GetRootLog(), "WebRtcAecTest", CvLogV2::CtorMode::Generator);
    // 441 samples at 44100 are a proper 10 ms, so the rate alone is refused; 960 at 48000 last 20
    // ms, so there it is the length.
    EXPECT_ESS_ASSERT(PjsAudioDev::CreateWebRTCAec(log, 441, 44100),
                      "clockRate == 16000 || clockRate == 32000 || clockRate == 48000");
    EXPECT_ESS_ASSERT(PjsAudioDev::CreateWebRTCAec(log, 960, 48000), "m_samplesPerFrame == m_micBuffer->num_frames()");
}
