/*
 * Declares the object that is at once pjmedia's factory record and the engine's IOpusCodec. The
 * static Op functions serve pjmedia through the table in m_factoryOp, while the overrides serve
 * engine code that knows a codec only by its address; both sides meet in m_codecs and m_rtcpQueue.
 * An object is built, registered, retired by pjmedia's destroy callback and only then deleted.
 */
#pragma once

// The engine's pjmedia codec factory for Opus: three codec descriptions, default
// parameters with the fmtp we advertise, the codec instances and their loss-report queue.

#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "PjOpus/OpusCodec.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjOpus/RtcpEventsQueue.h"
#include "Platform/Mutex.h"
#include "PjShared/PjstrPool.h"
#include "Utils/ZombieDetector.h"

namespace PjOpus::Detail
{
    class OpusCodecFactory : boost::noncopyable, public IOpusCodec
    {
    public:
        static constexpr unsigned c_codecsCount = 3;

        // The tick function is passed on to each codec allocated later; by default it is empty.
        OpusCodecFactory(const CvLogV2::Log& parent, const OpusCodecConfig& config,
                         FecTuner::TickFn tick = FecTuner::TickFn());
        ~OpusCodecFactory() override;

        // The live factory or null.
        static OpusCodecFactory* Instance();

        // Gives the codec manager a pointer into this object, which therefore has to outlive its
        // registration.
        pj_status_t Register(pjmedia_endpt* endpt);

        // IOpusCodec
        void AddRtcpLoss(const void* codecKey, int lossPercent) override;
        boost::optional<OpusCodecInfo> GetCodecInfo(const void* codecKey) override;
        const OpusCodecConfig& GetConfig() const override { return m_config; }
        bool SetEncoderBitrate(const void* codecKey, int bitrate) override;

        pjmedia_codec_factory* PjFactory() { return &m_factory; }
        const RtcpEventsQueue& Queue() const { return m_rtcpQueue; }
        // Not const, because it locks m_mutex and that member is not mutable.
        std::size_t CodecCount();

        static std::string CodecInfoToString(const pjmedia_codec_info* info);
        // The largest receive frame for a bitrate: capped at 1480 or not.
        static std::uint32_t MaxRxFrameSize(std::int32_t maxBitrate, bool capped);

    private:
        static OpusCodecFactory& Self(pjmedia_codec_factory* factory, const std::string& opName);
        static OpusCodecFactory& Self(OpusCodecFactory* p, const std::string& opName);

        static pj_status_t OpTestAlloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* info);
        static pj_status_t OpDefaultAttr(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                         pjmedia_codec_param* attr);
        static pj_status_t OpEnumCodecs(pjmedia_codec_factory* factory, unsigned* count, pjmedia_codec_info codecs[]);
        static pj_status_t OpAllocCodec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                        pjmedia_codec** p_codec);
        static pj_status_t OpDeallocCodec(pjmedia_codec_factory* factory, pjmedia_codec* codec);
        static pj_status_t OpCodecDestroy();

        // Defined in the .cpp file, so it can be instantiated only there.
        template <class T>
        T ForCodec(const void* codecKey, const boost::function<T(Codec*)>& fn);

        void FillSdpAttr(pjmedia_codec_param& param);

        Utils::ZombieDetector m_zombie;
        OpusCodecConfig m_config;
        CvLogV2::Log m_log;
        // m_factory points at this table and pjmedia points at m_factory, so neither may move; the
        // class is noncopyable.
        pjmedia_codec_factory_op m_factoryOp;
        pjmedia_codec_factory m_factory;
        Platform::Mutex m_mutex;
        // Supplies the text that the fmtp entries in m_paramsCache refer to, so it has to live as
        // long as they do.
        PjShared::PjstrPool m_strPool;
        // Each codec is a separate heap object, so its address, which serves as its key, survives
        // growth of the vector.
        boost::ptr_vector<Codec> m_codecs;
        std::map<std::string, pjmedia_codec_param> m_paramsCache;
        RtcpEventsQueue m_rtcpQueue;
        FecTuner::TickFn m_tick;
    };
}
