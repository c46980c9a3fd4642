#include "VdiSonorel/PjClasses.h"

#include <array>

#include <fmt/format.h>
#include <pjmedia-codec.h>

#include "ESS/Assert.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjShared/MediaHandling.h"
#include "Utils/StringUtils.h"
#include "VdiSonorel/RtpLatchTransport.h"
#include "VdiSonorel/SdpEncryption.h"

namespace VdiSonorel
{
    namespace
    {
        std::string AddrText(const pj_sockaddr& addr)
        {
            std::array<char, 64> buff{};
            pj_sockaddr_print(&addr, buff.data(), static_cast<int>(buff.size()), 1);
            return buff.data();
        }

        std::string PjText(const pj_str_t& s)
        {
            return s.slen > 0 ? std::string(s.ptr, static_cast<std::size_t>(s.slen)) : std::string();
        }

        bool ListsFormat(const pjmedia_sdp_media& m, unsigned pt)
        {
            for (unsigned i = 0; i < m.desc.fmt_count; ++i)
                if (pj_strtoul(&m.desc.fmt[i]) == pt && m.desc.fmt[i].slen > 0 && pj_isdigit(*m.desc.fmt[i].ptr))
                    return true;
            return false;
        }
    }

    PjCachingPool::PjCachingPool()
    {
        pj_caching_pool_init(&m_pool, &pj_pool_factory_default_policy, 0);
    }

    PjCachingPool::~PjCachingPool()
    {
        pj_caching_pool_destroy(&m_pool);
    }

    PjMediaEndpt::PjMediaEndpt(PjCachingPool& pool)
    {
        // pjmedia's own worker polls for half a second at a time, and its endpoint's
        // destruction waits for that poll to end: ours polls briefly.
        const pj_status_t status = pjmedia_endpt_create(pool.Factory(), nullptr, 0, &m_pEndpt);
        ESS_ASSERT(status == PJ_SUCCESS);
        ESS_ASSERT(m_pEndpt);
        m_worker = std::thread([this] { Poll(); });
    }

    PjMediaEndpt::~PjMediaEndpt()
    {
        m_quit.store(true);
        m_worker.join();
        const pj_status_t status = pjmedia_endpt_destroy(m_pEndpt);
        ESS_ASSERT(status == PJ_SUCCESS);
    }

    void PjMediaEndpt::Poll()
    {
        pj_thread_desc desc{};
        pj_thread_t* thread = nullptr;
        const pj_status_t status = pj_thread_register("endptWorker", desc, &thread);
        ESS_ASSERT(status == PJ_SUCCESS);
        pj_ioqueue_t* ioqueue = pjmedia_endpt_get_ioqueue(m_pEndpt);
        while (!m_quit.load())
        {
            pj_time_val timeout = {0, c_pollMs};
            pj_ioqueue_poll(ioqueue, &timeout);
        }
    }

    PjCodecs::PjCodecs(PjMediaEndpt& endpt)
    {
        // Built-in defaults; iLBC has no source in our pjproject tree and is not built.
        pj_status_t status = pjmedia_codec_register_audio_codecs(endpt.Get(), nullptr);
        ESS_ASSERT(status == PJ_SUCCESS);
        // pjmedia's stereo L16 (static payload type 10) breaks its own encoder on the first
        // frame sent: a call that asks for it is refused rather than end the engine.
        pj_str_t l16Stereo = pj_str(const_cast<char*>("L16/44100/2"));
        status = pjmedia_codec_mgr_set_codec_priority(pjmedia_endpt_get_codec_mgr(endpt.Get()), &l16Stereo,
                                                      PJMEDIA_CODEC_PRIO_DISABLED);
        ESS_ASSERT(status == PJ_SUCCESS);
    }

    MediaUdpTransp::MediaUdpTransp(PjMediaEndpt& endpt, unsigned preferredPort)
    {
        auto tryPort = [&](unsigned port) {
            // No bind address: all local IPv4 addresses, as remote media servers must reach us.
            const pj_status_t status =
                pjmedia_transport_udp_create3(endpt.Get(), pj_AF_INET(), "udpMediaTransp", nullptr,
                                              static_cast<int>(port), 0, &m_pTransp);
            if (status != PJ_SUCCESS) m_pTransp = nullptr;
            return status == PJ_SUCCESS;
        };
        if (preferredPort == 0 || !tryPort(preferredPort))
            for (unsigned port = c_firstPort; port < c_portLimit; port += 2)
                if (tryPort(port)) break;
        if (m_pTransp == nullptr)
            ESS::RaiseException<ESS::Exception>(ESS_HERE, L"Unable to create udp media transport!", nullptr);

        ESS_ASSERT(m_pTransp);
        pjmedia_transport_info_init(&m_info);
        const pj_status_t status = pjmedia_transport_get_info(m_pTransp, &m_info);
        ESS_ASSERT(status == PJ_SUCCESS);
        m_text = fmt::format("RTP {}, RTCP {}", AddrText(m_info.sock_info.rtp_addr_name),
                             AddrText(m_info.sock_info.rtcp_addr_name));
    }

    MediaUdpTransp::~MediaUdpTransp()
    {
        const pj_status_t status = pjmedia_transport_close(m_pTransp);
        ESS_ASSERT(status == PJ_SUCCESS);
    }

