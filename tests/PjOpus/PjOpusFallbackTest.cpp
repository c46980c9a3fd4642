/*
 * Tests the codec factory that pj_opus_init registers, mostly by calling the codec's operation
 * table as a pjmedia stream would. The fixture gives each test its own endpoint with the factory
 * registered; Open takes a codec through alloc, init and open, and Release closes it and gives it
 * back. Expected results come from libopus itself: packets are built with its encoder and
 * repacketizer, and decoded audio is compared sample for sample with what a separate decoder makes
 * of the same packet. Other tests skip a step of that order, or destroy the endpoint early, to
 * check what the codec does then.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include <opus/opus.h>

#include "Opus/OpusCpp.h"
#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/pj_opus.h"

namespace
{
    using namespace PjOpusTest;

    class Fallback : public testing::Test
    {
    protected:
        // EXPECT, because gtest's ASSERT macros return from the function and so cannot be used in
        // a constructor.
        Fallback() { EXPECT_EQ(PjOpus::pj_opus_init(m_env.Endpt()), PJ_SUCCESS); }

        // Gives an opened 16 kHz mono codec, whose 20 ms frame is 320 samples or 640 bytes. It
        // returns a value, so the checks are EXPECTs: after a failure the test goes on.
        pjmedia_codec* Open(const std::vector<std::pair<const char*, const char*>>& encFmtp = {})
        {
            const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
            pjmedia_codec* c = nullptr;
            EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS);
            pjmedia_codec_param p{};
            EXPECT_EQ(pjmedia_codec_mgr_get_default_param(m_env.Mgr(), &info, &p), PJ_SUCCESS);
            // Only the encoder's parameters change; those for decoding stay at the factory's
            // defaults.
            SetFmtp(p.setting.enc_fmtp, encFmtp);
            EXPECT_EQ(pjmedia_codec_init(c, m_env.Pool()), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_codec_open(c, &p), PJ_SUCCESS);
            return c;
        }

        // Close comes first, as the codec belongs to the factory again after dealloc and may be
        // handed to the next caller.
        void Release(pjmedia_codec* c)
        {
            pjmedia_codec_close(c);
            pjmedia_codec_mgr_dealloc_codec(m_env.Mgr(), c);
        }

        // gtest builds a new fixture for each test, so no endpoint or registration carries over. A
        // test may destroy the endpoint early, as CodecOutlivesTheFactory does.
        PjEnv m_env;
    };

    // A 40 ms packet of two 20 ms frames as libopus makes it (a repacketized pair).
    std::vector<unsigned char> TwoFramePacket(unsigned rate, unsigned spf)
    {
        Opus::EncoderParams p;
        p.m_sampleRate = rate;
        p.m_bitrate = 32000;
        Opus::Encoder enc(p);
        // One tone spans both frames, and one encoder takes the halves in order, so the second
        // frame continues the first.
        const auto tone = TestSupport::Tone(rate, 450.0, 2 * spf);
        std::vector<unsigned char> a(400), b(400);
        auto ra = enc.Encode(CvDsp::RawFrame<short>(const_cast<short*>(tone.data()), spf), a.data(), 400);
        auto rb = enc.Encode(CvDsp::RawFrame<short>(const_cast<short*>(tone.data()) + spf, spf), b.data(), 400);
        // The repacketizer keeps pointers to the frames it is given, not copies, so a and b must
        // stay alive and unchanged until opus_repacketizer_out has run.
        OpusRepacketizer* rp = opus_repacketizer_create();
        opus_repacketizer_cat(rp, a.data(), static_cast<opus_int32>(*ra.m_value));
        opus_repacketizer_cat(rp, b.data(), static_cast<opus_int32>(*rb.m_value));
        std::vector<unsigned char> out(1000);
        const int n = opus_repacketizer_out(rp, out.data(), 1000);
        opus_repacketizer_destroy(rp);
        // libopus reports errors as negative numbers; these become an empty packet instead of a
        // huge size.
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        return out;
    }

    // The split must not alter the audio: the two halves, decoded one by one, have to equal the
    // packet decoded in a single call by a fresh decoder.
    TEST_F(Fallback, TwoFramePacketIsDecodedOnceAndSplit)
    {
        pjmedia_codec* c = Open();
        auto pkt = TwoFramePacket(16000, 320);
        pjmedia_frame frames[1];
        unsigned room = 1;
        pj_timestamp ts;
        ts.u64 = 3200;
        // The count goes in as the room in the array and comes out as the entries filled. With
        // room for one, the second frame of the packet must not be written.
        ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, &room, frames), PJ_SUCCESS);
        EXPECT_EQ(room, 1u) << "never more entries than the array holds";

        pjmedia_frame two[4];
        unsigned cnt = 4;
        ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, &cnt, two), PJ_SUCCESS);
        ASSERT_EQ(cnt, 2u);
        // The second frame starts 320 samples after the first: 3200 + 320 = 3520.
        EXPECT_EQ(two[1].timestamp.u64, 3520u);

        Opus::Decoder ref(16000, 1);
        std::vector<short> whole(640);
        CvDsp::RawFrame<short> wf(whole.data(), 640);
        ASSERT_TRUE(ref.Decode(pkt.data(), static_cast<int>(pkt.size()), wf, false).Ok());

        std::vector<short> out(640, 0);
        for (int i = 0; i < 2; ++i)
        {
            pjmedia_frame o{};
            // Each half lands behind the other: frame 1 starts at sample 320, and each call is
            // offered 640 bytes, exactly one frame.
            o.buf = out.data() + i * 320;
            ASSERT_EQ(c->op->decode(c, &two[i], 640, &o), PJ_SUCCESS) << i;
            EXPECT_EQ(o.size, 640u);
        }
        EXPECT_EQ(out, whole);

        pjmedia_frame o{};
        std::vector<short> small(100);
        o.buf = small.data();
        // 200 bytes are offered where the frame needs 640, so the codec must refuse instead of
        // writing past the 100 samples.
        EXPECT_EQ(c->op->decode(c, &two[0], 200, &o), PJ_ETOOSMALL);
        Release(c);
    }

    // Parameters after "useinbandfec" are read too: the bitrate shows in the packet sizes.
    TEST_F(Fallback, FmtpAfterInbandFecIsRead)
    {
        const auto speech = TestSupport::SpeechLike(16000, 1.0);
        // Mean packet size over the whole 20 ms frames of the signal; a remainder shorter than 320
        // samples is neither encoded nor counted.
        auto averageSize = [&](pjmedia_codec* c) {
            std::size_t total = 0;
            for (std::size_t i = 0; i + 320 <= speech.size(); i += 320) total += Encode(c, speech.data() + i, 320).size();
            return total / (speech.size() / 320);
        };
        // The order matters: the bitrate stands behind useinbandfec, so a reader that stops at the
        // first match would miss it.
        pjmedia_codec* fecFirst = Open({{"useinbandfec", "1"}, {"maxaveragebitrate", "64000"}});
        pjmedia_codec* plain = Open();
        // At 64000 bit/s a 20 ms packet averages about 160 bytes, so the codec with default
        // parameters has to stay below about 80.
        EXPECT_GT(averageSize(fecFirst), averageSize(plain) * 2);
        Release(fecFirst);
        Release(plain);
    }

    // A recycled codec decodes its first packet even when the packet looks like the last
    // one of its previous life (same buffer, same timestamp).
    TEST_F(Fallback, RecycledCodecStartsClean)
    {
        const auto tone = TestSupport::Tone(16000, 450.0, 320);
        // Declared outside the loop so that both lives parse a packet at the same address;
        // together with the fixed timestamp, nothing in the frame's position tells them apart.
        std::vector<unsigned char> buf(1500);
        pj_timestamp ts;
        ts.u64 = 640;
        for (int life = 0; life < 2; ++life)
        {
            pjmedia_codec* c = Open();
            auto pkt = Encode(c, tone.data(), 320);
            std::copy(pkt.begin(), pkt.end(), buf.begin());
            pjmedia_frame frames[2];
            unsigned cnt = 2;
            ASSERT_EQ(c->op->parse(c, buf.data(), pkt.size(), &ts, &cnt, frames), PJ_SUCCESS);
            std::vector<short> out(320, 0);
            pjmedia_frame o{};
            o.buf = out.data();
            ASSERT_EQ(c->op->decode(c, &frames[0], 640, &o), PJ_SUCCESS) << life;
            // The output starts as zeros, so a decode that took the packet for one already done
            // and wrote nothing would leave the sum at 0.
            long energy = 0;
            for (short s : out) energy += std::abs(s);
            EXPECT_GT(energy, 0) << "life " << life;
            Release(c);
        }
    }

    // The frame is built by hand instead of by parse, which lets it name an index the packet does
    // not have.
    TEST_F(Fallback, FrameBeyondThePacketIsRefused)
    {
        pjmedia_codec* c = Open();
        const auto tone = TestSupport::Tone(16000, 450.0, 320);
        auto pkt = Encode(c, tone.data(), 320);
        pjmedia_frame f{};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = pkt.data();
        f.size = pkt.size();
        f.bit_info = 0x12340001;    // index 1 of a one-frame packet
        std::vector<short> out(640);
        pjmedia_frame o{};
        o.buf = out.data();
        // The room is 1280 bytes, twice what a 20 ms frame needs, so the refusal cannot come from
        // a buffer that is too small.
        EXPECT_EQ(c->op->decode(c, &f, 1280, &o), PJMEDIA_CODEC_EFAILED);
        Release(c);
    }

    // The codec manager asks the registered factories in turn whether they take a codec, so a
    // successful allocation shows that the factory matched the upper-case name.
    TEST_F(Fallback, TestAllocIgnoresCase)
    {
        pjmedia_codec_info info = OpusInfo(48000, 1, 104);
        info.encoding_name = pj_str(const_cast<char*>("OPUS"));
        pjmedia_codec* c = nullptr;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS);
        if (c) pjmedia_codec_mgr_dealloc_codec(m_env.Mgr(), c);
    }

    // The endpoint (and with it the codec manager and the factory) goes while a codec is still
    // held: the codec works on and is given back afterwards, and a new endpoint registers the
    // factory again. Released pools are freed at once here (no pool cache), so a codec left
    // in a released pool is a use after free.
    TEST_F(Fallback, CodecOutlivesTheFactory)
    {
        pjmedia_codec* held = Open();
        // Kept because the codec manager goes with the endpoint: the codec can later be given back
        // only through the factory's own operation.
        pjmedia_codec_factory* factory = held->factory;
        m_env.DestroyEndpt();

        PjEnv next;
        ASSERT_EQ(PjOpus::pj_opus_init(next.Endpt()), PJ_SUCCESS);
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        pjmedia_codec* fresh = nullptr;
        ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(next.Mgr(), &info, &fresh), PJ_SUCCESS);
        // The held codec is still in use, so the new endpoint must get a different one.
        EXPECT_NE(fresh, held);

        const auto tone = TestSupport::Tone(16000, 450.0, 320);
        EXPECT_FALSE(Encode(held, tone.data(), 320).empty());
        std::vector<short> out(320);
        pjmedia_frame o{};
        o.buf = out.data();
        EXPECT_EQ(held->op->recover(held, 640, &o), PJ_SUCCESS);
        // Close and dealloc go straight through the operation tables, as the manager that
        // allocated this codec no longer exists.
        EXPECT_EQ(held->op->close(held), PJ_SUCCESS);
        EXPECT_EQ(factory->op->dealloc_codec(factory, held), PJ_SUCCESS);
        // This one was never opened, so it goes back without a close.
        EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(next.Mgr(), fresh), PJ_SUCCESS);
    }

    // One 20 ms packet of a tone at 16 kHz mono, from libopus itself.
    std::vector<unsigned char> TonePacket()
    {
        Opus::EncoderParams p;
        Opus::Encoder enc(p);
        const auto tone = TestSupport::Tone(16000, 450.0, 320);
        std::vector<unsigned char> pkt(400);
        auto r = enc.Encode(CvDsp::RawFrame<short>(const_cast<short*>(tone.data()), 320), pkt.data(), 400);
        // A failed encode gives an empty packet, which the caller checks for before using it.
        pkt.resize(r.Ok() ? static_cast<std::size_t>(*r.m_value) : 0);
        return pkt;
    }

    // A codec not opened since it was allocated, new or given back after a call, has no
    // encoder, decoder or sample size: what a former call made lies in a pool released with it.
    TEST_F(Fallback, UnopenedCodecRefusesEveryOperation)
    {
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        const auto tone = TestSupport::Tone(16000, 450.0, 320);
        auto pkt = TonePacket();
        ASSERT_FALSE(pkt.empty());
        struct Case
        {
            const char* name;
            bool afterCall;
        };
        // The same checks run on a brand-new codec and on one that has already decoded, where
        // leftovers of the former call could be mistaken for a usable state.
        for (const Case& k : {Case{"never opened", false}, Case{"recycled after a call", true}})
        {
            pjmedia_codec* former = nullptr;
            if (k.afterCall)
            {
                former = Open();
                std::vector<short> out(320);
                pjmedia_frame in{}, o{};
                in.buf = pkt.data();
                in.size = pkt.size();
                o.buf = out.data();
                // A real decode before the release makes sure the former call had a working
                // decoder.
                ASSERT_EQ(former->op->decode(former, &in, 640, &o), PJ_SUCCESS);
                Release(former);
            }
            pjmedia_codec* c = nullptr;
            ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS) << k.name;
            if (k.afterCall)
            {
                // Without this the second case could pass on a new codec and prove nothing about
                // recycling.
                EXPECT_EQ(c, former) << "the codec given back is handed out again";
            }

            std::vector<short> out(320);
            pjmedia_frame o{};
            o.buf = out.data();
            // Set to audio beforehand, so that finding NONE afterwards proves the codec itself
            // marked the output as empty.
            o.type = PJMEDIA_FRAME_TYPE_AUDIO;
            EXPECT_NE(c->op->recover(c, 640, &o), PJ_SUCCESS) << k.name;
            EXPECT_EQ(o.type, PJMEDIA_FRAME_TYPE_NONE) << k.name;
            EXPECT_EQ(o.size, 0u) << k.name;

            pjmedia_frame coded{};
            coded.type = PJMEDIA_FRAME_TYPE_AUDIO;
            coded.buf = pkt.data();
            coded.size = pkt.size();
            o = pjmedia_frame{};
            o.buf = out.data();
            o.type = PJMEDIA_FRAME_TYPE_AUDIO;
            // The packet is valid and the room fits its 320 samples, which leaves the missing open
            // as the reason to refuse.
            EXPECT_EQ(c->op->decode(c, &coded, 640, &o), PJ_EINVALIDOP) << k.name;
            EXPECT_EQ(o.type, PJMEDIA_FRAME_TYPE_NONE) << k.name;
            EXPECT_EQ(o.size, 0u) << k.name;

            pjmedia_frame in{};
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = const_cast<short*>(tone.data());
            in.size = 640;
            std::vector<unsigned char> sent(400);
            pjmedia_frame e{};
            e.buf = sent.data();
            EXPECT_NE(c->op->encode(c, &in, 400, &e), PJ_SUCCESS) << k.name;
            EXPECT_EQ(e.size, 0u) << k.name;
            // No close here, since this codec was never opened.
            pjmedia_codec_mgr_dealloc_codec(m_env.Mgr(), c);
        }
    }

    // A stereo call: libopus reads and writes the samples of both channels, interleaved, so
    // every buffer holds twice the samples per channel. Each buffer here has a guard behind
    // the room the codec is given.
    TEST_F(Fallback, StereoCallKeepsToItsBuffers)
    {
        constexpr unsigned rate = 48000, spf = 960;
        // A fixed pattern behind the permitted room; a sample there that differs afterwards was
        // written by the codec.
        constexpr short guard = 0x5A5A;
        const pjmedia_codec_info info = OpusInfo(rate, 2, 104);
        pjmedia_codec* c = nullptr;
        ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS);
        pjmedia_codec_param p{};
        ASSERT_EQ(c->factory->op->default_attr(c->factory, &info, &p), PJ_SUCCESS);
        // Rate and channel count are set by hand, so the stereo call does not depend on what
        // default_attr filled in.
        p.info.clock_rate = rate;
        p.info.channel_cnt = 2;
        ASSERT_EQ(pjmedia_codec_init(c, m_env.Pool()), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_open(c, &p), PJ_SUCCESS);

        // Encode: one 20 ms frame of both channels is a 20 ms packet.
        const auto left = TestSupport::Tone(rate, 450.0, 2 * spf);
        // A different tone per channel makes swapped or mixed channels show up when the decoded
        // audio is compared.
        const auto right = TestSupport::Tone(rate, 700.0, 2 * spf);
        std::vector<short> both;
        for (unsigned i = 0; i < 2 * spf; ++i)
        {
            both.push_back(left[i]);
            both.push_back(right[i]);
        }
        // The count covers both channels: 1920 values are 960 per channel, or 20 ms. Taken as
        // samples per channel, they would make a 40 ms packet and fail the check below.
        const auto sent = Encode(c, both.data(), 2 * spf);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(opus_packet_get_nb_samples(sent.data(), static_cast<opus_int32>(sent.size()), rate),
                  static_cast<int>(spf));

        // Decode: a 40 ms packet, frame by frame, as libopus decodes it whole.
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(rate, 2, OPUS_APPLICATION_VOIP, &err);
        ASSERT_EQ(err, OPUS_OK);
        std::vector<unsigned char> pkt(1500);
        // libopus counts per channel here, so 2 * spf = 1920 is 40 ms and reads all 3840 values of
        // both.
        const int n = opus_encode(enc, both.data(), 2 * spf, pkt.data(), static_cast<opus_int32>(pkt.size()));
        opus_encoder_destroy(enc);
        ASSERT_GT(n, 0);
        pkt.resize(static_cast<std::size_t>(n));
        OpusDecoder* dec = opus_decoder_create(rate, 2, &err);
        ASSERT_EQ(err, OPUS_OK);
        std::vector<short> whole(4 * spf);
        const int got = opus_decode(dec, pkt.data(), n, whole.data(), 2 * spf, 0);
        opus_decoder_destroy(dec);
        ASSERT_EQ(got, static_cast<int>(2 * spf));

        pjmedia_frame frames[4];
        unsigned cnt = 4;
        pj_timestamp ts;
        ts.u64 = 0;
        ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, &cnt, frames), PJ_SUCCESS);
        ASSERT_GE(cnt, 1u);
        // Works for either layout of the 40 ms: one frame gives 3840 samples, two frames give 1920
        // each.
        const unsigned frameSamples = 4 * spf / cnt;    // of both channels
        std::vector<short> decoded;
        for (unsigned i = 0; i < cnt; ++i)
        {
            // Twice the room the codec is told about: the first half takes the frame, the second
            // half must still hold the guard.
            std::vector<short> out(2 * frameSamples, guard);
            pjmedia_frame o{};
            o.buf = out.data();
            ASSERT_EQ(c->op->decode(c, &frames[i], frameSamples * 2, &o), PJ_SUCCESS) << i;
            ASSERT_EQ(o.size, frameSamples * 2) << "frame " << i << " holds both channels";
            decoded.insert(decoded.end(), out.begin(), out.begin() + frameSamples);
            EXPECT_TRUE(std::all_of(out.begin() + frameSamples, out.end(), [](short s) { return s == guard; })) << i;
        }
        EXPECT_EQ(decoded, whole);

        // Recover: 20 ms of both channels into room for exactly that.
        std::vector<short> concealed(4 * spf, guard);
        pjmedia_frame o{};
        o.buf = concealed.data();
        // The size is in bytes: 960 samples * 2 channels * 2 bytes = 3840, half of the buffer.
        ASSERT_EQ(c->op->recover(c, 2 * spf * 2, &o), PJ_SUCCESS);
        EXPECT_EQ(o.size, 2 * spf * 2);
        EXPECT_TRUE(std::all_of(concealed.begin() + 2 * spf, concealed.end(), [](short s) { return s == guard; }))
            << "concealment wrote past the room it was given";
        Release(c);
    }

    // libopus carries 16-bit samples only.
    TEST_F(Fallback, OpenRefusesOtherSampleSizes)
    {
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        pjmedia_codec* c = nullptr;
        ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS);
        pjmedia_codec_param p{};
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_env.Mgr(), &info, &p), PJ_SUCCESS);
        // Only the sample size is changed in otherwise default parameters, so it alone can cause
        // the refusal. The codec never opens and goes back without a close.
        for (unsigned bits : {8u, 24u, 32u})
        {
            p.info.pcm_bits_per_sample = bits;
            EXPECT_EQ(pjmedia_codec_open(c, &p), PJ_EINVAL) << bits;
        }
        pjmedia_codec_mgr_dealloc_codec(m_env.Mgr(), c);
    }

    // Announces as many codecs as the codec manager has room for, so that no other factory fits.
    struct FillerFactory
    {
        // Refuses every codec, so an allocation is never served by the filler while it takes up
        // the table.
        static pj_status_t TestAlloc(pjmedia_codec_factory*, const pjmedia_codec_info*) { return PJMEDIA_CODEC_EUNSUP; }
        static pj_status_t DefaultAttr(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec_param*)
        {
            return PJMEDIA_CODEC_EUNSUP;
        }
        // On entry count is the room the manager offers. It is left as it is, which claims all of
        // that room.
        static pj_status_t Enum(pjmedia_codec_factory*, unsigned* count, pjmedia_codec_info codecs[])
        {
            for (unsigned i = 0; i < *count; ++i)
            {
                pj_bzero(&codecs[i], sizeof(codecs[i]));
                codecs[i].type = PJMEDIA_TYPE_AUDIO;
                // Stays in 96 to 127 and wraps: entry 33 gets 97 again. The clock rate is what
                // makes each entry different, 8033 for that one.
                codecs[i].pt = 96 + i % 32;
                codecs[i].encoding_name = pj_str(const_cast<char*>("filler"));
                codecs[i].clock_rate = 8000 + i;
                codecs[i].channel_cnt = 1;
            }
            return PJ_SUCCESS;
        }
        static pj_status_t Alloc(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec**)
        {
            return PJMEDIA_CODEC_EUNSUP;
        }
        static pj_status_t Dealloc(pjmedia_codec_factory*, pjmedia_codec*) { return PJ_SUCCESS; }
        static pj_status_t Destroy() { return PJ_SUCCESS; }

        // Filled by position, so the functions must stand in the order in which pjmedia declares
        // the operations.
        pjmedia_codec_factory_op op{&TestAlloc, &DefaultAttr, &Enum, &Alloc, &Dealloc, &Destroy};
        pjmedia_codec_factory factory{};
        // The factory points into this same object, so a filler must not be copied: the copy would
        // still use the operations of the first. It is registered by address and has to stay put
        // until it is unregistered.
        FillerFactory() { factory.op = &op; }
    };

    // An init that fails keeps nothing: the next init registers the factory for real.
    TEST(FallbackInit, FailedInitIsNotRememberedAsDone)
    {
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        {
            PjEnv env;
            EXPECT_NE(PjOpus::pj_opus_init(nullptr), PJ_SUCCESS) << "no endpoint, no codec manager";
            ASSERT_EQ(PjOpus::pj_opus_init(env.Endpt()), PJ_SUCCESS);
            pjmedia_codec* c = nullptr;
            ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(env.Mgr(), &info, &c), PJ_SUCCESS);
            pjmedia_codec_mgr_dealloc_codec(env.Mgr(), c);
        }
        {
            PjEnv env;
            FillerFactory filler;
            ASSERT_EQ(pjmedia_codec_mgr_register_factory(env.Mgr(), &filler.factory), PJ_SUCCESS);
            EXPECT_EQ(PjOpus::pj_opus_init(env.Endpt()), PJ_ETOOMANY);
            // Makes room in the table again. It also has to happen before the block ends, as
            // filler is destroyed before env and the manager would be left with a dangling
            // factory.
            ASSERT_EQ(pjmedia_codec_mgr_unregister_factory(env.Mgr(), &filler.factory), PJ_SUCCESS);
            ASSERT_EQ(PjOpus::pj_opus_init(env.Endpt()), PJ_SUCCESS);
            pjmedia_codec* c = nullptr;
            // A success code from init could also mean "already done"; only an allocation shows
            // that the factory is in this manager.
            ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(env.Mgr(), &info, &c), PJ_SUCCESS) << "registered by now";
            pjmedia_codec_mgr_dealloc_codec(env.Mgr(), c);
        }
    }
}
