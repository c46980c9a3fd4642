#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JitteredOpusCall.h"
#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjOpus/PjmediaCodecExt.h"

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
    // The row's segments from a far end whose packets are late by up to 20 ms: the tone
    // plays with no gapped window and at its pitch to the end; `stream` checks the stream's
    // counts after it.
    void ExpectWholeToneUnderJitter(const SpanRow& row, std::uint32_t firstTs, unsigned minWindows,
                                    const std::function<void(pjmedia_stream*)>& stream)
    {
        const unsigned pt = row.rate == 16000 ? 104 : 105;
        OpusRxEnv e(row.rate, pt);
        ASSERT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        ASSERT_EQ(rx.Status(), PJ_SUCCESS);
        const CallResult r = JitteredCall(rx, e.peer, pt, row.segments, 20000, 7, row.rate, 1, 1000, firstTs);
        ASSERT_FALSE(testing::Test::HasFailure());
        ASSERT_GT(r.windows, minWindows);
        EXPECT_EQ(r.gapped, 0u) << "of " << r.windows << " windows";
        const std::vector<short> tail(r.heard.end() - row.rate / 2, r.heard.end() - row.rate / 10);
        EXPECT_NEAR(TestSupport::ZeroCrossingHz(tail, row.rate), 1000.0, 20.0);
        stream(rx.Stream());
    }

    TEST_P(OpusFrameSpan, PlaysEveryDurationWithoutGapsUnderJitter)
    {
        ExpectWholeToneUnderJitter(GetParam(), 0x7FFF0000u, 100, [](pjmedia_stream* stream) {
            pjmedia_rtcp_stat stat;
            ASSERT_EQ(pjmedia_stream_get_stat(stream, &stat), PJ_SUCCESS);
            EXPECT_EQ(stat.rx.discard, 0u);
        });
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

    // The stream's frame indexes count from an anchor that follows the far end: a new sender
    // (early media, then the answering phone; a PBX switching sources) whose random
    // timestamp lies behind the old one, or far ahead of it, with frames of another duration,
    // plays without gaps under jitter, as do a lone packet far in the future and a stale one
    // from a second back. Refusing to learn from a packet behind the anchor put every other
    // 10 ms frame on its neighbour's slot for the rest of the call.
    class OpusSourceChange : public testing::TestWithParam<SpanRow>
    {
    };

    TEST_P(OpusSourceChange, PlaysWithoutGapsUnderJitter)
    {
        ExpectWholeToneUnderJitter(GetParam(), 3000000000u, 200, [this](pjmedia_stream* stream) {
            // Concealment of a steady tone keeps its level: frames dropped as duplicates and
            // concealed in their place show only in the jitter buffer's counts.
            pjmedia_jb_state state{};
            ASSERT_EQ(pjmedia_stream_get_stat_jbuf(stream, &state), PJ_SUCCESS);
            RecordProperty("discarded", static_cast<int>(state.discard));
            RecordProperty("lost", static_cast<int>(state.lost));
            EXPECT_LE(state.discard, 10u);
            EXPECT_LE(state.lost, 10u);
        });
    }

    INSTANTIATE_TEST_SUITE_P(
        Senders, OpusSourceChange,
        testing::Values(
            SpanRow{"behind_20ms_to_10ms", 48000,
                    {{20000, 1, 1500}, {.frameUs = 10000, .frames = 1, .ms = 2000, .tsJump = -100000000, .newSender = true}}},
            SpanRow{"behind_10ms_to_20ms_16k", 16000,
                    {{10000, 1, 1500}, {.frameUs = 20000, .frames = 1, .ms = 2000, .tsJump = -100000000, .newSender = true}}},
            SpanRow{"behind_same_sender_numbering", 48000,
                    {{20000, 1, 1500}, {.frameUs = 10000, .frames = 1, .ms = 2000, .tsJump = -100000000}}},
            SpanRow{"ahead_20ms_to_2500us", 48000,
                    {{20000, 1, 1500}, {.frameUs = 2500, .frames = 1, .ms = 2000, .tsJump = 1500000000, .newSender = true}}},
            // A stale packet from a second back (out of sequence): dropped, not a new timeline.
            SpanRow{"stale_packet_a_second_behind", 48000,
                    {{20000, 1, 1500},
                     {.frameUs = 20000, .frames = 1, .ms = 20, .tsJump = -48000, .seqJump = -50},
                     {.frameUs = 20000, .frames = 1, .ms = 2000, .tsJump = 48000 - 960, .seqJump = 49}}},
            // A new sender whose numbering lies just behind the old one's: its packets are out
            // of sequence to pjmedia until they pass the old sender's, but not stale.
            SpanRow{"behind_new_sender_numbering_just_behind", 48000,
                    {{20000, 1, 1500},
                     {.frameUs = 20000, .frames = 1, .ms = 2000, .tsJump = -100000000, .newSender = true,
                      .seqJump = -20030}}},
            SpanRow{"lone_packet_far_ahead", 48000,
                    {{20000, 1, 1500}, {.frameUs = 10000, .frames = 1, .ms = 10, .tsJump = 1000000000},
                     {.frameUs = 20000, .frames = 1, .ms = 2000, .tsJump = -1000000000 - 480}}}),
        [](const testing::TestParamInfo<SpanRow>& i) { return std::string(i.param.name); });

    // Packets of the segments sent in one burst, after the stream's first pull; then the time
    // the stream plays from its jitter buffer before the buffer holds nothing.
    unsigned HeldMs(const std::vector<Segment>& segments)
    {
        OpusRxEnv e(48000, 105);
        EXPECT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        EXPECT_EQ(rx.Status(), PJ_SUCCESS);
        std::vector<short> pcm;
        rx.Pull(pcm);
        TonePackets tone;
        std::uint32_t ts = 0x12345678;
        unsigned seq = 100;
        for (const Segment& s : segments)
        {
            ts += static_cast<std::uint32_t>(s.tsJump);
            for (unsigned at = 0; at < s.ms * 1000; at += s.frameUs * s.frames)
            {
                const auto payload = tone.Next(s);
                EXPECT_FALSE(payload.empty());
                if (!s.lost)
                {
                    const auto pkt = TestSupport::RtpPacket(105, seq, ts, 0x0FF5, payload);
                    rx.Rtp(pkt.data(), pkt.size(), e.peer);
                }
                ++seq;
                ts += s.frameUs * s.frames * 48 / 1000;
            }
        }
        unsigned pulls = 0;
        for (; pulls < 2000; ++pulls)
        {
            pjmedia_jb_state state{};
            EXPECT_EQ(pjmedia_stream_get_stat_jbuf(rx.Stream(), &state), PJ_SUCCESS);
            if (state.size == 0) break;
            rx.Pull(pcm);
        }
        return pulls * 20;
    }

    struct HeldRow
    {
        const char* name;
        std::vector<Segment> segments;
    };

    class OpusJitterBound : public testing::TestWithParam<HeldRow>
    {
    };

    // Whatever spans the far end sends, in any order and with any timestamps, the jitter
    // buffer holds no more than its bound in time (the negotiated 500 ms; one 60 ms frame and
    // a port frame over it at most, as they are counted here). Two 2.5 ms packets 199 frames
    // apart once made it take 60 ms frames 200 slots ahead: 12 s of buffer.
    TEST_P(OpusJitterBound, HoldsNoMoreThanItsBound)
    {
        const unsigned held = HeldMs(GetParam().segments);
        RecordProperty("held_ms", static_cast<int>(held));
        EXPECT_LE(held, 580u);
        // The burst outlasts the bound: the buffer is full.
        EXPECT_GE(held, 300u);
    }

    std::vector<HeldRow> BoundRows()
    {
        std::vector<HeldRow> rows = {
            {"two_2500us_199_apart_then_60ms",
             {{2500, 1, 1}, {.frameUs = 2500, .frames = 1, .ms = 495, .lost = true}, {2500, 1, 1},
              {60000, 1, 1200, true}}},
            {"2500us_then_60ms_behind", {{2500, 1, 400}, {.frameUs = 60000, .frames = 1, .ms = 1200, .speech = true,
                                                          .tsJump = -12000}}},
        };
        // Every order of three durations, each for 400 ms.
        static const char* const names[] = {"2500us", "20ms", "60ms"};
        std::vector<unsigned> order = {0, 1, 2};
        do
        {
            HeldRow row{nullptr, {}};
            std::string name = "order";
            for (unsigned i : order)
            {
                const unsigned us[] = {2500, 20000, 60000};
                row.segments.push_back(Segment{us[i], 1, 400, i == 2});
                name += std::string("_") + names[i];
            }
            static std::deque<std::string> kept;
            row.name = kept.emplace_back(name).c_str();
            rows.push_back(row);
        } while (std::next_permutation(order.begin(), order.end()));
        return rows;
    }

    INSTANTIATE_TEST_SUITE_P(Spans, OpusJitterBound, testing::ValuesIn(BoundRows()),
                             [](const testing::TestParamInfo<HeldRow>& i) { return std::string(i.param.name); });

    struct LossRow
    {
        const char* name;
        std::vector<Segment> segments;
        unsigned minSilence;    // 10 ms windows of silence at least
        unsigned maxSilence;    // and at most
    };

    class OpusLossConcealment : public testing::TestWithParam<LossRow>
    {
    };

    // Concealment of lost frames lasts what twelve 20 ms frames last, whatever the frames'
    // duration: a loss of 200 ms is concealed whole in 2.5 ms frames as in 60 ms ones, and a
    // longer one goes silent after 240 ms. Counting the cap in frames of the current span
    // gave 2.5 ms frames 30 ms of concealment and 60 ms frames 720 ms.
    TEST_P(OpusLossConcealment, ConcealsForItsTime)
    {
        const LossRow& row = GetParam();
        OpusRxEnv e(48000, 105);
        ASSERT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        ASSERT_EQ(rx.Status(), PJ_SUCCESS);
        const CallResult r = JitteredCall(rx, e.peer, 105, row.segments, 0, 7, 48000, 1);
        ASSERT_FALSE(HasFailure());
        RecordProperty("longest_silence_ms", static_cast<int>(r.longestSilence * 10));
        EXPECT_GE(r.longestSilence, row.minSilence);
        EXPECT_LE(r.longestSilence, row.maxSilence);
        EXPECT_LE(r.silenceOnsets, 1u);
    }

    INSTANTIATE_TEST_SUITE_P(
        Losses, OpusLossConcealment,
        testing::Values(
            LossRow{"f2500us_200ms", {{2500, 1, 1500}, {.frameUs = 2500, .frames = 1, .ms = 200, .lost = true},
                                      {2500, 1, 1000}}, 0, 0},
            LossRow{"f60ms_200ms", {{60000, 1, 1500, true}, {.frameUs = 60000, .frames = 1, .ms = 200,
                                                             .speech = true, .lost = true},
                                    {60000, 1, 1200, true}}, 0, 0},
            LossRow{"f60ms_420ms", {{60000, 1, 1500, true}, {.frameUs = 60000, .frames = 1, .ms = 420,
                                                             .speech = true, .lost = true},
                                    {60000, 1, 1200, true}}, 12, 24}),
        [](const testing::TestParamInfo<LossRow>& i) { return std::string(i.param.name); });

    // One span, decided by the stream, serves both the stream and the codec: a late packet of
    // 2.5 ms frames, which the stream does not learn from, leaves the codec concealing 20 ms
    // frames whole when the buffer runs dry (one run of silence once concealment ends). The
    // codec once took every packet's span, concealed 2.5 ms where the stream counted 20 ms,
    // and left the rest of each port frame unwritten.
    TEST(OpusFrameSpanOwner, ConcealsTheStreamsSpanAfterARefusedPacket)
    {
        OpusRxEnv e(48000, 105);
        ASSERT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        ASSERT_EQ(rx.Status(), PJ_SUCCESS);
        // 10 ms frames, then 20 ms ones (the span changes at their first), a 2.5 ms packet
        // from just before that change, and nothing more.
        const std::vector<Segment> segments = {
            {10000, 1, 1000},
            {20000, 1, 300},
            {.frameUs = 2500, .frames = 1, .ms = 1, .tsJump = -(300 * 48 + 480)},
            {.frameUs = 20000, .frames = 1, .ms = 800, .lost = true}};
        const CallResult r = JitteredCall(rx, e.peer, 105, segments, 0, 7, 48000, 1);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(r.silenceOnsets, 1u);
        EXPECT_LE(r.longestSilence, 30u);
    }

    // Watches the farthest frame index the jitter buffer returns, through the codec's
    // extension record (the stream's only way to its get), while alive.
    class IndexWatch
    {
    public:
        IndexWatch()
        {
            Inner() = pjmedia_codec_ext_op_hook;
            Farthest() = 0;
            pjmedia_codec_ext_op_hook = &Hook;
        }
        ~IndexWatch() { pjmedia_codec_ext_op_hook = Inner(); }
        IndexWatch(const IndexWatch&) = delete;
        IndexWatch& operator=(const IndexWatch&) = delete;

        static std::int64_t& Farthest()
        {
            static std::int64_t farthest = 0;
            return farthest;
        }

    private:
        static pjmedia_codec_ext_op_hook_t& Inner()
        {
            static pjmedia_codec_ext_op_hook_t inner = nullptr;
            return inner;
        }
        static pj_status_t (*&InnerGet())(CodecExtJbGet*)
        {
            static pj_status_t (*get)(CodecExtJbGet*) = nullptr;
            return get;
        }
        static pj_status_t Get(CodecExtJbGet* arg)
        {
            const pj_status_t status = InnerGet()(arg);
            if (arg->m_frameType == PJMEDIA_JB_NORMAL_FRAME || arg->m_frameType == PJMEDIA_JB_MISSING_FRAME)
                Farthest() = std::max(Farthest(), std::abs(static_cast<std::int64_t>(arg->m_seq)));
            return status;
        }
        static PjmediaCodecExtendedOp* Hook(pjmedia_codec* c)
        {
            static PjmediaCodecExtendedOp wrapped;
            PjmediaCodecExtendedOp* op = Inner() ? Inner()(c) : nullptr;
            if (!op) return nullptr;
            wrapped = *op;
            InnerGet() = op->ext_jb_get;
            wrapped.ext_jb_get = &Get;
            return &wrapped;
        }
    };

    // A far end alternating frame durations with forward jumps of nearly 2^31 ticks moved the
    // frame index 2 to 18 million a packet, past an int's end in a few hundred packets
    // (`index - origin` in the jitter buffer overflowed); the indexes now start again on every
    // such jump, and a steady stream after it plays.
    // In 2.5 ms frames, 100 frames are only 250 ms: a frame that far behind those held (a late
    // packet within the stream's window) is late, not a far jump that empties the buffer and
    // then leaves 150 missing slots before the next frame.
    TEST(OpusJitterBuffer, AFrameLongBeforeThoseHeldIsLate)
    {
        PjEnv env;
        pjmedia_jbuf* jb = nullptr;
        pj_str_t name = pj_str(const_cast<char*>("jb"));
        ASSERT_EQ(pjmedia_jbuf_create(env.Pool(), &name, 100, 20, 200, &jb), PJ_SUCCESS);
        pjmedia_jbuf_set_adaptive(jb, 0, 1, 20);
        ASSERT_EQ(pjmedia_jbuf_set_max_time(jb, 24000, 120), PJ_SUCCESS);
        pjmedia_jbuf_set_ptime(jb, 2);
        char buf[100] = {1};
        pj_bool_t discarded = PJ_FALSE;
        char type = 0;
        for (int i = 0; i < 150; ++i)
        {
            pjmedia_jbuf_put_frame3(jb, buf, 10, 0, i, static_cast<pj_uint32_t>(i) * 120, &discarded);
            if (i < 40) continue;
            pj_size_t size = sizeof(buf);
            pjmedia_jbuf_get_frame3(jb, buf, &size, &type, nullptr, nullptr, nullptr);
        }
        pjmedia_jb_state before{};
        ASSERT_EQ(pjmedia_jbuf_get_state(jb, &before), PJ_SUCCESS);
        ASSERT_GT(before.size, 30u);

        // 150 frames (375 ms) behind the newest.
        pjmedia_jbuf_put_frame3(jb, buf, 10, 0, -1, 0, &discarded);
        pjmedia_jb_state after{};
        ASSERT_EQ(pjmedia_jbuf_get_state(jb, &after), PJ_SUCCESS);
        EXPECT_EQ(after.size, before.size);
        pjmedia_jbuf_put_frame3(jb, buf, 10, 0, 150, 150 * 120, &discarded);
        ASSERT_EQ(pjmedia_jbuf_get_state(jb, &after), PJ_SUCCESS);
        EXPECT_EQ(after.size, before.size + 1);
    }

    // A stale packet (out of sequence, a second behind the newest) is dropped: the frames
    // buffered stay. It used to start a new timeline, emptying the buffer, and the next packet
    // in sequence then emptied it again.
    TEST(OpusStalePacket, LeavesTheBufferAsItIs)
    {
        OpusRxEnv e(48000, 105);
        ASSERT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        ASSERT_EQ(rx.Status(), PJ_SUCCESS);
        TonePackets tone;
        const Segment s{20000, 1, 20};
        std::uint32_t ts = 96000;
        unsigned seq = 100;
        for (unsigned k = 0; k < 10; ++k, ts += 960, ++seq)
        {
            const auto pkt = TestSupport::RtpPacket(105, seq, ts, 0xCAFE, tone.Next(s));
            rx.Rtp(pkt.data(), pkt.size(), e.peer);
        }
        pjmedia_jb_state before{};
        ASSERT_EQ(pjmedia_stream_get_stat_jbuf(rx.Stream(), &before), PJ_SUCCESS);
        ASSERT_EQ(before.size, 10u);

        const auto stale = TestSupport::RtpPacket(105, seq - 50, ts - 48000, 0xCAFE, tone.Next(s));
        rx.Rtp(stale.data(), stale.size(), e.peer);
        const auto next = TestSupport::RtpPacket(105, seq, ts, 0xCAFE, tone.Next(s));
        rx.Rtp(next.data(), next.size(), e.peer);
        pjmedia_jb_state after{};
        ASSERT_EQ(pjmedia_stream_get_stat_jbuf(rx.Stream(), &after), PJ_SUCCESS);
        EXPECT_EQ(after.size, 11u);
    }

    TEST(OpusFrameIndex, StaysFarWithinAnIntUnderJumps)
    {
        OpusRxEnv e(48000, 105);
        ASSERT_TRUE(e.ok);
        TestSupport::RxStream rx(e.env.Endpt(), e.env.Pool(), e.info, e.param, e.peer);
        ASSERT_EQ(rx.Status(), PJ_SUCCESS);
        IndexWatch watch;
        TonePackets tone;
        std::vector<short> pcm;
        std::uint32_t ts = 5000;
        unsigned seq = 1;
        for (unsigned k = 0; k < 600; ++k)
        {
            const Segment s{k % 2 ? 2500u : 20000u, 1, 1};
            const auto pkt = TestSupport::RtpPacket(105, seq++, ts, 0x0FF5, tone.Next(s));
            rx.Rtp(pkt.data(), pkt.size(), e.peer);
            rx.Pull(pcm);
            ts += 0x7FFFF000u;
        }
        for (unsigned k = 0; k < 50; ++k)
        {
            const auto pkt = TestSupport::RtpPacket(105, seq++, ts, 0x0FF5, tone.Next(Segment{20000, 1, 20}));
            rx.Rtp(pkt.data(), pkt.size(), e.peer);
            rx.Pull(pcm);
            ts += 960;
        }
        EXPECT_LT(IndexWatch::Farthest(), std::int64_t{1} << 30);
        EXPECT_NEAR(TestSupport::ZeroCrossingHz(pcm, 48000), 1000.0, 50.0);
    }
}

