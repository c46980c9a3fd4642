#pragma once

// The stream info of a two-way audio stream of one codec to a peer on loopback, its RTCP on
// the peer's next port, the jitter buffer left to pjmedia's defaults. For programs linked with
// pjproject.

#include <pjlib.h>
#include <pjmedia.h>

namespace TestSupport
{
    // param must outlive the stream created from the result; eventPt -1: no RFC 2833 events.
    inline pjmedia_stream_info AudioStreamInfo(const pjmedia_codec_info& info, pjmedia_codec_param& param,
                                               const pj_sockaddr& peer, int eventPt)
    {
        pjmedia_stream_info si;
        pj_bzero(&si, sizeof(si));
        si.type = PJMEDIA_TYPE_AUDIO;
        si.proto = PJMEDIA_TP_PROTO_RTP_AVP;
        si.dir = PJMEDIA_DIR_ENCODING_DECODING;
        pj_sockaddr_cp(&si.rem_addr, &peer);
        pj_sockaddr_cp(&si.rem_rtcp, &peer);
        pj_sockaddr_set_port(&si.rem_rtcp, static_cast<pj_uint16_t>(pj_sockaddr_get_port(&peer) + 1));
        si.fmt = info;
        si.param = &param;
        si.tx_pt = si.rx_pt = info.pt;
        si.tx_event_pt = si.rx_event_pt = eventPt;
        si.ssrc = 0x1234;
        si.jb_init = si.jb_min_pre = si.jb_max_pre = si.jb_max = -1;
        return si;
    }
}
