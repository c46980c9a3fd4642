/*
 * Puts a pjmedia transport between a stream and its UDP transport, so that the source of incoming
 * packets is checked before the stream sees them. Attaching stores the stream's callbacks, creates
 * one latch for RTP and one for RTCP, and registers this layer's own callbacks with the UDP
 * transport. Those callbacks consult the latches under a mutex and hand accepted packets on after
 * releasing it. An RTP switch also moves the expected RTCP address. Outgoing RTP and the SDP steps
 * pass straight through, while outgoing RTCP is addressed from the latch.
 */
#include "VdiSonorel/RtpLatchTransport.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "VdiSonorel/RemoteLatch.h"

namespace VdiSonorel
{
    namespace
    {
        // The fixed part of the header, which ends with the SSRC in bytes 8 to 11.
        constexpr int c_rtpHeaderSize = 12;
        constexpr int c_rtcpHeaderSize = 8;   // common header and the sender's SSRC

        // Reads network byte order whatever the host's order or the pointer's alignment: bytes 12
        // 34 56 78 (hex) give 0x12345678.
        std::uint32_t ReadU32(const std::uint8_t* p)
        {
            return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        }

        // State of one transport. The pjmedia object is embedded, and its user data points back to
        // the whole. The callback pointers are read without the mutex: they are written before the
        // slave is attached and cleared after it is detached, when no callback runs.
        struct Latch
        {
            pjmedia_transport base{};
            pjmedia_transport* slave = nullptr;

            // The stream's side, set while it is attached.
            void* streamData = nullptr;
            void (*streamRtp)(void*, void*, pj_ssize_t) = nullptr;
            void (*streamRtp2)(pjmedia_tp_cb_param*) = nullptr;
            void (*streamRtcp)(void*, void*, pj_ssize_t) = nullptr;
            // A value of -1 stands for no payload type and matches no packet.
            int rxPt = -1;
            int rxEventPt = -1;
            // True when RTP and RTCP share one remote address; RTCP then follows the RTP latch.
            bool mux = false;

            // Packets arrive on the endpoint's worker; RTCP is sent from the stream's encoder.
            std::mutex mutex;
            // Empty until the first attach. Detaching leaves both latches in place, so the last
            // addresses can still be read from the statistics.
            std::optional<RemoteLatch> rtp;
            std::optional<RemoteLatch> rtcp;
            // The latched flags and addresses in here stay unset; they are filled into the copy
            // handed out.
            RtpLatchStat stat;
            unsigned unloggedRtp = 0;
            unsigned unloggedRtcp = 0;
            bool logged = false;
            pj_time_val lastLog{0, 0};
        };

        // Works only for transports made by RtpLatchTransportCreate, which sets the user data.
        Latch* Of(pjmedia_transport* tp)
        {
            return static_cast<Latch*>(tp->user_data);
        }

        std::string AddrText(const pj_sockaddr& addr)
        {
            // Flags 3 asks for the port and for brackets around an IPv6 address; the extra 10
            // characters make room for them.
            char buff[PJ_INET6_ADDRSTRLEN + 10] = {};
            pj_sockaddr_print(&addr, buff, sizeof(buff), 3);
            return buff;
        }

        // Called with the mutex held: at most one line a second about what was dropped.
        void CountDropped(Latch& l, bool isRtp, const pj_sockaddr& src)
        {
            ++(isRtp ? l.stat.m_rtpDropped : l.stat.m_rtcpDropped);
            ++(isRtp ? l.unloggedRtp : l.unloggedRtcp);
            pj_time_val now;
            pj_gettickcount(&now);
            pj_time_val since = now;
            PJ_TIME_VAL_SUB(since, l.lastLog);
            // The first drop is logged at once. If more follow after 300, 900 and 1000 ms, the
            // first two only count and the third writes a line reporting 3. Nothing is written by
            // a timer, so a remainder waits for the next drop.
            if (l.logged && PJ_TIME_VAL_MSEC(since) < 1000) return;
            PJ_LOG(3, (l.base.name, "Dropped %u RTP and %u RTCP packets from sources other than the call's peer "
                                    "(the last from %s)",
                       l.unloggedRtp, l.unloggedRtcp, AddrText(src).c_str()));
            l.unloggedRtp = l.unloggedRtcp = 0;
            l.lastLog = now;
            l.logged = true;
        }

        void LogSwitch(const Latch& l, const char* what, const pj_sockaddr& to)
        {
            PJ_LOG(3, (l.base.name, "Remote %s address switched to %s before anything came from the SDP's", what,
                       AddrText(to).c_str()));
        }

