/*
 * Decides when pjmedia registers its codecs which Opus factory it gets: the installed hook calls
 * RegisterOpusCodecs, which takes the live OpusCodecFactory if there is one.
 */
#include "PjOpus/PjOpusCodec.h"

#include "PjOpus/OpusCodecFactory.h"
#include "PjOpus/pj_opus.h"

namespace PjOpus
{
    namespace
    {
        pj_status_t RegistrationHook(pjmedia_endpt* endpt)
        {
            return RegisterOpusCodecs(endpt);
        }

        void InstallHooks()
        {
#if SONOREL_PJ_CODEC_HOOKS
            pjmedia_audio_codecs_reg_hook = &RegistrationHook;
            pjmedia_codec_ext_op_hook = &Detail::Codec::GetCodecExtendedOp;
#else
            (void)&RegistrationHook;
#endif
        }
    }

    pj_status_t RegisterOpusCodecs(pjmedia_endpt* endpt)
    {
        if (Detail::OpusCodecFactory* p = Detail::OpusCodecFactory::Instance()) return p->Register(endpt);
        return pj_opus_init(endpt);
    }

    std::unique_ptr<IOpusCodec> CreateOpusCodec(const OpusCodecSetup& setup)
    {
        // Comes before the legacy return, since legacy mode also needs the registration hook to
        // reach pj_opus_init.
        InstallHooks();
        const OpusCodecConfig config = OpusCodecConfig::Read(setup.m_options);
        if (config.m_legacy) return nullptr;
        return std::make_unique<Detail::OpusCodecFactory>(setup.m_log, config);
    }
}
