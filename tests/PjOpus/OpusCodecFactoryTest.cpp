/*
 * Checks the Opus codec at its outer edge: how a string map becomes a configuration, what the
 * pjmedia factory lists, allocates and advertises from it, and how the registration hook installs
 * it. Most factory tests build a FactoryEnv, which registers one factory on a fresh endpoint, then
 * go through pjmedia's codec manager or straight to the factory's operation table. Only one
 * factory may be live in the process, so an environment must be gone before the next is built.
 * Broken preconditions are matched by the text of the assertion, so rewording one in the codec
 * breaks tests here.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/EssDeath.h"

namespace
{
    using namespace PjOpusTest;
    using PjOpus::OpusCodecConfig;

    // These defaults show up again further down: the bitrate of 32000 is advertised as
    // maxaveragebitrate=32000, and the loss of 15 is reported as "EncFec=15%". Changing a default
    // means changing those expectations too.
    TEST(OpusCodecConfig, EmptyMapGivesTheDefaults)
    {
        const OpusCodecConfig c = OpusCodecConfig::Read({});
        EXPECT_FALSE(c.m_legacy);
        EXPECT_TRUE(c.m_fecEnabled);
        EXPECT_EQ(c.m_fecLoss, 15);
        EXPECT_EQ(c.m_jbWrapPreCache, 2);
        EXPECT_EQ(c.m_jbWrapLostN, 0);
        EXPECT_FALSE(c.m_tracing);
        EXPECT_FALSE(c.m_cbr);
        EXPECT_EQ(c.m_encBitrate, 32000);
        EXPECT_EQ(c.m_maxBitrate, 40000);
        EXPECT_EQ(c.m_fecTuneIntervalMs, 22000);
        EXPECT_EQ(c.m_fecTuneMinLoss, 0);
        EXPECT_EQ(c.m_fecTuneMaxLoss, 40);
        EXPECT_EQ(c.m_vbrDebugValue, -1);
        EXPECT_TRUE(c.m_vbrOutbound);
        EXPECT_TRUE(c.m_vbrInbound);
    }

    // Keys are case sensitive: the last entry, "fecloss", does not touch m_fecLoss, which keeps
    // the -1 given under "FecLoss". That -1 also switches m_fecEnabled off, so the flag follows
    // from the loss value and has no key of its own here.
    TEST(OpusCodecConfig, KeysOverwriteTheirFields)
    {
        const OpusCodecConfig c = OpusCodecConfig::Read({{"legacy", "1"}, {"FecLoss", "-1"}, {"JbWrapPreCache", "0"},
                                                         {"JbWrapLostN", "5"}, {"tracing", "1"}, {"CBR", "1"},
                                                         {"EncBitrate", "24000"}, {"MaxBitrate", "100000"},
                                                         {"FecTuneIntervalMs", "1000"}, {"FecTuneMinLoss", "3"},
                                                         {"FecTuneMaxLoss", "30"}, {"VbrInbound", "0"},
                                                         {"fecloss", "7"}});
        EXPECT_TRUE(c.m_legacy);
        EXPECT_EQ(c.m_fecLoss, -1);
        EXPECT_FALSE(c.m_fecEnabled);
        EXPECT_EQ(c.m_jbWrapPreCache, 0);
        EXPECT_EQ(c.m_jbWrapLostN, 5);
        EXPECT_TRUE(c.m_tracing);
        EXPECT_TRUE(c.m_cbr);
        EXPECT_EQ(c.m_encBitrate, 24000);
        EXPECT_EQ(c.m_maxBitrate, 100000);
        EXPECT_EQ(c.m_fecTuneIntervalMs, 1000);
        EXPECT_EQ(c.m_fecTuneMinLoss, 3);
        EXPECT_EQ(c.m_fecTuneMaxLoss, 30);
        EXPECT_FALSE(c.m_vbrInbound);
    }

    // A value must be a number from its first character to its last: "15%" fails for what follows
    // the digits and " 1" for the space before them. The message names the key, which is how the
    // test tells one failure from another.
    TEST(OpusCodecConfig, MalformedValueIsAFailedPrecondition)
    {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"FecLoss", "15%"}, {"legacy", "yes"},
                                         {"EncBitrate", " 1"}, {"CBR", ""}})
            EXPECT_ESS_FATAL(OpusCodecConfig::Read({{key, value}}), "Exception for value '" + key + "'");
    }

    // With the last argument false, a malformed value gives an empty optional and no fatal error.
    // A missing key gives an empty optional even when that argument is true, which is what lets an
    // empty map fall back to the defaults.
    TEST(OpusCodecConfig, NonStrictExtractGivesEmpty)
    {
        EXPECT_FALSE(Utils::Extract<int>({{"a", "x"}}, "a", false));
        EXPECT_EQ(Utils::Extract<int>({{"a", "-12"}}, "a", false).value_or(0), -12);
        EXPECT_FALSE(Utils::Extract<bool>({}, "a", true));
    }

    TEST(OpusCodecFactory, MaxRxFrameSize)
    {
        using F = PjOpus::Detail::OpusCodecFactory;
        // The raw sizes fit bitrate / 40 + 12: 40000 gives 1000 + 12 = 1012, and 100000 gives
        // 2512. The cap is 1480, and the last two rows sit on either side of it: 58720 gives
        // exactly 1480, 58760 gives 1481 and is cut by one.
        const struct
        {
            int bitrate;
            unsigned capped;
            unsigned raw;
        } rows[] = {{40000, 1012, 1012}, {100000, 1480, 2512}, {58720, 1480, 1480}, {58760, 1480, 1481}};
        for (const auto& r : rows)
        {
            EXPECT_EQ(F::MaxRxFrameSize(r.bitrate, true), r.capped) << r.bitrate;
            EXPECT_EQ(F::MaxRxFrameSize(r.bitrate, false), r.raw) << r.bitrate;
        }
        // A negative size is caught by the unsigned comparison.
        EXPECT_EQ(F::MaxRxFrameSize(-1000000, true), 1480u);
    }

    TEST(OpusCodecFactory, EnumeratesThreeDescriptionsInOrder)
    {
        FactoryEnv f;
        pjmedia_codec_info infos[32];
        unsigned prio[32];
        // On input the count is the room in the arrays, on return the number of entries filled.
        unsigned count = 32;
        ASSERT_EQ(pjmedia_codec_mgr_enum_codecs(f.Env().Mgr(), &count, infos, prio), PJ_SUCCESS);
        // Entries are filtered by name, so another codec on the same endpoint would not disturb
        // the comparison. The order still counts, because the vectors are compared element by
        // element.
        std::vector<std::string> opus;
        for (unsigned i = 0; i < count; ++i)
            if (Str(infos[i].encoding_name) == "opus")
                opus.push_back(PjOpus::Detail::OpusCodecFactory::CodecInfoToString(&infos[i]) + " ext " +
                               std::to_string(infos[i].ext_info));
        EXPECT_EQ(opus, (std::vector<std::string>{"opus/48000 (ch = 2; pt = 106; AUDIO) ext 1",
                                                  "opus/48000 (ch = 1; pt = 105; AUDIO) ext 0",
                                                  "opus/16000 (ch = 1; pt = 104; AUDIO) ext 0"}));

        pjmedia_codec_factory* pf = f.Factory().PjFactory();
        // Room for two is one short of the three descriptions. The factory asserts in that case
        // and does not return a shortened list, so a direct caller must bring an array that is
        // large enough.
        unsigned two = 2;
        EXPECT_ESS_ASSERT(pf->op->enum_info(pf, &two, infos), "*count >= codecsCount");
    }

    TEST(OpusCodecFactory, TestAlloc)
    {
        FactoryEnv f;
        pjmedia_codec_factory* pf = f.Factory().PjFactory();
        // The name is matched with its case, so "OPUS" is refused. The rate must be one the codec
        // runs at, which 32000 is not. The channel count does not decide here: 12000 Hz with 6
        // channels is accepted.
        const struct
        {
            const char* name;
            unsigned rate;
            unsigned ch;
            pj_status_t expected;
        } rows[] = {{"opus", 48000, 2, PJ_SUCCESS}, {"opus", 12000, 6, PJ_SUCCESS}, {"opus", 8000, 1, PJ_SUCCESS},
                    {"opus", 32000, 1, PJMEDIA_CODEC_EUNSUP}, {"OPUS", 48000, 1, PJMEDIA_CODEC_EUNSUP},
                    {"speex", 16000, 1, PJMEDIA_CODEC_EUNSUP}};
        for (const auto& r : rows)
        {
            pjmedia_codec_info info = OpusInfo(r.rate, r.ch, 104);
            info.encoding_name = pj_str(const_cast<char*>(r.name));
            EXPECT_EQ(pf->op->test_alloc(pf, &info), r.expected) << r.name << " " << r.rate;
        }
    }

    // An SDP's rate is a hint: the codec's rate at or above it, or its highest; every answer
    // is one the factory allocates.
    TEST(OpusCodecFactory, ClockRateForTheSdpHint)
    {
        FactoryEnv f;
        pjmedia_codec_factory* pf = f.Factory().PjFactory();
        // The answers come from 8000, 12000, 16000, 24000 and 48000. A hint is rounded up, never
        // down: 8001 gives 12000 and 32000 gives 48000. Zero lands on the lowest rate, and
        // anything above 48000, up to the largest unsigned value, on the highest.
        const struct
        {
            unsigned hint;
            unsigned rate;
        } rows[] = {{0, 8000},      {1, 8000},      {8000, 8000},   {8001, 12000},  {11025, 12000},
                    {16000, 16000}, {22050, 24000}, {32000, 48000}, {44100, 48000}, {48000, 48000},
                    {96000, 48000}, {0xFFFFFFFFu, 48000}};
        for (const auto& r : rows)
        {
            EXPECT_EQ(r.rate, PjOpus::OpusClockRate(r.hint)) << r.hint;
            const pjmedia_codec_info info = OpusInfo(PjOpus::OpusClockRate(r.hint), 1, 104);
            EXPECT_EQ(PJ_SUCCESS, pf->op->test_alloc(pf, &info)) << r.hint;
        }
    }

    // One case: the options the factory is built with, the description asked about, and the
    // expected decoder fmtp as "name=value" strings in their exact order. The name becomes part of
    // the test's name, so it must be unique and made of letters, digits or underscores.
    struct DefaultAttrRow
    {
        const char* name;
        Options options;
        pjmedia_codec_info info;
        std::vector<std::string> fmtp;
        unsigned plc;
    };

    class OpusDefaultAttr : public testing::TestWithParam<DefaultAttrRow>
    {
    };

    TEST_P(OpusDefaultAttr, CarriesTheAdvertisedFmtp)
    {
        FactoryEnv f(GetParam().options);
        pjmedia_codec_factory* pf = f.Factory().PjFactory();
        // Both structures start zeroed, so bytes the factory leaves alone compare equal. The byte
        // comparison covers the string pointers as well: the second answer must refer to the same
        // stored text, not to a fresh copy with equal contents.
        pjmedia_codec_param a{}, b{};
        ASSERT_EQ(pf->op->default_attr(pf, &GetParam().info, &a), PJ_SUCCESS);
        ASSERT_EQ(pf->op->default_attr(pf, &GetParam().info, &b), PJ_SUCCESS);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << "cached parameters come back unchanged";

        std::vector<std::string> fmtp;
        for (unsigned i = 0; i < a.setting.dec_fmtp.cnt; ++i)
            fmtp.push_back(Str(a.setting.dec_fmtp.param[i].name) + "=" + Str(a.setting.dec_fmtp.param[i].val));
        EXPECT_EQ(fmtp, GetParam().fmtp);
        // In these rows plc goes with FEC: 1 when useinbandfec=1 is advertised, 0 when FecLoss is
        // -1.
        EXPECT_EQ(a.setting.plc, GetParam().plc);
        // The factory fills in only what we can receive. The encoder's fmtp is the far end's wish
        // and stays empty until a caller sets it before opening the codec.
        EXPECT_EQ(a.setting.enc_fmtp.cnt, 0u);
        EXPECT_EQ(a.info.clock_rate, GetParam().info.clock_rate);
        EXPECT_EQ(a.info.pt, GetParam().info.pt);
        EXPECT_EQ(a.info.frm_ptime, 20);
        EXPECT_EQ(a.setting.frm_per_pkt, 1);
        // The average is the same in every row, although the rows advertise 32000 and 24000 as
        // maxaveragebitrate: it does not follow EncBitrate.
        EXPECT_EQ(a.info.avg_bps, 20000u);
    }

    INSTANTIATE_TEST_SUITE_P(
        Rows, OpusDefaultAttr,
        testing::Values(
            DefaultAttrRow{"Stereo",
                           {},
                           OpusInfo(48000, 2, 106),
                           {"useinbandfec=1", "maxplaybackrate=48000", "sprop-maxcapturerate=48000",
                            "maxaveragebitrate=32000", "stereo=0", "sprop-stereo=0"},
                           1},
            DefaultAttrRow{"Wideband",
                           {},
                           OpusInfo(16000, 1, 104),
                           {"useinbandfec=1", "maxplaybackrate=16000", "sprop-maxcapturerate=16000",
                            "maxaveragebitrate=32000"},
                           1},
            DefaultAttrRow{"NoFec",
                           {{"FecLoss", "-1"}, {"EncBitrate", "24000"}},
                           OpusInfo(48000, 1, 105),
                           {"maxplaybackrate=48000", "sprop-maxcapturerate=48000", "maxaveragebitrate=24000"},
                           0}),
        [](const testing::TestParamInfo<DefaultAttrRow>& i) { return std::string(i.param.name); });

    TEST(OpusCodecFactory, CodecInfoAndReportsForUnknownKeys)
    {
        FactoryEnv f;
        pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
        // The codec_data pointer is the key under which the factory knows a live codec; the calls
        // below take it as an opaque address.
        const void* key = c->codec_data;
        ASSERT_TRUE(f.Factory().GetCodecInfo(key));
        EXPECT_EQ(f.Factory().GetCodecInfo(key)->m_description, "EncFec=15%");
        // The address of a local variable is a valid pointer that no codec can have. The lookup
        // comes back empty, the bitrate call returns false, and the loss report is dropped before
        // it reaches the queue.
        int other = 0;
        EXPECT_FALSE(f.Factory().GetCodecInfo(&other));
        EXPECT_FALSE(f.Factory().SetEncoderBitrate(&other, 24000));
        f.Factory().AddRtcpLoss(&other, 10);
        EXPECT_EQ(f.Factory().Queue().Size(), 0u);
    }

    // Loss reports from another thread while codecs are given back: once a codec is released
    // and the report that was under way has ended, none of its reports is left in the queue
    // (a new codec at the same address would take it). Both threads share one core, so the
    // reporter is often preempted in the middle of a report while the codec is released.
    TEST(OpusCodecFactory, LossReportNeverOutlivesItsCodec)
    {
        FactoryEnv f;
        cpu_set_t oneCore;
        CPU_ZERO(&oneCore);
        // sched_getcpu returns -1 on failure; the max turns that into core 0, since a negative
        // index would be meaningless to CPU_SET.
        CPU_SET(static_cast<unsigned>(std::max(::sched_getcpu(), 0)), &oneCore);
        // The old affinity is kept and put back at the end, so later tests in this process are not
        // left on one core.
        cpu_set_t before;
        ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(before), &before), 0);
        ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(oneCore), &oneCore), 0);

        // The codec to report on; null means none, and the reporter then only counts its rounds.
        std::atomic<const void*> key{nullptr};
        std::atomic<bool> stop{false};
        std::atomic<unsigned> reports{0};
        std::thread reporter([&] {
            ::pthread_setaffinity_np(::pthread_self(), sizeof(oneCore), &oneCore);
            while (!stop.load())
            {
                if (const void* k = key.load()) f.Factory().AddRtcpLoss(k, 10);
                reports.fetch_add(1);
            }
        });
        // Lets the reporter finish the report it is in and start another.
        auto reportsGoOn = [&] {
            // Two rounds are needed, not one. The first increment may belong to a round that read
            // the key before this call; the second belongs to a round begun afterwards, which has
            // seen the current key. From 7, the count must reach 9. The unsigned difference stays
            // right if the counter wraps.
            const unsigned from = reports.load();
            // A reporter that is stuck makes the wait return false after five seconds, so the test
            // fails and does not hang.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (reports.load() - from < 2)
            {
                if (std::chrono::steady_clock::now() > end) return false;
                // With both threads on one core, spinning without a yield would hold back the very
                // thread being waited for.
                std::this_thread::yield();
            }
            return true;
        };

        // The first round that left a report behind, counted from 1; 0 means none, and a hit ends
        // the loop.
        int stale = 0;
        for (int i = 0; i < 100 && stale == 0; ++i)
        {
            pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
            key.store(c->codec_data);
            ASSERT_TRUE(reportsGoOn());
            // The key is cleared before the release, so no new round picks up the old codec. A
            // round that has already read it may still be inside AddRtcpLoss, and that overlap is
            // what the test is after.
            key.store(nullptr);
            f.Release(c);
            ASSERT_TRUE(reportsGoOn());
            // The wait above has outlasted any report that held the old key, so whatever is in the
            // queue now would stay for the next codec.
            if (f.Factory().Queue().Size() != 0) stale = i + 1;
        }
        stop.store(true);
        // The thread uses the factory and the atomics by reference, so it must have ended before
        // they are destroyed.
        reporter.join();
        ::pthread_setaffinity_np(::pthread_self(), sizeof(before), &before);
        EXPECT_EQ(stale, 0) << "a report of a released codec was left in the queue after release " << stale;
    }

    // With FecLoss at -1 our own fmtp has no useinbandfec entry, and Open hands that same fmtp
    // back as the far end's wish, so neither side asks for FEC.
    TEST(OpusCodecFactory, NoFecReadsNoFec)
    {
        FactoryEnv f(Options{{"FecLoss", "-1"}});
        pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
        EXPECT_EQ(f.Factory().GetCodecInfo(c->codec_data)->m_description, "NoFEC");
    }

    // Both halves meet the same check. In the first, the constructor finds the global still set by
    // the live factory. In the second, a factory that was never registered is deleted, so no
    // endpoint shutdown has run its destroy operation to clear the global.
    TEST(OpusCodecFactory, SecondLiveFactoryAndEarlyDeleteAreFatal)
    {
        EXPECT_ESS_ASSERT(
            {
                FactoryEnv f;
                PjOpus::Detail::OpusCodecFactory second(TestLog(), OpusCodecConfig());
            },
            "g_pCodec == 0");
        EXPECT_ESS_ASSERT(
            {
                auto p = std::make_unique<PjOpus::Detail::OpusCodecFactory>(TestLog(), OpusCodecConfig());
                p.reset();
            },
            "g_pCodec == 0");
    }

    // The operation table is called directly because FactoryEnv::Release would close the codec
    // first. Closing before deallocation is the caller's duty.
    TEST(OpusCodecFactory, ReleasingAnOpenCodecIsFatal)
    {
        EXPECT_ESS_ASSERT(
            {
                FactoryEnv f;
                pjmedia_codec* c = f.Open(OpusInfo(16000, 1, 104));
                pjmedia_codec_factory* pf = f.Factory().PjFactory();
                pf->op->dealloc_codec(pf, c);
            },
            "i->Closed()");
    }

    // The registration hook as the engine's pjmedia calls it after the built-in codecs.
    TEST(CreateOpusCodec, RegistersOwnFactoryOrTheFallback)
    {
        {
            PjEnv env;
            auto codec = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{TestLog(), nullptr, {}});
            ASSERT_TRUE(codec);
            // The hook is called by hand here, while the legacy half below goes through pjmedia's
            // own registration call.
            EXPECT_EQ(pjmedia_audio_codecs_reg_hook(env.Endpt()), PJ_SUCCESS);
            EXPECT_NE(pjmedia_codec_ext_op_hook, nullptr);
            const pj_str_t id = pj_str(const_cast<char*>("opus"));
            unsigned count = 8;
            const pjmedia_codec_info* infos[8];
            ASSERT_EQ(pjmedia_codec_mgr_find_codecs_by_id(env.Mgr(), &id, &count, infos, nullptr), PJ_SUCCESS);
            EXPECT_EQ(count, 3u);
            // The codec was declared after the environment and would be destroyed first. Shutting
            // the endpoint down here lets the manager call the factory while it still exists.
            env.DestroyEndpt();
        }
        {
            PjEnv env;
            auto codec = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{TestLog(), nullptr, {{"legacy", "1"}}});
            // With "legacy" set, no codec object is returned. Registration then yields a single
            // 16000 Hz description with payload type 104 in place of the three.
            EXPECT_FALSE(codec);
            ASSERT_EQ(pjmedia_codec_register_audio_codecs(env.Endpt(), nullptr), PJ_SUCCESS);
            const pj_str_t id = pj_str(const_cast<char*>("opus"));
            unsigned count = 8;
            const pjmedia_codec_info* infos[8];
            ASSERT_EQ(pjmedia_codec_mgr_find_codecs_by_id(env.Mgr(), &id, &count, infos, nullptr), PJ_SUCCESS);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(infos[0]->clock_rate, 16000u);
            EXPECT_EQ(infos[0]->pt, 104u);
            pjmedia_codec_param p{};
            ASSERT_EQ(pjmedia_codec_mgr_get_default_param(env.Mgr(), infos[0], &p), PJ_SUCCESS);
            ASSERT_EQ(p.setting.dec_fmtp.cnt, 1u);
            EXPECT_EQ(Str(p.setting.dec_fmtp.param[0].name), "maxcodedaudiobandwidth");
            EXPECT_EQ(Str(p.setting.dec_fmtp.param[0].val), "16000");
        }
    }
}
