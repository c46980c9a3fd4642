#pragma once

// pjlib, a caching pool and a media endpoint with pjmedia's audio codecs and our Opus
// factory registered: what the peer's codecs and converters are made on. One per process.

#include <memory>

#include <pjlib.h>
#include <pjmedia.h>
#include <pjmedia-codec.h>

#include "PjOpus/PjOpusCodec.h"

namespace CallPeer
{
    class PjEnvironment
    {
    public:
        PjEnvironment();
        ~PjEnvironment();
        PjEnvironment(const PjEnvironment&) = delete;
        PjEnvironment& operator=(const PjEnvironment&) = delete;

        pjmedia_endpt* Endpt() const { return m_endpt; }
        pjmedia_codec_mgr* CodecMgr() const { return pjmedia_endpt_get_codec_mgr(m_endpt); }
        // A pool released with the environment.
        pj_pool_t* Pool() const { return m_pool; }

    private:
        std::unique_ptr<PjOpus::IOpusCodec> m_opus;
        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
    };
}
