#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JitteredOpusCall.h"
#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"

namespace
{
    using namespace PjOpusTest;

    struct SpanRow
    {
        const char* name;
        unsigned rate;
        std::vector<Segment> segments;
    };

    class OpusFrameSpan : public testing::TestWithParam<SpanRow>
    {
    };

    // A sender may pick any Opus frame duration and change it mid-call; with every packet
    // late by up to 20 ms (in order), each frame plays for its own duration: the tone has no
    // gaps once the jitter buffer has learnt the delay. Counting every packet as a 20 ms
    // frame held half the time the buffer thought for 10 ms frames (and lost packets of more
    // than 16 frames), which played with gaps.
    TEST_P(OpusFrameSpan, PlaysEveryDurationWithoutGapsUnderJitter)
    {
        const SpanRow& row = GetParam();
        const unsigned pt = row.rate == 16000 ? 104 : 105;
        OpusRxEnv e(row.rate, pt);
        ASSERT_TRUE(e.ok);
        {
            TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
            ASSERT_EQ(rx.Status(), PJ_SUCCESS);
            const CallResult r = JitteredCall(rx, e.peer, pt, row.segments, 20000, 7, row.rate, 1);
            ASSERT_FALSE(HasFailure());
            ASSERT_GT(r.windows, 100u);
            EXPECT_EQ(r.gapped, 0u) << "of " << r.windows << " windows";
            const std::vector<short> tail(r.heard.end() - row.rate / 2, r.heard.end() - row.rate / 10);
            EXPECT_NEAR(TestSupport::ZeroCrossingHz(tail, row.rate), 1000.0, 20.0);

            pjmedia_rtcp_stat stat;
            ASSERT_EQ(pjmedia_stream_get_stat(rx.Stream(), &stat), PJ_SUCCESS);
            EXPECT_EQ(stat.rx.discard, 0u);
        }
    }

    std::vector<Segment> Steady(unsigned frameUs, unsigned frames, bool speech = false)
    {
        return {Segment{frameUs, frames, 4000, speech}};
    }

    INSTANTIATE_TEST_SUITE_P(
        Durations, OpusFrameSpan,
        testing::Values(SpanRow{"f2500us", 48000, Steady(2500, 1)}, SpanRow{"f5ms", 48000, Steady(5000, 1)},
                        SpanRow{"f10ms", 48000, Steady(10000, 1)}, SpanRow{"f10ms_16k", 16000, Steady(10000, 1)},
                        SpanRow{"f20ms", 48000, Steady(20000, 1)},
                        SpanRow{"f40ms_silk", 16000, Steady(40000, 1, true)},
                        SpanRow{"f60ms_silk", 48000, Steady(60000, 1, true)},
                        SpanRow{"p40ms_of_20ms", 48000, Steady(20000, 2)},
                        SpanRow{"p120ms_of_20ms", 48000, Steady(20000, 6)},
                        SpanRow{"p120ms_of_60ms_silk", 16000, Steady(60000, 2, true)},
                        SpanRow{"p120ms_of_2500us", 48000, Steady(2500, 48)},
                        SpanRow{"changes_mid_call", 48000,
                                {{20000, 1, 1200}, {10000, 1, 600}, {2500, 1, 600}, {60000, 1, 600, true},
                                 {5000, 4, 600}, {20000, 6, 720}, {40000, 1, 600, true}, {10000, 1, 600}}},
                        SpanRow{"changes_mid_call_16k", 16000,
                                {{10000, 1, 1200}, {20000, 1, 600}, {2500, 2, 600}, {60000, 2, 600, true},
                                 {10000, 1, 600}}}),
        [](const testing::TestParamInfo<SpanRow>& i) { return std::string(i.param.name); });
}
