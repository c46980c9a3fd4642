/*
 * Drives the SBACPAec echo canceller with synthetic frames and checks when it restarts, what it
 * logs, how it formats its state and which inputs it refuses. The frame-order table is the core: a
 * row spells a sequence of speaker and microphone frames, which is replayed through a fresh
 * canceller and compared with the expected return values, reset count and log lines. Log text is
 * read back through a LogCapture, which has to be in place before the canceller starts to write.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "PjsAudioDev/aec/AecInfoImpl.h"
#include "PjsAudioDev/aec/sbacp/SBACPAec.h"
#include "VoiceChainTestUtils.h"

using PjsAudioDev::SBACPAec;

namespace
{
    // 'S' a speaker frame, 'M' a microphone frame; expected: '+' processed, '-' passed
    // untouched (the library restarted on it).
    struct OrderCase
    {
        // Becomes part of the gtest test name, so it has to be unique in the table and hold only
        // letters, digits and underscores.
        const char* name;
        const char* frames;
        const char* expected;
        int resets;
        std::size_t maxDeltaLines;
        // May be lower than resets: two restarts of one canceller log the reached maximum twice
        // but the resetting line once.
        std::size_t resettingLines;
    };

    // Counting starts at the first microphone frame. In "SMSSS" the three speaker frames after the
    // M bring the lead to 3, so the last one comes back untouched. In "SSMSS" the two frames
    // before the M don't count and the lead ends at 2.
    const OrderCase c_orderCases[] = {
        {"SpeakerSpeakerMicAllProcessedCountingStartsAfter", "SSMSS", "+++++", 0, 0, 0},
        {"AlternatingNeverRestarts", "SMSMSMSMSMSMSMSMSMSM", "++++++++++++++++++++", 0, 0, 0},
        {"ThreeSpeakerFramesAheadRestart", "SMSSS", "++++-", 1, 1, 1},
        {"SecondEpisodeOnlyCountsAgain", "SMSSS" "SMSSS", "++++-" "++++-", 2, 2, 1},
        {"SurplusMicrophoneFramesNeverRestart", "SMMMMMMMMMMMMMMMMMM", "+++++++++++++++++++", 0, 0, 0},
        {"MicrophoneFirstThenSpeakersRestartOnThird", "MSSSS", "++++-", 1, 1, 1},
    };

    class SbacpFrameOrder : public ::testing::TestWithParam<OrderCase>
    {
    protected:
        // Declared before m_log, so the capture is attached before the log node is built and
        // detached after it is gone.
        VoiceChainTest::LogCapture m_capture;
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "SbacpTest", CvLogV2::CtorMode::Generator};
    };
}

TEST_P(SbacpFrameOrder, RestartsOnlyWhenPlaybackRunsThreeAhead)
{
    const OrderCase& c = GetParam();
    SBACPAec aec(m_log, 160, 0, 16000);
    const std::string frames = c.frames;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        // A recognisable ramp: a frame the canceller passes untouched keeps it exactly.
        std::vector<short> samples(160);
        // Runs from -8000 to 100 * 159 - 8000 = 7900, so the cast to short loses nothing.
        for (int k = 0; k < 160; ++k) samples[k] = static_cast<short>(100 * k - 8000);
        const std::vector<short> before = samples;
        CvDsp::RawFrame<short> f(samples.data(), 160);
        const bool done = frames[i] == 'S' ? aec.ProcessSpkFrame(f) : aec.ProcessMicFrame(f);
        EXPECT_EQ(done, c.expected[i] == '+') << "frame " << i;
        if (!done)
        {
            EXPECT_EQ(samples, before) << "frame " << i;
        }
    }
    EXPECT_EQ(aec.ResetCount(), c.resets);
    // Read while aec is still alive, so nothing its destructor logs is counted.
    const std::string log = m_capture.Text();
    EXPECT_EQ(VoiceChainTest::LogCapture::Count(log, "Max frame's deltas reached."), c.maxDeltaLines);
    EXPECT_EQ(VoiceChainTest::LogCapture::Count(log, "Resetting AEC"), c.resettingLines);
}

INSTANTIATE_TEST_SUITE_P(Table, SbacpFrameOrder, ::testing::ValuesIn(c_orderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SbacpAec, FloatOutputSaturatesAndTruncatesTowardZero)
{
    // The cast drops the fraction: -1.9 gives -1, where rounding down would give -2. NaN needs its
    // own row because it fails every range comparison and converting it to an integer is
    // undefined.
    const struct { float in; short out; } cases[] = {
        {40000.7f, 32767}, {-40000.2f, -32768}, {32767.0f, 32767}, {32767.9f, 32767},
        {-32768.0f, -32768}, {-32768.5f, -32768}, {-1.9f, -1}, {1.9f, 1}, {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(SBACPAec::FloatToSample(c.in), c.out) << c.in;
}

TEST(SbacpAec, ReportsTheLibraryFrameAndRateWhateverTheStreamSays)
{
    CvLogV2::Log log(CvLogV2::GetRootLog(), "SbacpTest", CvLogV2::CtorMode::Generator);
    auto aec = PjsAudioDev::CreateSBACPAec(log, 320, 640, 16000);
    // The stream asked for 320 samples, yet the answer stays 160: callers must cut their frames by
    // this value.
    EXPECT_EQ(aec->SamplesPerFrame(), 160u);
    EXPECT_EQ(aec->GetFreq(), 16000u);
    EXPECT_EQ(aec->ResetCount(), 0);
}

TEST(SbacpAec, StateTextAlignsNamesAndFlags)
{
    SBACP::C_SBACP lib;
    const std::string text = PjsAudioDev::AecInfoImpl::StateText(lib);
    // The longest name is "GetTxAGC_SpeechLevel_dB" (23): the column is 24 wide.
    EXPECT_EQ(text.rfind("GetVer" + std::string(18, ' ') + ": 01.24Z\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nGetSampleRate" + std::string(11, ' ') + ": 16000\n"), std::string::npos);
    EXPECT_NE(text.find("\nFLAGS: \n    AEC_ENABLE"), std::string::npos);
    EXPECT_NE(text.find("\n    DUALTONE_DET_ENABLE : "), std::string::npos);
    // One newline ends each line, 58 in total, so adding or removing a state value or a flag means
    // changing this sum.
    EXPECT_EQ(VoiceChainTest::LogCapture::Count(text, "\n"), 42u + 1u + 15u);
    const std::string flags = PjsAudioDev::AecInfoImpl::FlagsText(lib);
    for (const char* line : {"    AEC_ENABLE          : 1\n", "    USER_TEST_ENABLE    : -\n"})
        EXPECT_NE(flags.find(line), std::string::npos) << flags;
}

TEST(SbacpAec, LogsItsStateAtConstructionAndDestruction)
{
    VoiceChainTest::LogCapture capture;
    {
        // The inner scope ends before the text is read, because the destructor's lines are checked
        // too. The log is declared first, so it outlives the canceller that writes to it.
        CvLogV2::Log log(CvLogV2::GetRootLog(), "SbacpTest", CvLogV2::CtorMode::Generator);
        SBACPAec aec(log, 160, 640, 16000);
    }
    const std::string text = capture.Text();
    EXPECT_NE(text.find("AEC is enabled, max delay (samples) = 640"), std::string::npos);
    EXPECT_EQ(VoiceChainTest::LogCapture::Count(text, "AEC state (after init) \n"), 2u);
    EXPECT_EQ(VoiceChainTest::LogCapture::Count(text, "AEC state (before init) \n"), 1u);
    EXPECT_NE(text.find("Reset count 0"), std::string::npos);
    EXPECT_NE(text.find("AEC state (in destructor) \n"), std::string::npos);
}

TEST(SbacpAecDeathTest, RefusesWrongRateFrameLengthAndEmptyList)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_FATAL(
        {
            CvLogV2::Log log(CvLogV2::GetRootLog(), "SbacpTest", CvLogV2::CtorMode::Generator);
            SBACPAec aec(log, 480, 0, 48000);
        },
        "SBACPAec does not support sampling frequency differ from 16k");
    // Construction with 320 samples goes through; the check that fires is the one on the frame
    // handed over, since SamplesPerFrame() is 160.
    EXPECT_ESS_ASSERT(
        {
            CvLogV2::Log log(CvLogV2::GetRootLog(), "SbacpTest", CvLogV2::CtorMode::Generator);
            SBACPAec aec(log, 320, 0, 16000);
            std::vector<short> samples(320);
            CvDsp::RawFrame<short> f(samples.data(), 320);
            aec.ProcessMicFrame(f);
        },
        "f.m_count == SamplesPerFrame()");
    // With no entries there is no longest name to set the column width from.
    EXPECT_ESS_ASSERT(PjsAudioDev::AecInfoImpl::Format({}, ""), "i != res.end()");
}