        // A negative size reports a receive error; such a call, like one without a source address,
        // skips the check and goes to the stream.
        void OnRtp(pjmedia_tp_cb_param* param)
        {
            Latch& l = *static_cast<Latch*>(param->user_data);
            if (param->size >= 0 && param->src_addr != nullptr)
            {
                const auto* pkt = static_cast<const std::uint8_t*>(param->pkt);
                const pj_sockaddr& src = *static_cast<const pj_sockaddr*>(param->src_addr);
                int pt = -1;
                // The top two bits of the first byte are the version, and the mask removes the
                // marker bit: a second byte of 0xE5 is payload type 101. A short packet or another
                // version leaves -1.
                if (param->size >= c_rtpHeaderSize && (pkt[0] >> 6) == 2) pt = pkt[1] & 0x7f;
                // The test for pt >= 0 matters because the stored types may be -1 too, and a
                // malformed packet would then count as valid.
                const bool valid = pt >= 0 && (pt == l.rxPt || pt == l.rxEventPt);
                const std::uint32_t ssrc = valid ? ReadU32(pkt + 8) : 0;

                // The lock ends with this block, before the stream is called. The mutex is not
                // recursive, so a stream that sends RTCP from within its callback would otherwise
                // block on it in SendRtcp.
                std::lock_guard<std::mutex> lock(l.mutex);
                ++l.stat.m_rtpSeen;
                if (!l.rtp) return;
                switch (l.rtp->OnPacket(src, valid, ssrc))
                {
                case RemoteLatch::Verdict::Drop:
                    CountDropped(l, true, src);
                    return;
                case RemoteLatch::Verdict::Switched:
                {
                    // The UDP transport sends RTP to the packet's source from now on.
                    param->rem_switch = PJ_TRUE;
                    LogSwitch(l, "RTP", src);
                    pj_sockaddr rtcp;
                    pj_sockaddr_cp(&rtcp, &src);
                    pj_sockaddr_set_port(&rtcp, static_cast<pj_uint16_t>(pj_sockaddr_get_port(&src) + 1));
                    // RTP now coming from port 5004 makes 5005 the expected RTCP port, or 5004
                    // again when both share an address. An RTCP latch that is already set ignores
                    // this.
                    l.rtcp->Predict(l.mux ? src : rtcp);
                    break;
                }
                case RemoteLatch::Verdict::Pass:
                    break;
                }
            }
            // The stream's own switching sees no source address and so never runs.
            pjmedia_tp_cb_param forward = *param;
            // The stream gets a copy with its own user data. The switch flag set above stays in
            // the original, which is the one the UDP transport reads back.
            forward.user_data = l.streamData;
            forward.src_addr = nullptr;
            forward.rem_switch = PJ_FALSE;
            if (l.streamRtp2)
                l.streamRtp2(&forward);
            else if (l.streamRtp)
                l.streamRtp(l.streamData, param->pkt, param->size);
        }

        // This callback carries no source address, unlike the RTP one, so the source has to be
        // asked of the UDP transport.
        void OnRtcp(void* userData, void* pktData, pj_ssize_t size)
        {
            Latch& l = *static_cast<Latch*>(userData);
            if (size >= 0)
            {
                // The UDP transport keeps the source of the packet it hands over.
                pjmedia_transport_info info;
                pjmedia_transport_info_init(&info);
                // Without a source the packet cannot be judged, so it is dropped before it is
                // counted.
                if (pjmedia_transport_get_info(l.slave, &info) != PJ_SUCCESS) return;
                const auto* pkt = static_cast<const std::uint8_t*>(pktData);
                // Version 2 and a packet type of RTCP (SR, RR, SDES, BYE, APP, feedback, XR).
                const bool valid = size >= c_rtcpHeaderSize && (pkt[0] >> 6) == 2 && pkt[1] >= 200 && pkt[1] <= 207;
                const std::uint32_t ssrc = valid ? ReadU32(pkt + 4) : 0;

                std::lock_guard<std::mutex> lock(l.mutex);
                ++l.stat.m_rtcpSeen;
                if (!l.rtcp) return;
                const RemoteLatch::Verdict v = l.rtcp->OnPacket(info.src_rtcp_name, valid, ssrc);
                if (v == RemoteLatch::Verdict::Drop)
                {
                    CountDropped(l, false, info.src_rtcp_name);
                    return;
                }
                // No flag has to be set for the UDP transport here: SendRtcp reads the destination
                // from the latch for each packet.
                if (v == RemoteLatch::Verdict::Switched) LogSwitch(l, "RTCP", info.src_rtcp_name);
            }
            if (l.streamRtcp) l.streamRtcp(l.streamData, pktData, size);
        }

