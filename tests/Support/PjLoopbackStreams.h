#pragma once

// A call between two pjmedia streams over UDP transports on loopback, for the codec tests
// (only programs linked with pjproject include this).

#include <gtest/gtest.h>

#include <pjlib.h>
#include <pjmedia.h>

namespace TestSupport
{
    // One side of a call: a UDP transport on loopback and a pjmedia stream over it.
    struct PjStreamSide
    {
        pjmedia_transport* tp = nullptr;
        pjmedia_stream* stream = nullptr;
        pjmedia_port* port = nullptr;
        pj_sockaddr addr;
    };

    // Opens both sides' transports, each on a free even port pair of 127.0.0.1 (RTP and RTCP)
    // tried upward from `nextPort`, then starts a stream of `info` on each, sending to the
    // other side. The caller checks HasFatalFailure() and closes what was opened.
    inline void StartLoopbackStreams(pjmedia_endpt* endpt, pj_pool_t* pool, const char* name, int& nextPort,
                                     const pjmedia_codec_info& info, pjmedia_codec_param& param, unsigned firstSsrc,
                                     PjStreamSide (&sides)[2])
    {
        pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
        for (PjStreamSide& s : sides)
        {
            pj_status_t st = PJ_EINVAL;
            for (int tries = 0; tries < 50 && st != PJ_SUCCESS; ++tries, nextPort += 2)
                st = pjmedia_transport_udp_create3(endpt, pj_AF_INET(), name, &loop, nextPort, 0, &s.tp);
            ASSERT_EQ(st, PJ_SUCCESS);
            pjmedia_transport_info ti;
            pjmedia_transport_info_init(&ti);
            ASSERT_EQ(pjmedia_transport_get_info(s.tp, &ti), PJ_SUCCESS);
            pj_sockaddr_cp(&s.addr, &ti.sock_info.rtp_addr_name);
        }
        for (int i = 0; i < 2; ++i)
        {
            pjmedia_stream_info si;
            pj_bzero(&si, sizeof(si));
            si.type = PJMEDIA_TYPE_AUDIO;
            si.proto = PJMEDIA_TP_PROTO_RTP_AVP;
            si.dir = PJMEDIA_DIR_ENCODING_DECODING;
            pj_sockaddr_cp(&si.rem_addr, &sides[1 - i].addr);
            si.fmt = info;
            si.param = &param;
            si.tx_pt = si.rx_pt = info.pt;
            si.tx_event_pt = si.rx_event_pt = -1;
            si.ssrc = firstSsrc + static_cast<unsigned>(i);
            si.jb_init = si.jb_min_pre = si.jb_max_pre = si.jb_max = -1;
            ASSERT_EQ(pjmedia_stream_create(endpt, pool, &si, sides[i].tp, nullptr, &sides[i].stream), PJ_SUCCESS);
            // The transport passes packets on only once its media session has started (a
            // stream that starts it itself makes this a repeat, which the transport allows).
            pjmedia_transport_media_create(sides[i].tp, pool, 0, nullptr, 0);
            pjmedia_transport_media_start(sides[i].tp, pool, nullptr, nullptr, 0);
            ASSERT_EQ(pjmedia_stream_start(sides[i].stream), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_stream_get_port(sides[i].stream, &sides[i].port), PJ_SUCCESS);
        }
    }
}
