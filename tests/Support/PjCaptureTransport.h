#pragma once

// A pjmedia transport without a socket: its attach keeps the stream's callbacks, and it hands
// them each datagram from one fixed receive buffer (with its source address for RTP), the
// way pjmedia's UDP transport does after recvfrom. What the stream sends is only counted.
// For programs linked with pjproject (the receive-path tests and the stream fuzz target).

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <pjlib.h>
#include <pjmedia.h>

namespace TestSupport
{
    class CaptureTransport
    {
    public:
        // The sizes of pjmedia's UDP transport receive buffers.
        static constexpr std::size_t c_rtpLen = PJMEDIA_MAX_MRU;
        static constexpr std::size_t c_rtcpLen = 600;
        // Typed, so that the operations' lambdas return pj_status_t.
        static constexpr pj_status_t c_ok = PJ_SUCCESS;

        CaptureTransport()
        {
            static pjmedia_transport_op ops = MakeOps();
            std::memset(&m_impl, 0, sizeof(m_impl));
            pj_ansi_strncpy(m_impl.base.name, "captureTp", sizeof(m_impl.base.name) - 1);
            m_impl.base.op = &ops;
            m_impl.base.type = PJMEDIA_TRANSPORT_TYPE_USER;
            m_impl.self = this;
            pj_sockaddr_init(pj_AF_INET(), &m_local, nullptr, 40000);
        }
        CaptureTransport(const CaptureTransport&) = delete;
        CaptureTransport& operator=(const CaptureTransport&) = delete;

        pjmedia_transport* Tp() { return &m_impl.base; }
        bool Attached() const { return m_rtpCb2 != nullptr || m_rtpCb != nullptr; }

        // The receive buffer's first byte: its address decides where a packet's payload lies.
        const char* RtpBuffer() const { return m_rtpPkt; }

        // One datagram on the RTP port; a longer one is cut to the buffer, as recvfrom does.
        void Rtp(const void* data, std::size_t size, const pj_sockaddr& src)
        {
            size = std::min(size, c_rtpLen);
            if (size) std::memcpy(m_rtpPkt, data, size);
            pj_sockaddr_cp(&m_rtpSrc, &src);
            if (m_rtpCb2)
            {
                pjmedia_tp_cb_param param;
                param.user_data = m_userData;
                param.pkt = m_rtpPkt;
                param.size = static_cast<pj_ssize_t>(size);
                param.src_addr = &m_rtpSrc;
                param.rem_switch = PJ_FALSE;
                m_rtpCb2(&param);
            }
            else if (m_rtpCb)
            {
                m_rtpCb(m_userData, m_rtpPkt, static_cast<pj_ssize_t>(size));
            }
        }

        // One datagram on the RTCP port.
        void Rtcp(const void* data, std::size_t size)
        {
            size = std::min(size, c_rtcpLen);
            if (size) std::memcpy(m_rtcpPkt, data, size);
            if (m_rtcpCb) m_rtcpCb(m_userData, m_rtcpPkt, static_cast<pj_ssize_t>(size));
        }

        unsigned SentRtp() const { return m_sentRtp; }
        unsigned SentRtcp() const { return m_sentRtcp; }

    private:
        struct Impl
        {
            pjmedia_transport base;
            CaptureTransport* self;
        };

        static CaptureTransport& Self(pjmedia_transport* tp) { return *reinterpret_cast<Impl*>(tp)->self; }

        static pjmedia_transport_op MakeOps()
        {
            pjmedia_transport_op op;
            std::memset(&op, 0, sizeof(op));
            op.get_info = [](pjmedia_transport* tp, pjmedia_transport_info* info) {
                CaptureTransport& t = Self(tp);
                info->sock_info.rtp_sock = PJ_INVALID_SOCKET;
                info->sock_info.rtcp_sock = PJ_INVALID_SOCKET;
                pj_sockaddr_cp(&info->sock_info.rtp_addr_name, &t.m_local);
                pj_sockaddr_cp(&info->sock_info.rtcp_addr_name, &t.m_local);
                pj_sockaddr_cp(&info->src_rtp_name, &t.m_rtpSrc);
                return c_ok;
            };
            op.attach = [](pjmedia_transport* tp, void* user, const pj_sockaddr_t*, const pj_sockaddr_t*, unsigned,
                           void (*rtp)(void*, void*, pj_ssize_t), void (*rtcp)(void*, void*, pj_ssize_t)) {
                CaptureTransport& t = Self(tp);
                t.m_userData = user;
                t.m_rtpCb = rtp;
                t.m_rtpCb2 = nullptr;
                t.m_rtcpCb = rtcp;
                return c_ok;
            };
            op.attach2 = [](pjmedia_transport* tp, pjmedia_transport_attach_param* p) {
                CaptureTransport& t = Self(tp);
                t.m_userData = p->user_data;
                t.m_rtpCb = p->rtp_cb;
                t.m_rtpCb2 = p->rtp_cb2;
                t.m_rtcpCb = p->rtcp_cb;
                return c_ok;
            };
            op.detach = [](pjmedia_transport* tp, void*) {
                CaptureTransport& t = Self(tp);
                t.m_rtpCb = nullptr;
                t.m_rtpCb2 = nullptr;
                t.m_rtcpCb = nullptr;
            };
            op.send_rtp = [](pjmedia_transport* tp, const void*, pj_size_t) {
                ++Self(tp).m_sentRtp;
                return c_ok;
            };
            op.send_rtcp = [](pjmedia_transport* tp, const void*, pj_size_t) {
                ++Self(tp).m_sentRtcp;
                return c_ok;
            };
            op.send_rtcp2 = [](pjmedia_transport* tp, const pj_sockaddr_t*, unsigned, const void*, pj_size_t) {
                ++Self(tp).m_sentRtcp;
                return c_ok;
            };
            op.media_create = [](pjmedia_transport*, pj_pool_t*, unsigned, const pjmedia_sdp_session*, unsigned) {
                return c_ok;
            };
            op.encode_sdp = [](pjmedia_transport*, pj_pool_t*, pjmedia_sdp_session*, const pjmedia_sdp_session*,
                               unsigned) { return c_ok; };
            op.media_start = [](pjmedia_transport*, pj_pool_t*, const pjmedia_sdp_session*,
                                const pjmedia_sdp_session*, unsigned) { return c_ok; };
            op.media_stop = [](pjmedia_transport*) { return c_ok; };
            op.simulate_lost = [](pjmedia_transport*, pjmedia_dir, unsigned) { return c_ok; };
            // The object is the caller's: closing the transport frees nothing.
            op.destroy = [](pjmedia_transport*) { return c_ok; };
            return op;
        }

        Impl m_impl;
        pj_sockaddr m_local;
        pj_sockaddr m_rtpSrc{};
        void* m_userData = nullptr;
        void (*m_rtpCb)(void*, void*, pj_ssize_t) = nullptr;
        void (*m_rtpCb2)(pjmedia_tp_cb_param*) = nullptr;
        void (*m_rtcpCb)(void*, void*, pj_ssize_t) = nullptr;
        unsigned m_sentRtp = 0;
        unsigned m_sentRtcp = 0;
        // Aligned as a heap block is at worst, so that where a payload lies depends on the
        // packet only (its CSRC count and header extension).
        alignas(256) char m_rtpPkt[c_rtpLen];
        char m_rtcpPkt[c_rtcpLen];
    };
}
