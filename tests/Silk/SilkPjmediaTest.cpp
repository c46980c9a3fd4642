// pjmedia's own SILK codec wrapper over our library: where its factory sits among pjmedia's
// built-in codecs (after L16, before the engine's own registered through the hook), which
// entries it offers, a real packet parsed, decoded and concealed through the wrapper, and a
// steady tone that comes back after payloads that are not SILK and after lost frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "SilkBitstreamFile.h"
#include "VdiSonorel/ToneCheck.h"

namespace
{
#if PJMEDIA_HAS_SILK_CODEC
    // The factory list as the hook sees it: everything built in is registered by then.
    std::vector<std::string> g_factoriesAtHook;

    std::vector<std::string> FactoryNames(pjmedia_codec_mgr* mgr)
    {
        std::vector<std::string> names;
        for (pjmedia_codec_factory* f = mgr->factory_list.next; f != &mgr->factory_list; f = f->next)
        {
            pjmedia_codec_info info[16];
            unsigned count = PJ_ARRAY_SIZE(info);
            if (f->op->enum_info(f, &count, info) == PJ_SUCCESS && count > 0)
                names.emplace_back(info[0].encoding_name.ptr, info[0].encoding_name.slen);
            else
                names.emplace_back("?");
        }
        return names;
    }

    pjmedia_endpt* g_endpt = nullptr;

    pj_status_t RecordFactories(pjmedia_endpt* endpt)
    {
        g_factoriesAtHook = FactoryNames(pjmedia_endpt_get_codec_mgr(endpt));
        return PJ_SUCCESS;
    }

