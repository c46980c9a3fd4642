/*
 * Opens one pjmedia codec and converts between sample frames and RTP payloads with it. The
 * constructor maps the short name to a codec id, copies the codec's info and opens an instance
 * from it; the frame size and the decode buffer follow from that info's clock rate. Encode makes
 * one payload from one frame, while Decode splits a payload into frames and decodes them one after
 * another. The decodes share one buffer, so calls on the same object must not overlap.
 */
#include "CallPeer/PeerCodec.h"

#include "CallPeer/PeerError.h"
#include "CallPeer/PjEnvironment.h"
#include "PjOpus/PjmediaCodecExt.h"

namespace CallPeer
{
    namespace
    {
        const pjmedia_codec_info* FindCodec(pjmedia_codec_mgr* mgr, const char* id)
        {
            pj_str_t s = pj_str(const_cast<char*>(id));
            // Goes in as the room in info and comes back as the number found, so zero has to be
            // checked as well as the status.
            unsigned count = 1;
            const pjmedia_codec_info* info[1] = {};
            if (pjmedia_codec_mgr_find_codecs_by_id(mgr, &s, &count, info, nullptr) != PJ_SUCCESS || count == 0)
                return nullptr;
            return info[0];
        }
    }

    PeerCodec::PeerCodec(PjEnvironment& env, const std::string& name) : m_mgr(env.CodecMgr())
    {
        const char* id = name == "pcmu" ? "PCMU/8000/1" : name == "opus" ? "opus/48000/1" : nullptr;
        if (!id) ESS_THROW_MSG(PeerError, L"unknown codec '" + std::wstring(name.begin(), name.end()) + L"' (pcmu or opus)");
        const pjmedia_codec_info* info = FindCodec(m_mgr, id);
        if (!info) ESS_THROW_MSG(PeerError, L"pjmedia has no codec " + std::wstring(id, id + std::char_traits<char>::length(id)));
        m_info = *info;

        pjmedia_codec_param param{};
        ESS_ASSERT(pjmedia_codec_mgr_get_default_param(m_mgr, &m_info, &param) == PJ_SUCCESS);
        // The far end hears every frame: no silence suppression on our side.
        param.setting.vad = 0;
        // Both directions use the decoder's default format parameters; this has to precede the
        // open, which takes param.
        param.setting.enc_fmtp = param.setting.dec_fmtp;
        m_pool = pjmedia_endpt_create_pool(env.Endpt(), "peerCodec", 4096, 4096);
        ESS_ASSERT(m_pool);
        ESS_ASSERT(pjmedia_codec_mgr_alloc_codec(m_mgr, &m_info, &m_codec) == PJ_SUCCESS);
        ESS_ASSERT(pjmedia_codec_init(m_codec, m_pool) == PJ_SUCCESS);
        ESS_ASSERT(pjmedia_codec_open(m_codec, &param) == PJ_SUCCESS);
        // Room for the longest Opus frame (120 ms) at the codec's rate.
        m_decodeBuf.resize(ClockRate() / 1000 * 120 * 2);
#if SONOREL_PJ_CODEC_HOOKS
        // Without this hook m_ext stays null and Decode takes the plain pjmedia path.
        if (pjmedia_codec_ext_op_hook) m_ext = pjmedia_codec_ext_op_hook(m_codec);
#endif
    }

    PeerCodec::~PeerCodec()
    {
        // The codec was initialised with memory from the pool, so the pool goes last.
        pjmedia_codec_close(m_codec);
        pjmedia_codec_mgr_dealloc_codec(m_mgr, m_codec);
        pj_pool_release(m_pool);
    }

    std::vector<std::uint8_t> PeerCodec::Encode(const std::vector<std::int16_t>& frame)
    {
        // 48000 / 50 = 960 samples for opus, 8000 / 50 = 160 for pcmu.
        ESS_ASSERT(frame.size() == SamplesPerFrame());
        std::vector<std::uint8_t> out(1500);
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<std::int16_t*>(frame.data());
        in.size = frame.size() * sizeof(std::int16_t);
        pjmedia_frame o{};
        o.buf = out.data();
        // A failed encode gives an empty payload, not an exception.
        if (pjmedia_codec_encode(m_codec, &in, static_cast<unsigned>(out.size()), &o) != PJ_SUCCESS) return {};
        out.resize(o.size);
        return out;
    }

    std::vector<PeerCodec::DecodedFrame> PeerCodec::Decode(const std::uint8_t* payload, std::size_t size,
                                                           std::uint32_t timestamp, std::uint16_t seq)
    {
        std::vector<DecodedFrame> result;
        if (size == 0) return result;
        pjmedia_frame frames[16];
        // Room for 16 frames on entry, the number parsed on return.
        unsigned count = 16;
        pj_timestamp ts;
        ts.u64 = timestamp;
        if (pjmedia_codec_parse(m_codec, const_cast<std::uint8_t*>(payload), size, &ts, &count, frames) != PJ_SUCCESS)
            return result;
        for (unsigned i = 0; i < count; ++i)
        {
            pjmedia_frame out{};
            out.buf = m_decodeBuf.data();
            // The capacity is in bytes: 11520 samples for opus make 23040, 1920 for pcmu make
            // 3840.
            const auto cap = static_cast<unsigned>(m_decodeBuf.size() * sizeof(std::int16_t));
            pj_status_t st = PJ_SUCCESS;
            if (m_ext && m_ext->ext_decode)
            {
                CodecExtDecode d{m_codec, &frames[i], cap, &out, static_cast<int>(seq), timestamp, nullptr};
                st = m_ext->ext_decode(&d);
            }
            else
                st = pjmedia_codec_decode(m_codec, &frames[i], cap, &out);
            // A frame that fails is left out and the rest still decode; their own timestamps show
            // the gap.
            if (st != PJ_SUCCESS) continue;
            const std::size_t n = out.size / sizeof(std::int16_t);
            // The samples are copied because the next frame overwrites the buffer. The cast brings
            // the 64-bit timestamp back to RTP's 32-bit wrap: 80 past 0xFFFFFFF0 becomes 64.
            result.push_back({static_cast<std::uint32_t>(frames[i].timestamp.u64),
                              std::vector<std::int16_t>(m_decodeBuf.begin(), m_decodeBuf.begin() + static_cast<long>(n))});
        }
        return result;
    }
}
