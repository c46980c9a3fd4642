#include "CallPeer/PjEnvironment.h"

#include "CallPeer/PeerError.h"
#include "CvLogV2/CvLogNodeV2.h"

namespace CallPeer
{
    namespace
    {
        CvLogV2::Log& PeerLog()
        {
            static CvLogV2::Log log(CvLogV2::GetRootLog(), "CallPeer", CvLogV2::CtorMode::Generator);
            return log;
        }
    }

    PjEnvironment::PjEnvironment()
    {
        // The factory sets the registration hook, so it must exist before the codecs are
        // registered.
        m_opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{PeerLog(), nullptr, {}});
        // Only pjlib's errors: the peer's standard output is for its own progress lines.
        pj_log_set_level(1);
        ESS_ASSERT(pj_init() == PJ_SUCCESS);
        pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
        // No worker thread: the peer reads its own sockets.
        pj_status_t st = pjmedia_endpt_create(&m_cp.factory, nullptr, 0, &m_endpt);
        ESS_ASSERT(st == PJ_SUCCESS && m_endpt);
        m_pool = pjmedia_endpt_create_pool(m_endpt, "callPeer", 4096, 4096);
        ESS_ASSERT(m_pool);
        st = pjmedia_codec_register_audio_codecs(m_endpt, nullptr);
        ESS_ASSERT(st == PJ_SUCCESS);
    }

    PjEnvironment::~PjEnvironment()
    {
        pj_pool_release(m_pool);
        pjmedia_endpt_destroy(m_endpt);
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
        m_opus.reset();
    }
}
