// pjmedia's own SILK codec wrapper over our library: where its factory sits among pjmedia's
// built-in codecs (after L16, before the engine's own registered through the hook), which
// entries it offers, and a real packet parsed, decoded and concealed through the wrapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "SilkBitstreamFile.h"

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
        ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, &info, &codec), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_init(codec, m_pool), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_open(codec, &param), PJ_SUCCESS);

        std::vector<std::vector<std::uint8_t>> packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
        ASSERT_GE(packets.size(), 20u);
        std::vector<pj_int16_t> pcm(320);
        pj_timestamp ts;
        ts.u64 = 0;
        for (std::size_t i = 0; i < 20; ++i)
        {
            pjmedia_frame frames[8];
            unsigned count = PJ_ARRAY_SIZE(frames);
            ASSERT_EQ(pjmedia_codec_parse(codec, packets[i].data(), packets[i].size(), &ts, &count, frames), PJ_SUCCESS);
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
#else
    TEST(SilkPjmedia, NeedsPjmediasSilkWrapper)
    {
        GTEST_SKIP() << "this pjproject build has no SILK wrapper (run scripts/setup.sh)";
    }
#endif
}
