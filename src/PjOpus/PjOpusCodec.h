#pragma once

// The engine's Opus codec for pjmedia, seen from the rest of the engine.

#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjOpus/OpusCodecConfig.h"
#include "Utils/IBasicInterface.h"

namespace iCore
{
    class MsgThread;
}

namespace PjOpus
{
    struct OpusCodecInfo
    {
        std::string m_description;
    };

    // A codec key is the address of one codec instance (its pjmedia_codec's codec_data).
    class IOpusCodec : public Utils::IVirtualDestroy
    {
    public:
        virtual void AddRtcpLoss(const void* codecKey, int lossPercent) = 0;
        virtual boost::optional<OpusCodecInfo> GetCodecInfo(const void* codecKey) = 0;
        virtual const OpusCodecConfig& GetConfig() const = 0;
        virtual bool SetEncoderBitrate(const void* codecKey, int bitrate) = 0;
    };

    struct OpusCodecSetup
    {
        const CvLogV2::Log& m_log;
        iCore::MsgThread* m_thread;
        std::map<std::string, std::string> m_options;
    };

    // Installs the pjmedia hooks (codec registration, decode extension); null with "legacy",
    // where the registration hook registers the fallback factory instead.
    std::unique_ptr<IOpusCodec> CreateOpusCodec(const OpusCodecSetup& setup);

    // The rate an Opus stream runs at for the rate its SDPs agree on (maxplaybackrate and
    // sprop-maxcapturerate): a hint, not a demand (RFC 7587). Our codecs run at 8, 12, 16, 24
    // and 48 kHz: the first of them at or above the hint, else the highest.
    unsigned OpusClockRate(unsigned sdpRate);

    // What the registration hook does: the own factory when one lives, else the fallback.
    pj_status_t RegisterOpusCodecs(pjmedia_endpt* endpt);
}