    PjStreamInfo::PjStreamInfo(pjmedia_endpt* endpt, const std::string& localSdp, const std::string& remoteSdp)
        : m_pool(endpt, "siPool", 4096, 1024)
    {
        pj_bzero(&m_info, sizeof(m_info));
        PjShared::ParsedSdp local(endpt, localSdp);
        PjShared::ParsedSdp remote(endpt, remoteSdp);
        // There is no SRTP here: a peer that agreed on encryption must not get the user's
        // voice in clear.
        if (AgreedOnEncryption(*local.Get(), *remote.Get()))
            ESS::RaiseException<ESS::Exception>(ESS_HERE, L"encrypted media is not supported", nullptr);
        const pj_status_t status =
            pjmedia_stream_info_from_sdp(&m_info, m_pool.Get(), endpt, local.Get(), remote.Get(), 0);
        // The texts as they came, not the parsed sessions printed again: pjmedia parses a
        // session without an origin line, and its printer copies the missing strings from null.
        auto fail = [&](const std::wstring& reason) {
            ESS::RaiseException<ESS::Exception>(
                ESS_HERE,
                fmt::format(L"stream info creation fail ({}), local:\n{}\nremote:\n{}", reason,
                            PjShared::SdpForLog(localSdp), PjShared::SdpForLog(remoteSdp)),
                nullptr);
        };
        if (status != PJ_SUCCESS) fail(PjShared::Helpers::ResolveErrorDesc(status));
        // pjmedia reports success without a codec for media it does not stream (not RTP, a
        // rejected media line, an address it does not know): nothing follows from those.
        if (m_info.param == nullptr || m_info.fmt.encoding_name.slen <= 0) fail(L"no audio stream in the SDPs");
        // pjmedia takes the local SDP's first codec, and with a static payload type it does
        // not look whether the remote SDP lists it at all.
        if (!ListsFormat(*remote.Get()->media[0], m_info.tx_pt))
            fail(fmt::format(L"no common codec: the remote SDP does not list payload type {}", m_info.tx_pt));
        // An Opus stream's rate and channels are the SDPs' (our factory runs them all); any
        // other codec is one pjmedia registered, which it finds even when disabled.
        if (pj_stricmp2(&m_info.fmt.encoding_name, "opus") == 0)
        {
            m_info.fmt.clock_rate = PjOpus::OpusClockRate(m_info.fmt.clock_rate);
            return;
        }
        char id[64] = {};
        pjmedia_codec_info_to_id(&m_info.fmt, id, sizeof(id));
        pj_str_t idText = pj_str(id);
        unsigned count = 1;
        const pjmedia_codec_info* found[1] = {};
        unsigned prio[1] = {};
        if (pjmedia_codec_mgr_find_codecs_by_id(pjmedia_endpt_get_codec_mgr(endpt), &idText, &count, found, prio) !=
                PJ_SUCCESS ||
            count == 0 || prio[0] == PJMEDIA_CODEC_PRIO_DISABLED)
            fail(fmt::format(L"codec {} is not supported", Utils::LocaleStringToUnicode(id)));
    }

    std::string StreamInfoText(const pjmedia_stream_info& info)
    {
        const std::string codec =
            fmt::format("{}/{} (ch = {}; pt = {}; {})", PjText(info.fmt.encoding_name), info.fmt.clock_rate,
                        info.fmt.channel_cnt, info.fmt.pt, info.fmt.type == PJMEDIA_TYPE_AUDIO ? "AUDIO" : "UNKNOWN");
        return fmt::format(
            "Remote RTP {}; Codec {}; PT out {}; PT in {}; PT event out {}; PT event in {}; SSRC {:#x}; "
            "RTP TS {}; RTP seq {}",
            AddrText(info.rem_addr), codec, info.tx_pt, info.rx_pt, info.tx_event_pt, info.rx_event_pt, info.ssrc,
            info.rtp_ts, info.rtp_seq);
    }

    PjMediaStream::PjMediaStream(PjMediaEndpt& endpt, MediaUdpTransp& transp, const PjStreamInfo& info)
        : m_endpt(endpt.Get()), m_pool(endpt.Get(), "mediaStream", 4096, 1024)
    {
        pj_status_t status = RtpLatchTransportCreate(transp.Get(), &m_pLatch);
        ESS_ASSERT(status == PJ_SUCCESS);
        // What the SDPs ask for may still be refused here (a codec that declines them): the
        // stream is refused, the engine goes on.
        status = pjmedia_stream_create(m_endpt, m_pool.Get(), &info.Get(), m_pLatch, nullptr, &m_pStream);
        if (status != PJ_SUCCESS || m_pStream == nullptr)
        {
            pjmedia_transport_close(m_pLatch);
            ESS::RaiseException<ESS::Exception>(
                ESS_HERE, L"stream creation fail: " + PjShared::Helpers::ResolveErrorDesc(status), nullptr);
        }
    }

    PjMediaStream::~PjMediaStream()
    {
        // The stream detaches from the latch, which lets go of the UDP transport.
        pj_status_t status = pjmedia_stream_destroy(m_pStream);
        ESS_ASSERT(status == PJ_SUCCESS);
        status = pjmedia_transport_close(m_pLatch);
        ESS_ASSERT(status == PJ_SUCCESS);
    }

    void PjMediaStream::Start()
    {
        // pjmedia's UDP transport reads and sends only once its media is started.
        pj_status_t status =
            pjmedia_transport_media_start(pjmedia_stream_get_transport(m_pStream), m_pool.Get(), nullptr, nullptr, 0);
        ESS_ASSERT(status == PJ_SUCCESS);
        status = pjmedia_stream_start(m_pStream);
        ESS_ASSERT(status == PJ_SUCCESS);
    }

    pjmedia_port* PjMediaStream::GetPort() const
    {
        pjmedia_port* pRes = nullptr;
        const pj_status_t status = pjmedia_stream_get_port(m_pStream, &pRes);
        ESS_ASSERT(status == PJ_SUCCESS);
        ESS_ASSERT(pRes);
        return pRes;
    }
}
