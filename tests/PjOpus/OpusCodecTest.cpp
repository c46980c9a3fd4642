/*
 * Drives single codecs through pjmedia's C interface and checks what happens behind it: the
 * encoder settings chosen at open, the splitting and decoding of packets, and the faults that end
 * in an assertion. Codecs come from a FactoryEnv, and Of reaches from the C handle to the C++
 * object, whose statistics and encoder the tests read. The order alloc, open, use, close, dealloc
 * matters throughout, and the last tests break it on purpose.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "Support/EssDeath.h"

namespace
{
    using namespace PjOpusTest;
    using PjOpus::Detail::Codec;

    Codec& Of(pjmedia_codec* c)
    {
        return Codec::Self(c, "", false);
    }

    int EncoderGet(Codec& c, int request)
    {
        // The status of Ctl is not returned. A request that writes nothing leaves -1, which
        // matches none of the expected values of 0, 1 or 15, so a failure still shows.
        int v = -1;
        c.GetEncoder()->Ctl(request, &v);
        return v;
    }

    struct FecRow
    {
        const char* name;
        Options options;
        // What the far end asks for, written over the encoder's fmtp before the codec is opened.
        std::vector<std::pair<const char*, const char*>> farEnd;
        bool useFec;
        // The loss the encoder is told to expect: our FecLoss when FEC is used, otherwise 0.
        int expectedLoss;
    };

    class OpusCodecFecDecision : public testing::TestWithParam<FecRow>
    {
    };

    TEST_P(OpusCodecFecDecision, FollowsTheFarEndAndOurSetting)
    {
        FactoryEnv f(GetParam().options);
        const pjmedia_codec_info info = OpusInfo(48000, 1, 105);
        pjmedia_codec* c = nullptr;
        // The codec is allocated here and not with FactoryEnv::Open, which would fill the
        // encoder's fmtp from our own and hide the row's values. The fixture therefore does not
        // know this codec, and the test closes and deallocates it itself.
        ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(f.Env().Mgr(), &info, &c), PJ_SUCCESS);
        pjmedia_codec_param p = f.DefaultParam(info);
        // FEC needs both sides: an explicit useinbandfec=1 from the far end and a FecLoss other
        // than -1 from us. Silence counts as no, and of two entries with the same name the first
        // decides.
        SetFmtp(p.setting.enc_fmtp, GetParam().farEnd);
        ASSERT_EQ(pjmedia_codec_open(c, &p), PJ_SUCCESS);
        EXPECT_EQ(Of(c).UseFec(), GetParam().useFec);
        EXPECT_EQ(EncoderGet(Of(c), OPUS_GET_INBAND_FEC_REQUEST), GetParam().useFec ? 1 : 0);
        EXPECT_EQ(EncoderGet(Of(c), OPUS_GET_PACKET_LOSS_PERC_REQUEST), GetParam().expectedLoss);
        EXPECT_EQ(EncoderGet(Of(c), OPUS_GET_VBR_REQUEST), GetParam().options.count("CBR") ? 0 : 1);
        // The close must come before the deallocation; the factory asserts that a codec given back
        // is closed.
        pjmedia_codec_close(c);
        pjmedia_codec_mgr_dealloc_codec(f.Env().Mgr(), c);
    }

    INSTANTIATE_TEST_SUITE_P(
        Rows, OpusCodecFecDecision,
        testing::Values(FecRow{"FarEndAsks", {}, {{"maxplaybackrate", "48000"}, {"useinbandfec", "1"}}, true, 15},
                        FecRow{"FarEndSilent", {}, {}, false, 0},
                        FecRow{"FarEndSaysZero", {}, {{"useinbandfec", "0"}}, false, 0},
                        FecRow{"FirstEntryCounts", {}, {{"useinbandfec", "0"}, {"useinbandfec", "1"}}, false, 0},
                        FecRow{"OursOff", {{"FecLoss", "-1"}}, {{"useinbandfec", "1"}}, false, 0},
                        FecRow{"Cbr", {{"CBR", "1"}}, {{"useinbandfec", "1"}}, true, 15}),
        [](const testing::TestParamInfo<FecRow>& i) { return std::string(i.param.name); });

    // Two 20 ms frames in one packet (code 1): each frame gets its own share of the
    // samples, the packet is decoded once, and the timestamps step by a frame's duration.
    TEST(OpusCodec, TwoFramePacketIsDecodedOnce)
    {
        FactoryEnv f;
        pjmedia_codec* c = f.Open(OpusInfo(48000, 1, 105));

        // Two single-frame packets of one encoder, joined into one code-1 packet.
        const auto tone = TestSupport::Tone(48000, 500.0, 1920);
        auto a = Encode(c, tone.data(), 960);
        auto b = Encode(c, tone.data() + 960, 960);
        std::vector<unsigned char> joined;
        if (a.size() == b.size())
        {
            // The first byte of an Opus packet holds the configuration in its upper six bits and
            // the frame count code in the lower two. The mask keeps the first packet's
            // configuration. The second packet's first byte is dropped, so both must have the same
            // one. Two packets of 80 bytes join into 1 + 79 + 79 = 159.
            joined.push_back(static_cast<unsigned char>((a[0] & 0xFC) | 1));
            joined.insert(joined.end(), a.begin() + 1, a.end());
            joined.insert(joined.end(), b.begin() + 1, b.end());
        }
        else
        {
            // Code 2: the first frame's size in one byte (small packets).
            ASSERT_LT(a.size() - 1, 252u);
            // Frames of different sizes need code 2, which states the first frame's length; the
            // second takes the rest. Packets of 80 and 90 bytes give 1 + 1 + 79 + 89 = 170. One
            // length byte reaches only to 251, hence the check above.
            joined.push_back(static_cast<unsigned char>((a[0] & 0xFC) | 2));
            joined.push_back(static_cast<unsigned char>(a.size() - 1));
            joined.insert(joined.end(), a.begin() + 1, a.end());
            joined.insert(joined.end(), b.begin() + 1, b.end());
        }

        pjmedia_frame frames[1];
        unsigned room = 1;
        pj_timestamp ts;
        ts.u64 = 48000;
        ASSERT_EQ(c->op->parse(c, joined.data(), joined.size(), &ts, &room, frames), PJ_SUCCESS);
        EXPECT_EQ(room, 1u) << "the parse never writes past the caller's array";

        pjmedia_frame two[4];
        unsigned cnt = 4;
        ASSERT_EQ(c->op->parse(c, joined.data(), joined.size(), &ts, &cnt, two), PJ_SUCCESS);
        ASSERT_EQ(cnt, 2u);
        // The second frame starts 20 ms later: 48000 + 960 = 48960 at 48 kHz.
        EXPECT_EQ(two[0].timestamp.u64, 48000u);
        EXPECT_EQ(two[1].timestamp.u64, 48960u);
        // The low byte of bit_info is the frame's index within its packet. The first frame carries
        // the size of the whole packet, so it is this index that tells the decoder which 20 ms to
        // return.
        EXPECT_EQ(two[0].bit_info & 0xFF, 0u);
        EXPECT_EQ(two[1].bit_info & 0xFF, 1u);
        EXPECT_EQ(two[0].size, joined.size());
        EXPECT_EQ(Of(c).Stats().m_multiparsed, 2);

        // Decode both frames as the stream does; a reference decoder decodes the packet.
        PjmediaCodecExtendedOp* ext = Codec::GetCodecExtendedOp(c);
        std::vector<short> out(2 * 960, 0);
        for (int i = 0; i < 2; ++i)
        {
            pjmedia_frame o{};
            o.buf = out.data() + i * 960;
            o.size = 1920;
            // The sequence numbers 10 and 11 follow each other as they would from the jitter
            // buffer, which is null here. Each call has room for 960 mono samples, 1920 bytes.
            CodecExtDecode d{c, &two[i], 1920, &o, 10 + i, 0, nullptr};
            ASSERT_EQ(ext->ext_decode(&d), PJ_SUCCESS) << i;
            EXPECT_EQ(o.size, 1920u);
        }
        Opus::Decoder ref(48000, 1);
        std::vector<short> whole(1920);
        CvDsp::RawFrame<short> wf(whole.data(), 1920);
        ASSERT_TRUE(ref.Decode(joined.data(), static_cast<int>(joined.size()), wf, false).Ok());
        // The samples must match exactly. An Opus decoder carries state from one packet to the
        // next, so decoding this packet a second time for its second half would give other samples
        // than the reference.
        EXPECT_EQ(out, whole);
        // The counter follows the two ext_decode calls, although the packet went through the
        // decoder once.
        EXPECT_EQ(Of(c).Stats().m_decode, 2u);
        EXPECT_EQ(Of(c).Stats().m_decodeOk, 2u);
    }

    TEST(OpusCodec, ModifyIsRefusedAndBadPayloadDropped)
    {
        FactoryEnv f;
        pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
        pjmedia_codec_param p = f.DefaultParam(OpusInfo(16000, 1, 104));
        EXPECT_EQ(pjmedia_codec_modify(c, &p), PJMEDIA_CODEC_EUNSUP);

        // The low two bits are 3, a code that requires a frame count in the next byte. The packet
        // ends before it, so parse must refuse it.
        unsigned char bad[] = {0x03};
        pjmedia_frame frames[4];
        unsigned cnt = 4;
        pj_timestamp ts{};
        EXPECT_EQ(c->op->parse(c, bad, sizeof(bad), &ts, &cnt, frames), PJMEDIA_CODEC_EUNSUP);
    }

    TEST(OpusCodec, StereoDecodeFillsBothChannels)
    {
        FactoryEnv f;
        pjmedia_codec* c = f.Open(OpusInfo(48000, 2, 106));
        const auto mono = TestSupport::Tone(48000, 700.0, 960);
        std::vector<short> stereo(1920);
        // Samples are interleaved, left and right in turn, so 20 ms takes 2 * 960 = 1920 of them.
        for (int i = 0; i < 960; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
        auto pkt = Encode(c, stereo.data(), 1920);
        Receiver rx(f.Env(), c, 3840, 2);
        std::vector<short> out;
        bool decoded = false;
        // The jitter buffer hands out nothing until it has its prefetch, so the first calls may
        // yield no decoded frame. The same packet is repeated with rising sequence numbers, as
        // only status and size are checked: 960 samples * 2 channels * 2 bytes = 3840.
        for (int seq = 1; seq <= 6 && !decoded; ++seq)
        {
            rx.Put(pkt, seq, static_cast<unsigned>(seq * 960));
            decoded = rx.Get(out) == Receiver::Event::Decoded;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(rx.LastStatus(), PJ_SUCCESS);
        EXPECT_EQ(rx.LastSize(), 3840u) << "both channels of 20 ms";
    }

    // A separate function because the comma in the packet's braces would split the macro's
    // argument. The codec is allocated but not opened, so its clock rate is still unset.
    void ParseBeforeOpen()
    {
        FactoryEnv f;
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        pjmedia_codec* c = nullptr;
        pjmedia_codec_mgr_alloc_codec(f.Env().Mgr(), &info, &c);
        // The low two bits of 0x08 are 0, a packet of one frame; its form is valid, so the failure
        // comes from the missing open alone.
        unsigned char pkt[] = {0x08, 0x00};
        pjmedia_frame frames[2];
        unsigned cnt = 2;
        pj_timestamp ts{};
        c->op->parse(c, pkt, sizeof(pkt), &ts, &cnt, frames);
    }

    TEST(OpusCodec, LifecycleFaultsAreFatal)
    {
        EXPECT_ESS_ASSERT(
            {
                FactoryEnv f;
                pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
                pjmedia_codec_close(c);
                pjmedia_codec_close(c);
            },
            "!p->m_closed");
        EXPECT_ESS_ASSERT(ParseBeforeOpen(), "p.m_clockRate");
        EXPECT_ESS_FATAL(
            {
                FactoryEnv f;
                pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
                pjmedia_frame o{};
                c->op->recover(c, 640, &o);
            },
            "Unimplemented!");
    }

    TEST(OpusCodec, ForeignCodecGetsNoExtension)
    {
        FactoryEnv f;
        // The table is empty and not our factory's. A null answer tells the caller to treat the
        // codec as one without extensions.
        pjmedia_codec_op op{};
        pjmedia_codec other{};
        other.op = &op;
        EXPECT_EQ(Codec::GetCodecExtendedOp(&other), nullptr);
    }
}
