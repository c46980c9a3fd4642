#pragma once

// One packet through the engine's Opus receive path, in the order the stream runs it: the
// codec's parse, the jitter buffer, the look-ahead proxy's get and the extension decode.

#include <vector>

#include <pjlib.h>
#include <pjmedia.h>

namespace OpusReceiveStep
{
    // Decodes into out (spf samples) when the proxy answers a frame; frame is the scratch the
    // proxy copies into. The decode's status, or PJ_SUCCESS when there was nothing to decode.
    inline pj_status_t Run(pjmedia_codec* codec, PjmediaCodecExtendedOp* ext, pjmedia_jbuf* jb,
                           std::vector<unsigned char>& packet, int seq, unsigned spf,
                           std::vector<char>& frame, short* out)
    {
        pjmedia_frame frames[4];
        unsigned cnt = 4;
        pj_timestamp ts;
        ts.u64 = static_cast<pj_uint64_t>(seq) * spf;
        codec->op->parse(codec, packet.data(), packet.size(), &ts, &cnt, frames);
        pjmedia_jbuf_put_frame3(jb, frames[0].buf, frames[0].size, frames[0].bit_info, seq,
                                static_cast<pj_uint32_t>(ts.u64), nullptr);
        CodecExtJbGet g{};
        g.m_codec = codec;
        g.m_jb = jb;
        g.m_frame = frame.data();
        g.m_size = frame.size();
        ext->ext_jb_get(&g);
        if (g.m_frameType != PJMEDIA_JB_NORMAL_FRAME) return PJ_SUCCESS;
        pjmedia_frame o{};
        o.buf = out;
        pjmedia_frame in{};
        in.buf = frame.data();
        in.size = g.m_size;
        in.bit_info = g.m_bitInfo;
        CodecExtDecode d{codec, &in, spf * 2, &o, g.m_seq, g.m_ts, jb};
        return ext->ext_decode(&d);
    }
}