    class SilkPjmedia : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            g_endpt = m_endpt;
            pjmedia_audio_codecs_reg_hook = &RecordFactories;
            ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
            pjmedia_audio_codecs_reg_hook = nullptr;
            m_mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
            m_pool = pjmedia_endpt_create_pool(m_endpt, "silktest", 4000, 4000);
        }

        void TearDown() override
        {
            pjmedia_audio_codecs_reg_hook = nullptr;
            if (m_pool)
                pj_pool_release(m_pool);
            if (m_endpt)
                pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }

        unsigned Find(const char* id, pjmedia_codec_info* info, unsigned* prio)
        {
            pj_str_t s = pj_str(const_cast<char*>(id));
            const pjmedia_codec_info* found[4] = {};
            unsigned prios[4] = {};
            unsigned count = 4;
            if (pjmedia_codec_mgr_find_codecs_by_id(m_mgr, &s, &count, found, prios) != PJ_SUCCESS || count == 0)
                return 0;
            *info = *found[0];
            *prio = prios[0];
            return count;
        }

        // A codec of `info` made and opened with `param`, as a stream does.
        pj_status_t Open(const pjmedia_codec_info& info, pjmedia_codec_param param, pjmedia_codec** codec)
        {
            pj_status_t status = pjmedia_codec_mgr_alloc_codec(m_mgr, &info, codec);
            if (status == PJ_SUCCESS) status = pjmedia_codec_init(*codec, m_pool);
            if (status == PJ_SUCCESS) status = pjmedia_codec_open(*codec, &param);
            return status;
        }

        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        pjmedia_codec_mgr* m_mgr = nullptr;
        pj_pool_t* m_pool = nullptr;
    };

    TEST_F(SilkPjmedia, RegisteredAfterTheBuiltInsAndBeforeTheHook)
    {
        // Speex, (iLBC: no source in this tree), GSM, G.711, G.722, L16, SILK; then the hook.
        const std::vector<std::string> expected = {"speex", "GSM", "PCMU", "G722", "L16", "SILK"};
        EXPECT_EQ(g_factoriesAtHook, expected);
        EXPECT_EQ(FactoryNames(m_mgr), expected);
    }

    TEST_F(SilkPjmedia, OffersTheNarrowAndWidebandEntriesOnly)
    {
        for (const char* id : {"SILK/8000", "SILK/16000"})
        {
            pjmedia_codec_info info;
            unsigned prio = 0;
            ASSERT_EQ(Find(id, &info, &prio), 1u) << id;
            EXPECT_GT(prio, 0u) << id;
            EXPECT_EQ(info.channel_cnt, 1u);
        }
        for (const char* id : {"SILK/12000", "SILK/24000"})
        {
            pjmedia_codec_info info;
            unsigned prio = 0;
            EXPECT_EQ(Find(id, &info, &prio), 0u) << id;
        }
    }

    TEST_F(SilkPjmedia, WrapperParsesDecodesAndConcealsARealPacket)
    {
        pjmedia_codec_info info;
        unsigned prio = 0;
        ASSERT_EQ(Find("SILK/16000", &info, &prio), 1u);
        pjmedia_codec_param param;
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, &info, &param), PJ_SUCCESS);
        pjmedia_codec* codec = nullptr;
        ASSERT_EQ(Open(info, param, &codec), PJ_SUCCESS);

        std::vector<std::vector<std::uint8_t>> packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
        ASSERT_GE(packets.size(), 20u);
        std::vector<pj_int16_t> pcm(320);
        // The wrapper tags a packet's frames by its timestamp's low 16 bits and the low byte of
        // its address, and knows a packet it decoded by that tag. Each packet here passes
        // through one receive buffer at an address ending in 0x00, from timestamp 0: the first
        // one's tag is all zero bits, which a new codec took for the one it had decoded, and it
        // dropped the packet.
        alignas(256) std::uint8_t held[1500];
        pj_timestamp ts;
        ts.u64 = 0;
        for (std::size_t i = 0; i < 20; ++i)
        {
            ASSERT_LE(packets[i].size(), sizeof held);
            std::copy(packets[i].begin(), packets[i].end(), held);
            pjmedia_frame frames[8];
            unsigned count = PJ_ARRAY_SIZE(frames);
            ASSERT_EQ(pjmedia_codec_parse(codec, held, packets[i].size(), &ts, &count, frames), PJ_SUCCESS);
            ASSERT_EQ(count, 2u) << "packet " << i;
            for (unsigned f = 0; f < count; ++f)
            {
                pjmedia_frame out{};
                out.buf = pcm.data();
                out.size = pcm.size() * sizeof(pj_int16_t);
                ASSERT_EQ(pjmedia_codec_decode(codec, &frames[f], static_cast<unsigned>(out.size), &out), PJ_SUCCESS);
                EXPECT_EQ(out.size, 640u);
                EXPECT_EQ(out.type, PJMEDIA_FRAME_TYPE_AUDIO);
            }
            ts.u64 += 640;
        }
        pjmedia_frame lost{};
        lost.buf = pcm.data();
        lost.size = pcm.size() * sizeof(pj_int16_t);
        ASSERT_EQ(pjmedia_codec_recover(codec, static_cast<unsigned>(lost.size), &lost), PJ_SUCCESS);
        EXPECT_EQ(lost.size, 640u);

        EXPECT_EQ(pjmedia_codec_close(codec), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, codec), PJ_SUCCESS);
    }

    // The wrapper knows a packet whose frames it decoded by a tag of its timestamp; a stream
    // parses every packet from one receive buffer, so with the address's low byte in the tag
    // it held only the timestamp's low 16 bits. The next packet decoded after a gap of a
    // multiple of 65536 ticks (20.48 s at 16 kHz: a silence the sender sent nothing in, a
    // long loss) was taken for the last one: its first frame failed and its second played the
    // last packet's.
    TEST_F(SilkPjmedia, PacketAfterAGapOfAnyLengthIsDecoded)
    {
        pjmedia_codec_info info;
        unsigned prio = 0;
        ASSERT_EQ(Find("SILK/16000", &info, &prio), 1u);
        const auto packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
        ASSERT_GE(packets.size(), 20u);
        struct Gap
        {
            pj_uint32_t ticks;
            unsigned concealed;    // frames concealed in it
        };
        for (const Gap gap : {Gap{5 * 640, 0}, Gap{5u * 65536, 0}, Gap{5u * 65536, 4}, Gap{10u * 65536, 4}})
        {
            SCOPED_TRACE(std::to_string(gap.ticks) + " ticks, " + std::to_string(gap.concealed) + " concealed");
            pjmedia_codec_param param;
            ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, &info, &param), PJ_SUCCESS);
            pjmedia_codec* codec = nullptr;
            ASSERT_EQ(Open(info, param, &codec), PJ_SUCCESS);
            // A packet's frames, decoded; a frame that failed is empty.
            const auto decodeAt = [&](const std::vector<std::uint8_t>& packet, pj_uint32_t at) {
                alignas(256) static std::uint8_t held[1500];
                std::vector<std::vector<pj_int16_t>> out;
                if (packet.size() > sizeof held) return out;
                std::copy(packet.begin(), packet.end(), held);
                pj_timestamp ts;
                ts.u64 = at;
                pjmedia_frame frames[8];
                unsigned count = PJ_ARRAY_SIZE(frames);
                if (pjmedia_codec_parse(codec, held, packet.size(), &ts, &count, frames) != PJ_SUCCESS) return out;
                for (unsigned f = 0; f < count; ++f)
                {
                    std::vector<pj_int16_t> pcm(320);
                    pjmedia_frame o{};
                    o.buf = pcm.data();
                    o.size = pcm.size() * sizeof(pj_int16_t);
                    if (pjmedia_codec_decode(codec, &frames[f], static_cast<unsigned>(o.size), &o) != PJ_SUCCESS)
                        o.size = 0;
                    pcm.resize(o.size / sizeof(pj_int16_t));
                    out.push_back(pcm);
                }
                return out;
            };
            pj_uint32_t at = 12345 * 640;
            for (std::size_t i = 0; i < 10; ++i, at += 640) ASSERT_EQ(decodeAt(packets[i], at).size(), 2u);
            const auto last = decodeAt(packets[10], at);
            ASSERT_EQ(last.size(), 2u);
            for (unsigned c = 0; c < gap.concealed; ++c)
            {
                std::vector<pj_int16_t> pcm(320);
                pjmedia_frame o{};
                o.buf = pcm.data();
                o.size = pcm.size() * sizeof(pj_int16_t);
                EXPECT_EQ(pjmedia_codec_recover(codec, static_cast<unsigned>(o.size), &o), PJ_SUCCESS);
            }
            const auto next = decodeAt(packets[15], at + gap.ticks);
            ASSERT_EQ(next.size(), 2u);
            EXPECT_EQ(next[0].size(), 320u) << "the packet's first frame failed";
            EXPECT_NE(next[1], last[1]) << "the packet's second frame is the last packet's";
            EXPECT_EQ(pjmedia_codec_close(codec), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, codec), PJ_SUCCESS);
        }
    }

    // A tone's power in a stretch of decoded frames.
    double TonePower(const std::vector<pj_int16_t>& pcm, double rate, double hz)
    {
        const std::vector<std::int16_t> s(pcm.begin(), pcm.end());
        double energy = 0;
        for (std::int16_t x : s)
            energy += static_cast<double>(x) * x;
        return s.empty() ? 0.0 : ToneCheck::ToneShare(s, rate, hz) * energy / static_cast<double>(s.size());
    }

    // A call's steady tone through encoder and decoder of the wrapper, as a stream drives them:
    // a stranger's payloads with the call's payload type (parsed, then decoded; concealed when
    // the parser finds no frame), or lost frames concealed, take the place of the call's
    // packets for a while. Within a second of the call's packets again, the tone is back at
    // its level before. SILK at 8 kHz rebuilds this tone over 10-20 frames.
    TEST_F(SilkPjmedia, ASteadyToneComesBackAfterPayloadsThatAreNotSilkAndAfterLosses)
    {
        struct Case
        {
            const char* id;
            double rate;
            double hz;
            int hostile;  // frames of the stranger's payloads
            int lost;     // frames lost
        };
        const Case cases[] = {
            {"SILK/8000", 8000, 1150, 100, 0},   {"SILK/8000", 8000, 1150, 0, 12},
            {"SILK/8000", 8000, 2000, 100, 0},   {"SILK/16000", 16000, 1300, 100, 0},
            {"SILK/16000", 16000, 1300, 0, 12},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.id) + " at " + std::to_string(c.hz) + " Hz, " + std::to_string(c.hostile) +
                         " hostile, " + std::to_string(c.lost) + " lost");
            pjmedia_codec_info info;
            unsigned prio = 0;
            ASSERT_EQ(Find(c.id, &info, &prio), 1u);
            pjmedia_codec_param param;
            ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, &info, &param), PJ_SUCCESS);
            param.setting.vad = 0;
            pjmedia_codec* codecs[2] = {};
            for (pjmedia_codec*& codec : codecs) ASSERT_EQ(Open(info, param, &codec), PJ_SUCCESS);
            pjmedia_codec* enc = codecs[0];
            pjmedia_codec* dec = codecs[1];

            const unsigned spf = static_cast<unsigned>(c.rate) / 50;
            const int settled = 100, disturbed = std::max(c.hostile, c.lost), again = 50;
            std::vector<pj_int16_t> pcm(spf), out(spf), before, after;
            std::vector<std::uint8_t> packet(1500);
            std::mt19937 rng(7);
            pj_timestamp ts;
            ts.u64 = 12345;
            for (int f = 0; f < settled + disturbed + again; ++f)
            {
                for (unsigned i = 0; i < spf; ++i)
                    pcm[i] = static_cast<pj_int16_t>(2000 * std::sin(2 * M_PI * c.hz * (f * spf + i) / c.rate));
                pjmedia_frame in{}, coded{}, decoded{};
                in.type = PJMEDIA_FRAME_TYPE_AUDIO;
                in.buf = pcm.data();
                in.size = spf * sizeof(pj_int16_t);
                coded.buf = packet.data();
                coded.size = packet.size();
                ASSERT_EQ(pjmedia_codec_encode(enc, &in, static_cast<unsigned>(packet.size()), &coded), PJ_SUCCESS);
                std::vector<std::uint8_t> payload(packet.begin(), packet.begin() + static_cast<long>(coded.size));
                const bool disturbing = f >= settled && f < settled + disturbed;
                if (disturbing && c.hostile)
                {
                    payload.resize(1 + rng() % 200);
                    for (auto& b : payload)
                        b = static_cast<std::uint8_t>(rng());
                }
                decoded.buf = out.data();
                decoded.size = out.size() * sizeof(pj_int16_t);
                pjmedia_frame frames[16];
                unsigned count = PJ_ARRAY_SIZE(frames);
                const bool lost = disturbing && c.lost;
                if (!lost)
                {
                    ASSERT_EQ(pjmedia_codec_parse(dec, payload.data(), payload.size(), &ts, &count, frames), PJ_SUCCESS);
                }
                if (lost || count == 0)
                {
                    pjmedia_codec_recover(dec, static_cast<unsigned>(decoded.size), &decoded);
                }
                else
                {
                    const pj_status_t st = pjmedia_codec_decode(dec, &frames[0], static_cast<unsigned>(decoded.size), &decoded);
                    ASSERT_TRUE(st == PJ_SUCCESS || disturbing) << "frame " << f;
                }
                ts.u64 += spf;
                if (f >= settled - 10 && f < settled)
                    before.insert(before.end(), out.begin(), out.end());
                if (f >= settled + disturbed + again - 10)
                    after.insert(after.end(), out.begin(), out.end());
            }
            const double ratio = TonePower(after, c.rate, c.hz) / TonePower(before, c.rate, c.hz);
            EXPECT_GT(ratio, 0.7);
            EXPECT_LT(ratio, 1.4);
            for (pjmedia_codec* codec : codecs)
            {
                EXPECT_EQ(pjmedia_codec_close(codec), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, codec), PJ_SUCCESS);
            }
        }
    }
#else
    TEST(SilkPjmedia, NeedsPjmediasSilkWrapper)
    {
        GTEST_SKIP() << "this pjproject build has no SILK wrapper (run scripts/setup.sh)";
    }
#endif
}
