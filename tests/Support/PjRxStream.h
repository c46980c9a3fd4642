#pragma once

// A pjmedia stream of one codec over a CaptureTransport, its port frames pulled the way the
// conference bridge pulls them: one port frame at a time into a buffer of exactly that size.
// For programs linked with pjproject (the receive-path tests and the stream fuzz target).

#include <vector>

#include <pjlib.h>
#include <pjmedia.h>

#include "Support/PjCaptureTransport.h"
#include "Support/PjStreamInfo.h"

namespace TestSupport
{
    // A stream of one codec with the given parameters over a CaptureTransport, sending to
    // `peer`, with RFC 2833 events on `eventPt` (-1: none).
    class RxStream
    {
    public:
        RxStream(pjmedia_endpt* endpt, pj_pool_t* pool, const pjmedia_codec_info& info,
                 const pjmedia_codec_param& param, const pj_sockaddr& peer, int eventPt = 120)
            : m_param(param)
        {
            pjmedia_stream_info si = AudioStreamInfo(info, m_param, peer, eventPt);
            m_status = pjmedia_stream_create(endpt, pool, &si, m_tp.Tp(), nullptr, &m_stream);
            if (m_status != PJ_SUCCESS) return;
            m_status = pjmedia_stream_start(m_stream);
            if (m_status == PJ_SUCCESS) m_status = pjmedia_stream_get_port(m_stream, &m_port);
        }
        ~RxStream()
        {
            if (m_stream) pjmedia_stream_destroy(m_stream);
        }
        RxStream(const RxStream&) = delete;
        RxStream& operator=(const RxStream&) = delete;

        pj_status_t Status() const { return m_status; }
        pjmedia_stream* Stream() const { return m_stream; }
        CaptureTransport& Tp() { return m_tp; }
        unsigned PortSamples() const { return PJMEDIA_PIA_SPF(&m_port->info); }

        void Rtp(const void* data, std::size_t size, const pj_sockaddr& src) { m_tp.Rtp(data, size, src); }
        void Rtcp(const void* data, std::size_t size) { m_tp.Rtcp(data, size); }

        // One port frame into `out`, as the bridge pulls it: a buffer of exactly the port's
        // samples, its size telling them. The frame's type and size as the stream left them.
        pjmedia_frame Pull(std::vector<short>& out)
        {
            out.assign(PortSamples(), 0);
            pjmedia_frame f{};
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = out.data();
            f.size = out.size() * sizeof(short);
            m_lastPull = pjmedia_port_get_frame(m_port, &f);
            return f;
        }
        pj_status_t LastPull() const { return m_lastPull; }

    private:
        pjmedia_codec_param m_param;
        CaptureTransport m_tp;
        pjmedia_stream* m_stream = nullptr;
        pjmedia_port* m_port = nullptr;
        pj_status_t m_status = PJ_EINVAL;
        pj_status_t m_lastPull = PJ_SUCCESS;
    };
}
