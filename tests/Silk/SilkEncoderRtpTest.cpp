// Our encoder and decoder behind pjmedia's SILK codec, in a real call: two pjmedia streams
// exchange RTP over loopback UDP and each side must hear the tone the other one sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "Support/PjLoopbackStreams.h"

namespace
{
#if PJMEDIA_HAS_SILK_CODEC
    // Power of `hz` in `x` relative to the whole signal's power (0 ... 1).
    double ToneShare(const std::vector<short>& x, double hz, int rate)
    {
        // Goertzel filter: one pass over the samples gives the power at a single frequency without
        // a full transform. `w` is the phase step per sample, so 440 Hz at 8000 Hz is about 0.346
        // rad.
        const double w = 2.0 * std::numbers::pi * hz / rate;
        double s1 = 0.0, s2 = 0.0, total = 0.0;
        for (short v : x)
        {
            const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s0;
            total += static_cast<double>(v) * v;
        }
        const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
        // Scales a pure tone to about 1: amplitude A over N samples gives a power near (A * N /
        // 2)^2 and a total near A^2 * N / 2, so 2 * power / (N * total) comes to 1. An empty or
        // silent signal returns 0 instead of dividing by zero.
        return total > 0.0 ? 2.0 * power / (static_cast<double>(x.size()) * total) : 0.0;
    }

    class SilkRtp : public testing::TestWithParam<unsigned>
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
            m_pool = pjmedia_endpt_create_pool(m_endpt, "silkrtp", 4000, 4000);
        }

        void TearDown() override
        {
            // googletest runs TearDown even after a failed ASSERT in SetUp, hence the null checks.
            // Streams go before the transports they use, and the pool and endpoint before the
            // caching pool that supplies their memory.
            for (TestSupport::PjStreamSide& s : m_sides)
            {
                if (s.stream)
                    pjmedia_stream_destroy(s.stream);
                if (s.tp)
                    pjmedia_transport_close(s.tp);
            }
            if (m_pool)
                pj_pool_release(m_pool);
            if (m_endpt)
                pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }

        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
        TestSupport::PjStreamSide m_sides[2];
    };

    TEST_P(SilkRtp, EachSideHearsTheOthersTone)
    {
        const unsigned rate = GetParam();
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
        const std::string id = "SILK/" + std::to_string(rate);
        pj_str_t idStr = pj_str(const_cast<char*>(id.c_str()));
        // On input the room in `infos`, on output the number of matches. `idStr` only points into
        // `id`, so `id` has to outlive the lookup.
        unsigned count = 1;
        const pjmedia_codec_info* infos[1] = {};
        ASSERT_EQ(pjmedia_codec_mgr_find_codecs_by_id(mgr, &idStr, &count, infos, nullptr), PJ_SUCCESS);
        ASSERT_EQ(count, 1u);
        const pjmedia_codec_info info = *infos[0];
        pjmedia_codec_param param{};
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(mgr, &info, &param), PJ_SUCCESS);

        // Static, so the runs for both rates in one process share it. The start depends on the
        // process id, e.g. 12345 gives 30000 + 345 * 10 = 33450, so test processes running side by
        // side usually start at different values.
        static int next = 30000 + (static_cast<int>(getpid()) % 2000) * 10;
        TestSupport::StartLoopbackStreams(m_endpt, m_pool, "silk", next, info, param, 2000, m_sides);
        // A fatal assertion inside the helper returns only from the helper; this check ends the
        // test as well, before the streams are used.
        ASSERT_FALSE(HasFatalFailure());

        const unsigned spf = PJMEDIA_PIA_SPF(&m_sides[0].port->info);
        const double hz[2] = {440.0, 700.0};
        std::vector<short> received[2];
        const int frames = 3 * static_cast<int>(rate / spf); // three seconds of call
        for (int f = 0; f < frames; ++f)
        {
            for (int i = 0; i < 2; ++i)
            {
                std::vector<short> pcm(spf);
                for (unsigned k = 0; k < spf; ++k)
                {
                    // The sample index runs on across frames, so the sine's phase does not jump at
                    // a frame boundary and its power stays at one frequency.
                    const double t = static_cast<double>(f * spf + k) / rate;
                    pcm[k] = static_cast<short>(8000.0 * std::sin(2.0 * std::numbers::pi * hz[i] * t));
                }
                pjmedia_frame out{};
                out.type = PJMEDIA_FRAME_TYPE_AUDIO;
                out.buf = pcm.data();
                // The size is in bytes, two per sample, while the timestamp below counts samples.
                out.size = spf * 2;
                out.timestamp.u64 = static_cast<pj_uint64_t>(f) * spf;
                ASSERT_EQ(pjmedia_port_put_frame(m_sides[i].port, &out), PJ_SUCCESS);
            }
            // Let the packets cross the loopback before the far side reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            for (int i = 0; i < 2; ++i)
            {
                // Zeroed first, so a frame that comes back without samples is appended as silence
                // and `received` still grows by `spf` samples per round.
                std::vector<short> pcm(spf, 0);
                pjmedia_frame in{};
                in.buf = pcm.data();
                in.size = spf * 2;
                ASSERT_EQ(pjmedia_port_get_frame(m_sides[i].port, &in), PJ_SUCCESS);
                received[i].insert(received[i].end(), pcm.begin(), pcm.end());
            }
        }

        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(testing::Message() << "side " << i);
            pjmedia_rtcp_stat stat;
            ASSERT_EQ(pjmedia_stream_get_stat(m_sides[i].stream, &stat), PJ_SUCCESS);
            EXPECT_GT(stat.rx.pkt, static_cast<unsigned>(frames) / 2);
            // The last second: the far side's tone dominates, our own is absent.
            const std::vector<short> tail(received[i].end() - static_cast<long>(rate), received[i].end());
            // One second holds a whole number of cycles of both 440 and 700 Hz, so neither tone
            // leaks into the other's measurement. Taking the end of the call also leaves the
            // start-up out of the result.
            EXPECT_GT(ToneShare(tail, hz[1 - i], static_cast<int>(rate)), 0.5);
            EXPECT_LT(ToneShare(tail, hz[i], static_cast<int>(rate)), 0.05);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Rates, SilkRtp, testing::Values(8000u, 16000u),
        [](const testing::TestParamInfo<unsigned>& i) { return std::to_string(i.param) + "Hz"; });
#else
    TEST(SilkRtp, NeedsPjmediasSilkWrapper)
    {
        GTEST_SKIP() << "this pjproject is built without its SILK codec wrapper";
    }
#endif
}
