/*
 * Follows loss reports and bitrate requests from the factory to the encoder, and tests the queue
 * that carries the reports. A report changes nothing until the codec encodes its next frame, so
 * the tests report, encode, and only then read the setting back from libopus. The tuning rows run
 * on a simulated clock, which makes the age of each report exact.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/FecTuner.h"
#include "PjOpus/RtcpEventsQueue.h"
#include "Support/EssDeath.h"

namespace
{
    using namespace PjOpusTest;
    using PjOpus::Detail::Codec;

    struct Report
    {
        // The simulated time in milliseconds; it is 32 bits wide and may wrap between two reports.
        std::uint32_t atMs;
        int loss;
        int expected;    // the encoder's expected loss after the next encode
    };

    struct TunerRow
    {
        const char* name;
        Options options;
        std::vector<Report> reports;
    };

    class FecTuning : public testing::TestWithParam<TunerRow>
    {
    };

    // Reports go through the factory's queue and reach the encoder at the next encode.
    TEST_P(FecTuning, ExpectedLossFollowsTheWindowMaximum)
    {
        std::uint32_t now = 1000;
        // The clock captures now by reference, so assigning to it in the loop moves the factory's
        // time.
        FactoryEnv f(GetParam().options, [&now] { return now; });
        pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
        const auto pcm = TestSupport::Tone(16000, 300.0, 320);
        for (const Report& r : GetParam().reports)
        {
            now = r.atMs;
            f.Factory().AddRtcpLoss(c->codec_data, r.loss);
            // Only the side effect matters: this encode takes the queued report and sets the
            // encoder.
            Encode(c, pcm.data(), 320);
            // Starts outside the valid range, so a control call that writes nothing cannot pass.
            int loss = -1;
            Codec::Self(c, "", false).GetEncoder()->Ctl(OPUS_GET_PACKET_LOSS_PERC_REQUEST, &loss);
            EXPECT_EQ(loss, r.expected) << "report " << r.loss << " at " << r.atMs;
        }
        // Reports are taken out of the queue even when FEC is off and they have no effect.
        EXPECT_EQ(f.Factory().Queue().Size(), 0u);
    }

    // A lower report does not reduce the setting while a higher one is in the window: 5 after 30
    // keeps 30. At 25000 the earlier reports are 24 s and 23 s old and no longer count. In the
    // wrap row the step from 0xFFFFF000 to 0x100 is 0x1100 = 4352 ms in unsigned arithmetic, so
    // the 30 still holds. A lower bound of 50 yields to an upper bound of 20.
    INSTANTIATE_TEST_SUITE_P(
        Rows, FecTuning,
        testing::Values(
            TunerRow{"RisesAndHolds", {}, {{1000, 10, 10}, {2000, 30, 30}, {3000, 5, 30}}},
            TunerRow{"CappedAtTheUpperBound", {}, {{1000, 60, 40}}},
            TunerRow{"OldReportsLeaveTheWindow", {}, {{1000, 30, 30}, {2000, 20, 30}, {25000, 5, 5}}},
            TunerRow{"LowerBoundAboveUpperUpperWins", {{"FecTuneMinLoss", "50"}, {"FecTuneMaxLoss", "20"}},
                     {{1000, 5, 20}}},
            TunerRow{"TickWrapKeepsTheWindow", {}, {{0xFFFFF000u, 30, 30}, {0x00000100u, 10, 30}}},
            TunerRow{"FecOffIgnoresReports", {{"FecLoss", "-1"}}, {{1000, 30, 0}}}),
        [](const testing::TestParamInfo<TunerRow>& i) { return std::string(i.param.name); });

    TEST(FecTuning, BitrateRequestsBeforeAnEncodeApplyTheLastOnce)
    {
        FactoryEnv f;
        pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
        // Both requests are accepted at once, but the encoder is read only after the encode, where
        // the later one has to win.
        EXPECT_TRUE(f.Factory().SetEncoderBitrate(c->codec_data, 16000));
        EXPECT_TRUE(f.Factory().SetEncoderBitrate(c->codec_data, 24000));
        const auto pcm = TestSupport::Tone(16000, 300.0, 320);
        Encode(c, pcm.data(), 320);
        int bitrate = 0;
        Codec::Self(c, "", false).GetEncoder()->Ctl(OPUS_GET_BITRATE_REQUEST, &bitrate);
        EXPECT_EQ(bitrate, 24000);
    }

    TEST(RtcpEventsQueue, BoundsBadPercentagesAndPurge)
    {
        PjOpus::Detail::RtcpEventsQueue q;
        // Only the addresses are used, as two distinct codec keys.
        int a = 0, b = 0;
        // The queue holds 129 reports, so the last of these 130 pushes out the first, whose value
        // was 0; the remainder keeps the values within 0 to 99.
        for (int i = 0; i < 130; ++i) q.Put(&a, i % 100);
        // 101 and -1 lie outside 0 to 100; they are counted apart, not queued, and push nothing
        // out.
        q.Put(&a, 101);
        q.Put(&a, -1);
        EXPECT_EQ(q.Size(), 129u);
        EXPECT_EQ(q.Overflow(), 1u);
        EXPECT_EQ(q.BadPercent(), 2u);
        EXPECT_EQ(q.Take(&a).value_or(-1), 1) << "the oldest report went on overflow";

        q.Put(&b, 7);
        q.Put(&b, 8);
        EXPECT_EQ(q.Take(&b).value_or(-1), 7);
        // Drops the reports of one codec only; the one left is the 8 of the other.
        q.Purge(&a);
        EXPECT_EQ(q.Size(), 1u);
        EXPECT_FALSE(q.Take(&a));
        EXPECT_ESS_ASSERT(q.Put(nullptr, 1), "pCodec != 0");
    }
}
