#pragma once

// In-process cost of the engine's bridge: pjmedia's conference at the sound device's 48 kHz
// in 10 ms frames, without a device of its own, a call's stream port at the codec's rate in
// 20 ms frames connected both ways, and the device's two calls made as the engine's sound
// thread makes them (a captured frame in, then a played frame out, every 10 ms in step).
// The burst goes in on each side; the shift of its onset on the other side is the bridge's
// delay with any resampling, and the time of both calls per 20 ms its CPU.

#include <chrono>
#include <cstdint>
#include <vector>

#include <pjlib.h>
#include <pjmedia.h>

#include "BurstSignal.h"

namespace BridgeStageCost
{
    struct Figures
    {
        double inMs = -1;    // stream port -> speaker
        double outMs = -1;   // microphone -> stream port (less the 20 ms frame it must fill)
        double us = 0;       // both device calls per 20 ms
    };

    constexpr int c_frames20 = 100;     // 2 s
    constexpr int c_burstFrame20 = 30;  // the burst's start, in 20 ms frames

    struct StreamSide
    {
        pjmedia_port port;
        unsigned rate = 0;
        std::int64_t pulled = 0;   // samples handed to the bridge
        std::vector<short> pushed; // samples the bridge sent
    };

    inline pj_status_t GetFrame(pjmedia_port* p, pjmedia_frame* f)
    {
        auto* s = static_cast<StreamSide*>(p->port_data.pdata);
        const unsigned n = PJMEDIA_PIA_SPF(&p->info);
        auto* out = static_cast<short*>(f->buf);
        const std::int64_t start = static_cast<std::int64_t>(s->rate) / 50 * c_burstFrame20;
        for (unsigned i = 0; i < n; ++i) out[i] = BurstSignal::Sample(s->pulled + i - start, s->rate);
        s->pulled += n;
        f->type = PJMEDIA_FRAME_TYPE_AUDIO;
        f->size = n * 2;
        return PJ_SUCCESS;
    }

    inline pj_status_t PutFrame(pjmedia_port* p, pjmedia_frame* f)
    {
        auto* s = static_cast<StreamSide*>(p->port_data.pdata);
        const unsigned n = PJMEDIA_PIA_SPF(&p->info);
        if (f->type == PJMEDIA_FRAME_TYPE_AUDIO && f->size == n * 2)
        {
            const auto* in = static_cast<const short*>(f->buf);
            s->pushed.insert(s->pushed.end(), in, in + n);
        }
        else
        {
            s->pushed.insert(s->pushed.end(), n, short(0));
        }
        return PJ_SUCCESS;
    }

    inline double OnsetMs(const std::vector<short>& v, unsigned rate)
    {
        BurstSignal::OnsetDetector d(rate, 600, 200);
        const int at = d.Feed(v.data(), static_cast<int>(v.size()));
        return at < 0 ? -1 : at * 1000.0 / rate;
    }

    inline Figures Measure(unsigned portRate)
    {
        Figures f;
        pj_init();
        pj_log_set_level(0);
        pj_caching_pool cp;
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pj_pool_t* pool = pj_pool_create(&cp.factory, "bridge", 4000, 4000, nullptr);
        const unsigned rate = 48000, spf = 480;
        pjmedia_conf* conf = nullptr;
        StreamSide side;
        side.rate = portRate;
        pj_str_t name = pj_str(const_cast<char*>("stream"));
        pjmedia_port_info_init(&side.port.info, &name, PJMEDIA_SIG_CLASS_PORT_AUD('L', 'B'), portRate, 1, 16,
                               portRate / 50);
        side.port.port_data.pdata = &side;
        side.port.get_frame = &GetFrame;
        side.port.put_frame = &PutFrame;
        unsigned slot = 0;
        if (pjmedia_conf_create(pool, 4, rate, 1, spf, 16, PJMEDIA_CONF_NO_DEVICE, &conf) == PJ_SUCCESS &&
            pjmedia_conf_add_port(conf, pool, &side.port, nullptr, &slot) == PJ_SUCCESS &&
            pjmedia_conf_connect_port(conf, 0, slot, 0) == PJ_SUCCESS &&
            pjmedia_conf_connect_port(conf, slot, 0, 0) == PJ_SUCCESS)
        {
            pjmedia_port* master = pjmedia_conf_get_master_port(conf);
            std::vector<short> mic(spf), speaker(spf), heard;
            std::chrono::steady_clock::duration spent{};
            for (int k = 0; k < c_frames20 * 2; ++k)
            {
                for (unsigned i = 0; i < spf; ++i)
                    mic[i] = BurstSignal::Sample(static_cast<std::int64_t>(k) * spf + i - rate / 50 * c_burstFrame20, rate);
                pjmedia_frame in{};
                in.type = PJMEDIA_FRAME_TYPE_AUDIO;
                in.buf = mic.data();
                in.size = spf * 2;
                pjmedia_frame out{};
                out.buf = speaker.data();
                out.size = spf * 2;
                const auto t = std::chrono::steady_clock::now();
                pjmedia_port_put_frame(master, &in);
                pjmedia_port_get_frame(master, &out);
                spent += std::chrono::steady_clock::now() - t;
                if (out.type != PJMEDIA_FRAME_TYPE_AUDIO) std::fill(speaker.begin(), speaker.end(), short(0));
                heard.insert(heard.end(), speaker.begin(), speaker.end());
            }
            const double burstMs = 20.0 * c_burstFrame20;
            const double heardAt = OnsetMs(heard, rate);
            const double sentAt = OnsetMs(side.pushed, portRate);
            if (heardAt >= 0) f.inMs = heardAt - burstMs;
            if (sentAt >= 0) f.outMs = sentAt - burstMs;
            f.us = std::chrono::duration<double, std::micro>(spent).count() / c_frames20;
            pjmedia_conf_remove_port(conf, slot);
        }
        if (conf != nullptr) pjmedia_conf_destroy(conf);
        pj_pool_release(pool);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
        return f;
    }
}
