#pragma once

// The stock pjmedia call the benchmarks measure the engine against, in pjmedia's own calls
// alone: the RTP stream from the two SDPs on a transport, a sound port on the given devices
// with 10 ms frames under a conference without a device of its own, the stream in the
// conference both ways; and the teardown of all of it with pjlib.

#include <pjlib.h>
#include <pjmedia.h>

namespace StockPjmediaCall
{
    struct Call
    {
        pjmedia_stream* stream = nullptr;
        pjmedia_snd_port* snd = nullptr;
        pjmedia_conf* conf = nullptr;
        unsigned slot = 0;
    };

#define STOCK_PJMEDIA_TRY(call)            \
    do                                     \
    {                                      \
        const pj_status_t s_ = (call);     \
        if (s_ != PJ_SUCCESS)              \
        {                                  \
            failed = #call;                \
            return s_;                     \
        }                                  \
    } while (0)

    // Sets the call up on tp; on an error, failed names the call that gave it.
    inline pj_status_t Open(pjmedia_endpt* endpt, pj_pool_t* pool, pjmedia_transport* tp,
                            const pjmedia_sdp_session* local, const pjmedia_sdp_session* remote,
                            int recId, int playId, Call& c, const char*& failed)
    {
        pjmedia_stream_info si;
        pj_bzero(&si, sizeof(si));
        STOCK_PJMEDIA_TRY(pjmedia_stream_info_from_sdp(&si, pool, endpt, local, remote, 0));
        STOCK_PJMEDIA_TRY(pjmedia_stream_create(endpt, pool, &si, tp, nullptr, &c.stream));
        STOCK_PJMEDIA_TRY(pjmedia_transport_media_start(tp, pool, local, remote, 0));
        STOCK_PJMEDIA_TRY(pjmedia_stream_start(c.stream));
        pjmedia_port* sport = nullptr;
        STOCK_PJMEDIA_TRY(pjmedia_stream_get_port(c.stream, &sport));

        pjmedia_snd_port_param prm;
        pjmedia_snd_port_param_default(&prm);
        STOCK_PJMEDIA_TRY(pjmedia_aud_dev_default_param(playId, &prm.base));
        prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        prm.base.rec_id = recId;
        prm.base.play_id = playId;
        prm.base.samples_per_frame = prm.base.clock_rate / 100;
        STOCK_PJMEDIA_TRY(pjmedia_snd_port_create2(pool, &prm, &c.snd));
        STOCK_PJMEDIA_TRY(pjmedia_conf_create(pool, 16, prm.base.clock_rate, prm.base.channel_count,
                                              prm.base.samples_per_frame, 16, PJMEDIA_CONF_NO_DEVICE, &c.conf));
        STOCK_PJMEDIA_TRY(pjmedia_snd_port_connect(c.snd, pjmedia_conf_get_master_port(c.conf)));
        STOCK_PJMEDIA_TRY(pjmedia_conf_add_port(c.conf, pool, sport, nullptr, &c.slot));
        STOCK_PJMEDIA_TRY(pjmedia_conf_connect_port(c.conf, 0, c.slot, 0));
        STOCK_PJMEDIA_TRY(pjmedia_conf_connect_port(c.conf, c.slot, 0, 0));
        return PJ_SUCCESS;
    }

#undef STOCK_PJMEDIA_TRY

    // Ends the call, then the transport, the pool, the endpoint, the caching pool and pjlib.
    inline void CloseAll(Call& c, pjmedia_transport* tp, pj_pool_t* pool, pjmedia_endpt* endpt, pj_caching_pool& cp)
    {
        pjmedia_snd_port_destroy(c.snd);
        pjmedia_conf_remove_port(c.conf, c.slot);
        pjmedia_conf_destroy(c.conf);
        pjmedia_stream_destroy(c.stream);
        pjmedia_transport_close(tp);
        pj_pool_release(pool);
        pjmedia_endpt_destroy(endpt);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }
}