        pj_status_t GetInfo(pjmedia_transport* tp, pjmedia_transport_info* info)
        {
            return pjmedia_transport_get_info(Of(tp)->slave, info);
        }

        pj_status_t Attach2(pjmedia_transport* tp, pjmedia_transport_attach_param* att)
        {
            Latch& l = *Of(tp);
            PJ_ASSERT_RETURN(att && att->addr_len > 0, PJ_EINVAL);
            // If the types stay at -1, no RTP packet counts as valid: the SDP address still
            // passes, but it never latches and no other source can take over.
            int rxPt = -1, rxEventPt = -1;
            // The stream pointer is untyped, so the media type has to be checked before the cast.
            if (att->stream != nullptr && att->media_type == PJMEDIA_TYPE_AUDIO)
            {
                pjmedia_stream_info si;
                if (pjmedia_stream_get_info(static_cast<pjmedia_stream*>(att->stream), &si) == PJ_SUCCESS)
                {
                    rxPt = static_cast<int>(si.rx_pt);
                    rxEventPt = si.rx_event_pt;
                }
            }
            // As the UDP transport takes them: RTCP on the given address, else the port above RTP's.
            pj_sockaddr rtcp;
            const bool hasRtcp = pj_sockaddr_has_addr(&att->rem_rtcp) != 0;
            if (hasRtcp)
                pj_sockaddr_cp(&rtcp, &att->rem_rtcp);
            else
            {
                pj_sockaddr_cp(&rtcp, &att->rem_addr);
                pj_sockaddr_set_port(&rtcp, static_cast<pj_uint16_t>(pj_sockaddr_get_port(&att->rem_addr) + 1));
            }
            {
                // The state must be complete before the slave is attached, since packets can
                // arrive on the worker before that call returns.
                std::lock_guard<std::mutex> lock(l.mutex);
                l.streamData = att->user_data;
                l.streamRtp = att->rtp_cb;
                l.streamRtp2 = att->rtp_cb2;
                l.streamRtcp = att->rtcp_cb;
                l.rxPt = rxPt;
                l.rxEventPt = rxEventPt;
                l.mux = pj_sockaddr_has_addr(&att->rem_addr) && pj_sockaddr_cmp(&att->rem_addr, &rtcp) == 0;
                // A new attach replaces the old latches and starts unlatched, while the packet
                // counters run on.
                l.rtp.emplace(att->rem_addr, PJMEDIA_RTP_NAT_PROBATION_CNT);
                l.rtcp.emplace(rtcp, PJMEDIA_RTCP_NAT_PROBATION_CNT);
            }

            pjmedia_transport_attach_param mine = *att;
            mine.user_data = &l;
            // With only the second form of the callback set, the UDP transport delivers the source
            // address and accepts a switch.
            mine.rtp_cb = nullptr;
            mine.rtp_cb2 = &OnRtp;
            mine.rtcp_cb = &OnRtcp;
            const pj_status_t status = pjmedia_transport_attach2(l.slave, &mine);
            if (status != PJ_SUCCESS)
            {
                std::lock_guard<std::mutex> lock(l.mutex);
                l.streamData = nullptr;
                l.streamRtp = nullptr;
                l.streamRtp2 = nullptr;
                l.streamRtcp = nullptr;
                l.rtp.reset();
                l.rtcp.reset();
            }
            return status;
        }

        void Detach(pjmedia_transport* tp, void* /*user_data*/)
        {
            // The mutex must not be held during the slave's detach: a callback waiting for it
            // could not finish, and the detach would wait forever. The user data has to be the
            // pointer given at attach.
            Latch& l = *Of(tp);
            // The UDP transport's detach waits out its callbacks.
            pjmedia_transport_detach(l.slave, &l);
            std::lock_guard<std::mutex> lock(l.mutex);
            l.streamData = nullptr;
            l.streamRtp = nullptr;
            l.streamRtp2 = nullptr;
            l.streamRtcp = nullptr;
        }

        // Needs no address from the latch, because the UDP transport itself moved its RTP
        // destination when the switch flag was set.
        pj_status_t SendRtp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
        {
            return pjmedia_transport_send_rtp(Of(tp)->slave, pkt, size);
        }

