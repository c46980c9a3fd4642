// The bridge's sound-device port as our audio thread drives it: a captured frame is put into
// the master port and the bridge's tick (its get) follows at once. A captured sample must
// reach the listeners in that same tick, undelayed and unaltered, also after a tick that had
// no capture (a read that timed out, or a listener that joined between put and get).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia.h>

namespace
{
    // A listener that keeps every frame the bridge gives it.
    struct Recorder
    {
        pjmedia_port base;
        std::vector<pj_int16_t> samples;
    };

    pj_status_t RecorderPut(pjmedia_port* port, pjmedia_frame* frame)
    {
        auto* r = reinterpret_cast<Recorder*>(port);
        const auto* s = static_cast<const pj_int16_t*>(frame->buf);
        const std::size_t n = PJMEDIA_PIA_SPF(&port->info);
        if (frame->type == PJMEDIA_FRAME_TYPE_AUDIO && frame->size == n * sizeof(pj_int16_t))
            r->samples.insert(r->samples.end(), s, s + n);
        else
            r->samples.insert(r->samples.end(), n, 0);
        return PJ_SUCCESS;
    }

    pj_status_t RecorderGet(pjmedia_port*, pjmedia_frame* frame)
    {
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        frame->size = 0;
        return PJ_SUCCESS;
    }

    struct Row
    {
        const char* name;
        unsigned rate;
        unsigned spf;
        int ticksWithoutCapture;   // this many ticks before the click have no captured frame
    };

    class BridgeSoundPort : public ::testing::TestWithParam<Row>
    {
    };

    TEST_P(BridgeSoundPort, ACapturedFrameReachesTheListenersInItsOwnTick)
    {
        const Row row = GetParam();
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_caching_pool cp;
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pj_pool_t* pool = pj_pool_create(&cp.factory, "bridge", 4000, 4000, nullptr);
        ASSERT_NE(pool, nullptr);

        pjmedia_conf* conf = nullptr;
        ASSERT_EQ(pjmedia_conf_create(pool, 4, row.rate, 1, row.spf, 16, PJMEDIA_CONF_NO_DEVICE, &conf), PJ_SUCCESS);
        pjmedia_port* master = pjmedia_conf_get_master_port(conf);

        Recorder rec{};
        pj_str_t name = pj_str(const_cast<char*>("recorder"));
        pjmedia_port_info_init(&rec.base.info, &name, PJMEDIA_SIG_CLASS_PORT_AUD('R', 'C'), row.rate, 1, 16,
                               row.spf);
        rec.base.put_frame = &RecorderPut;
        rec.base.get_frame = &RecorderGet;
        unsigned slot = 0;
        ASSERT_EQ(pjmedia_conf_add_port(conf, pool, &rec.base, nullptr, &slot), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_conf_connect_port(conf, 0, slot, 0), PJ_SUCCESS);

        // A steady tone, a click at a known sample and the tone again: the click's place in
        // what the listener got is the delay.
        const int ticks = 40;
        const int clickTick = 20;
        const unsigned clickAt = row.spf / 3;
        std::vector<pj_int16_t> in(row.spf);
        std::size_t captured = 0;   // samples put so far
        std::size_t clickSample = 0;
        for (int t = 0; t < ticks; ++t)
        {
            const bool capture = t < clickTick - row.ticksWithoutCapture || t >= clickTick;
            if (capture)
            {
                for (unsigned i = 0; i < row.spf; ++i)
                    in[i] = static_cast<pj_int16_t>((captured + i) % 16 < 8 ? 300 : -300);
                if (t == clickTick)
                {
                    in[clickAt] = 20000;
                    clickSample = static_cast<std::size_t>(t) * row.spf + clickAt;
                }
                captured += row.spf;
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = in.data();
                f.size = row.spf * sizeof(pj_int16_t);
                ASSERT_EQ(pjmedia_port_put_frame(master, &f), PJ_SUCCESS);
            }
            std::vector<pj_int16_t> out(row.spf);
            pjmedia_frame g{};
            g.buf = out.data();
            g.size = out.size() * sizeof(pj_int16_t);
            ASSERT_EQ(pjmedia_port_get_frame(master, &g), PJ_SUCCESS);
        }

        ASSERT_EQ(rec.samples.size(), static_cast<std::size_t>(ticks) * row.spf);
        std::size_t peak = 0;
        for (std::size_t i = 1; i < rec.samples.size(); ++i)
            if (rec.samples[i] > rec.samples[peak]) peak = i;
        EXPECT_EQ(rec.samples[peak], 20000);
        EXPECT_EQ(static_cast<long>(peak) - static_cast<long>(clickSample), 0)
            << "samples of delay at " << row.rate << " Hz";

        ASSERT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);
        pj_pool_release(pool);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }

    INSTANTIATE_TEST_SUITE_P(Rows, BridgeSoundPort,
                             ::testing::Values(Row{"Engine48k10ms", 48000, 480, 0},
                                               Row{"Device16k20ms", 16000, 320, 0},
                                               Row{"AfterTicksWithoutCapture", 48000, 480, 3}),
                             [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });
}
