#pragma once

// pjmedia's speex codec as a receiving stream drives it, without the stream: each packet
// parsed and its frame decoded, a packet marked lost concealed. For programs linked with
// pjproject, on an endpoint whose audio codecs are registered.

#include <string>
#include <vector>

#include <pjmedia-codec.h>
#include <pjmedia.h>

namespace TestSupport
{
    class PjSpeexDecoder
    {
    public:
        PjSpeexDecoder(pjmedia_endpt* endpt, pj_pool_t* pool, unsigned rate)
            : m_mgr(pjmedia_endpt_get_codec_mgr(endpt)), m_samples(rate / 50)
        {
            std::string name = "speex/" + std::to_string(rate);
            pj_str_t id = pj_str(name.data());
            unsigned count = 1;
            const pjmedia_codec_info* info = nullptr;
            pjmedia_codec_param param;
            if (pjmedia_codec_mgr_find_codecs_by_id(m_mgr, &id, &count, &info, nullptr) != PJ_SUCCESS || count != 1 ||
                pjmedia_codec_mgr_get_default_param(m_mgr, info, &param) != PJ_SUCCESS ||
                pjmedia_codec_mgr_alloc_codec(m_mgr, info, &m_codec) != PJ_SUCCESS)
                return;
            m_ok = pjmedia_codec_init(m_codec, pool) == PJ_SUCCESS && pjmedia_codec_open(m_codec, &param) == PJ_SUCCESS;
        }
        ~PjSpeexDecoder()
        {
            if (!m_codec) return;
            if (m_ok) pjmedia_codec_close(m_codec);
            pjmedia_codec_mgr_dealloc_codec(m_mgr, m_codec);
        }
        PjSpeexDecoder(const PjSpeexDecoder&) = delete;
        PjSpeexDecoder& operator=(const PjSpeexDecoder&) = delete;

        bool Ok() const { return m_ok; }

        // One packet's first frame, or a concealed frame for a lost one (or one the parser
        // finds no frame in). The output buffer starts each frame filled with `fill`, so a
        // frame the codec leaves unwritten shows.
        std::vector<short> Frame(const std::vector<unsigned char>* packet, short fill = 0x5a5a)
        {
            std::vector<short> pcm(m_samples, fill);
            pjmedia_frame out{};
            out.buf = pcm.data();
            out.size = pcm.size() * sizeof(short);
            pjmedia_frame frames[8];
            unsigned count = 8;
            pj_timestamp ts{};
            if (packet && pjmedia_codec_parse(m_codec, const_cast<unsigned char*>(packet->data()), packet->size(), &ts,
                                              &count, frames) == PJ_SUCCESS &&
                count > 0)
                pjmedia_codec_decode(m_codec, &frames[0], static_cast<unsigned>(out.size), &out);
            else
                pjmedia_codec_recover(m_codec, static_cast<unsigned>(out.size), &out);
            return pcm;
        }

        // Frames pjmedia's parser finds in a packet, at most `count`, into `frames`.
        unsigned Parse(const std::vector<unsigned char>& packet, pjmedia_frame* frames, unsigned count)
        {
            pj_timestamp ts{};
            if (pjmedia_codec_parse(m_codec, const_cast<unsigned char*>(packet.data()), packet.size(), &ts, &count,
                                    frames) != PJ_SUCCESS)
                return 0;
            return count;
        }

        unsigned FrameCount(const std::vector<unsigned char>& packet)
        {
            pjmedia_frame frames[8];
            return Parse(packet, frames, 8);
        }

        // What the stream tells the codec before a sender's first packet: its RTP marker bit.
        pj_status_t RxBegin(bool marker) { return pjmedia_codec_rx_begin(m_codec, marker ? PJ_TRUE : PJ_FALSE); }

        std::vector<short> Decode(const std::vector<std::vector<unsigned char>>& packets, const std::vector<bool>& lost)
        {
            std::vector<short> played;
            for (std::size_t i = 0; i < packets.size(); ++i)
            {
                const auto pcm = Frame(lost[i] ? nullptr : &packets[i]);
                played.insert(played.end(), pcm.begin(), pcm.end());
            }
            return played;
        }

    private:
        pjmedia_codec_mgr* m_mgr;
        unsigned m_samples;
        pjmedia_codec* m_codec = nullptr;
        bool m_ok = false;
    };
}
