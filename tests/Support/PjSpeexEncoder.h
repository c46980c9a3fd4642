#pragma once

// pjmedia's narrowband speex encoder opened through the codec manager as a sender without
// silence suppression opens it (with it, a steady tone goes out as comfort noise): 20 ms of
// PCM in, the frame's bytes out. For programs linked with pjproject.

#include <vector>

#include <pjmedia-codec.h>
#include <pjmedia.h>

namespace TestSupport
{
    class PjSpeexEncoder
    {
    public:
        static constexpr unsigned c_samples = 160;

        // On an endpoint whose audio codecs are registered.
        PjSpeexEncoder(pjmedia_endpt* endpt, pj_pool_t* pool) : m_mgr(pjmedia_endpt_get_codec_mgr(endpt))
        {
            pj_str_t id = pj_str(const_cast<char*>("speex/8000"));
            unsigned count = 1;
            const pjmedia_codec_info* info = nullptr;
            if (pjmedia_codec_mgr_find_codecs_by_id(m_mgr, &id, &count, &info, nullptr) != PJ_SUCCESS || count != 1)
                return;
            m_info = *info;
            if (pjmedia_codec_mgr_get_default_param(m_mgr, &m_info, &m_param) != PJ_SUCCESS ||
                pjmedia_codec_mgr_alloc_codec(m_mgr, &m_info, &m_codec) != PJ_SUCCESS)
                return;
            pjmedia_codec_param param = m_param;
            param.setting.vad = 0;
            m_ok = pjmedia_codec_init(m_codec, pool) == PJ_SUCCESS && pjmedia_codec_open(m_codec, &param) == PJ_SUCCESS;
        }
        ~PjSpeexEncoder()
        {
            if (!m_codec) return;
            if (m_ok) pjmedia_codec_close(m_codec);
            pjmedia_codec_mgr_dealloc_codec(m_mgr, m_codec);
        }
        PjSpeexEncoder(const PjSpeexEncoder&) = delete;
        PjSpeexEncoder& operator=(const PjSpeexEncoder&) = delete;

        bool Ok() const { return m_ok; }
        // The codec's entry and default parameters (what a receiving stream opens).
        const pjmedia_codec_info& Info() const { return m_info; }
        const pjmedia_codec_param& Param() const { return m_param; }

        // c_samples of PCM encoded; empty when it fails.
        std::vector<unsigned char> Encode(const short* pcm)
        {
            std::vector<short> in(pcm, pcm + c_samples);
            pjmedia_frame fin{};
            fin.type = PJMEDIA_FRAME_TYPE_AUDIO;
            fin.buf = in.data();
            fin.size = in.size() * sizeof(short);
            std::vector<unsigned char> out(200);
            pjmedia_frame fout{};
            fout.buf = out.data();
            fout.size = out.size();
            if (!m_ok || pjmedia_codec_encode(m_codec, &fin, static_cast<unsigned>(out.size()), &fout) != PJ_SUCCESS)
                return {};
            out.resize(fout.size);
            return out;
        }

    private:
        pjmedia_codec_mgr* m_mgr;
        pjmedia_codec_info m_info{};
        pjmedia_codec_param m_param{};
        pjmedia_codec* m_codec = nullptr;
        bool m_ok = false;
    };
}