        pj_status_t SendRtcp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
        {
            Latch& l = *Of(tp);
            pj_sockaddr to;
            {
                std::lock_guard<std::mutex> lock(l.mutex);
                // Before the first attach there is no latch, and the UDP transport uses its own
                // address.
                if (!l.rtcp) return pjmedia_transport_send_rtcp(l.slave, pkt, size);
                // The address is copied so that the packet is sent without the mutex. Both latches
                // are created and reset together, so the RTP one exists here.
                pj_sockaddr_cp(&to, l.mux ? &l.rtp->Remote() : &l.rtcp->Remote());
            }
            // The UDP transport's own RTCP address follows any source; ours is the latch's.
            return pjmedia_transport_send_rtcp2(l.slave, &to, static_cast<unsigned>(pj_sockaddr_get_len(&to)), pkt,
                                                size);
        }

        pj_status_t SendRtcp2(pjmedia_transport* tp, const pj_sockaddr_t* addr, unsigned addrLen, const void* pkt,
                              pj_size_t size)
        {
            // An explicit address is respected; without one the latch decides.
            if (addr == nullptr) return SendRtcp(tp, pkt, size);
            return pjmedia_transport_send_rtcp2(Of(tp)->slave, addr, addrLen, pkt, size);
        }

        pj_status_t MediaCreate(pjmedia_transport* tp, pj_pool_t* pool, unsigned options,
                                const pjmedia_sdp_session* remSdp, unsigned index)
        {
            return pjmedia_transport_media_create(Of(tp)->slave, pool, options, remSdp, index);
        }

        pj_status_t EncodeSdp(pjmedia_transport* tp, pj_pool_t* pool, pjmedia_sdp_session* localSdp,
                              const pjmedia_sdp_session* remSdp, unsigned index)
        {
            return pjmedia_transport_encode_sdp(Of(tp)->slave, pool, localSdp, remSdp, index);
        }

        pj_status_t MediaStart(pjmedia_transport* tp, pj_pool_t* pool, const pjmedia_sdp_session* localSdp,
                               const pjmedia_sdp_session* remSdp, unsigned index)
        {
            return pjmedia_transport_media_start(Of(tp)->slave, pool, localSdp, remSdp, index);
        }

        pj_status_t MediaStop(pjmedia_transport* tp)
        {
            return pjmedia_transport_media_stop(Of(tp)->slave);
        }

        pj_status_t SimulateLost(pjmedia_transport* tp, pjmedia_dir dir, unsigned pct)
        {
            return pjmedia_transport_simulate_lost(Of(tp)->slave, dir, pct);
        }

        // Frees only this layer and leaves the UDP transport open. The stream must be detached
        // before, as the UDP transport holds a pointer to this object while attached.
        pj_status_t Destroy(pjmedia_transport* tp)
        {
            delete Of(tp);
            return PJ_SUCCESS;
        }

        // The entries are positional and must follow the order of pjmedia_transport_op. The empty
        // second slot is the older attach; attaching goes through the last one.
        pjmedia_transport_op c_op = {
            &GetInfo,   nullptr,    &Detach,    &SendRtp,      &SendRtcp, &SendRtcp2, &MediaCreate,
            &EncodeSdp, &MediaStart, &MediaStop, &SimulateLost, &Destroy,  &Attach2,
        };
    }

    pj_status_t RtpLatchTransportCreate(pjmedia_transport* udp, pjmedia_transport** out)
    {
        PJ_ASSERT_RETURN(udp && out, PJ_EINVAL);
        auto* l = new Latch;
        l->slave = udp;
        // The object's address in the name tells the transports of different calls apart in the
        // log.
        pj_ansi_snprintf(l->base.name, sizeof(l->base.name), "latch%p", static_cast<void*>(l));
        l->base.type = PJMEDIA_TRANSPORT_TYPE_USER;
        l->base.op = &c_op;
        l->base.user_data = l;
        *out = &l->base;
        return PJ_SUCCESS;
    }

    RtpLatchStat RtpLatchTransportGetStat(pjmedia_transport* tp)
    {
        Latch& l = *Of(tp);
        std::lock_guard<std::mutex> lock(l.mutex);
        // Returns a copy taken under the mutex, so the figures belong together.
        RtpLatchStat s = l.stat;
        if (l.rtp)
        {
            s.m_rtpLatched = l.rtp->Latched();
            pj_sockaddr_cp(&s.m_rtpRemote, &l.rtp->Remote());
        }
        if (l.rtcp)
        {
            s.m_rtcpLatched = l.rtcp->Latched();
            // With a shared address this reports the RTP latch's, the same choice SendRtcp makes.
            pj_sockaddr_cp(&s.m_rtcpRemote, l.mux ? &l.rtp->Remote() : &l.rtcp->Remote());
        }
        return s;
    }
}
