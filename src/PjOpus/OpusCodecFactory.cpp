/*
 * Implements the pjmedia codec factory for Opus as static callbacks that find their object again
 * through factory_data and the single global g_pCodec. The constructor publishes the instance and
 * fills the callback table, Register hands it to the codec manager, and pjmedia then enumerates,
 * asks for default parameters, allocates and releases codecs. The destroy callback has to run
 * before the destructor, because it clears g_pCodec and the destructor asserts that it is clear.
 * m_mutex guards the codec list and the parameter cache; engine calls such as AddRtcpLoss take the
 * same lock and find a codec by its address.
 */
#include "PjOpus/OpusCodecFactory.h"

#include <algorithm>
#include <cstring>

#include <boost/format.hpp>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjResult.h"

namespace PjOpus::Detail
{
    namespace
    {
        // Set by the constructor and cleared in OpCodecDestroy; a second factory may be built only
        // while this is null.
        OpusCodecFactory* g_pCodec = nullptr;

        const CvLogV2::Tag& Info()
        {
            return CvLogV2::LegacyTags::Instance().Info;
        }

        struct CodecDesc
        {
            unsigned m_pt;
            unsigned m_clockRate;
            unsigned m_channels;
            // Copied to ext_info, and only in builds where the hooked pjmedia has that field.
            unsigned m_extra;
        };

        // The size comes from c_codecsCount in the header, which OpEnumCodecs also uses as its
        // loop bound, so a new row needs the constant raised too.
        const CodecDesc c_codecs[OpusCodecFactory::c_codecsCount] = {
            {106, 48000, 2, 1},
            {105, 48000, 1, 0},
            {104, 16000, 1, 0},
        };

        // The record is zeroed first so that fields not set below hold no stack garbage.
        pjmedia_codec_info MakeInfo(const CodecDesc& d)
        {
            pjmedia_codec_info info;
            std::memset(&info, 0, sizeof(info));
            info.type = PJMEDIA_TYPE_AUDIO;
            info.pt = d.m_pt;
            // pj_str only points at the literal, which lives as long as the program, so the record
            // can be copied without owning any text.
            info.encoding_name = pj_str(const_cast<char*>("opus"));
            info.clock_rate = d.m_clockRate;
            info.channel_cnt = d.m_channels;
#if SONOREL_PJ_CODEC_HOOKS
            info.ext_info = d.m_extra;
#endif
            return info;
        }

        // A pj_str_t carries its length and need not end in a zero, hence the constructor with an
        // explicit size.
        std::string PjText(const pj_str_t& s)
        {
            return std::string(s.ptr, static_cast<std::size_t>(s.slen));
        }

        // Ascending: the rates libopus runs at.
        const unsigned c_rates[] = {8000, 12000, 16000, 24000, 48000};
    }

    OpusCodecFactory::OpusCodecFactory(const CvLogV2::Log& parent, const OpusCodecConfig& config, FecTuner::TickFn tick)
        : m_zombie("OpusCodecFactory"), m_config(config), m_log(parent, "Opus", CvLogV2::CtorMode::Unique),
          m_tick(std::move(tick))
    {
        // OpCodecDestroy gets no argument and finds its factory through this global, so it could
        // not tell two live ones apart.
        ESS_ASSERT(g_pCodec == 0);
        g_pCodec = this;

        std::memset(&m_factoryOp, 0, sizeof(m_factoryOp));
        m_factoryOp.test_alloc = &OpTestAlloc;
        m_factoryOp.default_attr = &OpDefaultAttr;
        m_factoryOp.enum_info = &OpEnumCodecs;
        m_factoryOp.alloc_codec = &OpAllocCodec;
        m_factoryOp.dealloc_codec = &OpDeallocCodec;
        m_factoryOp.destroy = &OpCodecDestroy;

        std::memset(&m_factory, 0, sizeof(m_factory));
        // Self reads this back to get from pjmedia's plain record to the object.
        m_factory.factory_data = this;
        m_factory.op = &m_factoryOp;
    }

    OpusCodecFactory::~OpusCodecFactory()
    {
        // Holds only once OpCodecDestroy has run, so pjmedia has to let go of the factory before
        // it is deleted.
        ESS_ASSERT(g_pCodec == 0);
        m_log.Add(Info(), ("Params cache size " + std::to_string(m_paramsCache.size())).c_str());
        const std::uint32_t size = m_rtcpQueue.Size();
        const std::uint32_t overflow = m_rtcpQueue.Overflow();
        const std::uint32_t bad = m_rtcpQueue.BadPercent();
        const std::string queue = (size != 0 || overflow != 0 || bad != 0)
                                      ? (boost::format("warning!! queue size %s; overflow %s; bad perc value %s") %
                                         size % overflow % bad).str()
                                      : std::string("OK");
        m_log.Add(Info(), ("RTCP queue " + queue).c_str());
        // The codecs go first, by hand: each was given a getLoss callback that points at
        // m_rtcpQueue, and by member order the queue would be destroyed before them.
        m_codecs.clear();
    }

    OpusCodecFactory* OpusCodecFactory::Instance()
    {
        return g_pCodec;
    }

    std::uint32_t OpusCodecFactory::MaxRxFrameSize(std::int32_t maxBitrate, bool capped)
    {
        // Multiplied in 64 bits so that the product cannot overflow. The default bitrate of 40000
        // gives 40000 * 25 / 1000 + 12 = 1012.
        const std::int32_t size = static_cast<std::int32_t>(static_cast<std::int64_t>(maxBitrate) * 25 / 1000 + 12);
        // The unsigned comparison makes a negative size look huge, so it is capped as well. A
        // bitrate of 60000 gives 1512 and returns 1480.
        if (capped && static_cast<std::uint32_t>(size) > 1480) return 1480;
        return static_cast<std::uint32_t>(size);
    }

    pj_status_t OpusCodecFactory::Register(pjmedia_endpt* endpt)
    {
        ESS_ASSERT(endpt != 0);
        pjmedia_codec_mgr* pCodecMgr = pjmedia_endpt_get_codec_mgr(endpt);
        ESS_ASSERT(pCodecMgr != 0);
        const PjShared::PjResult r = PjShared::ToResult(pjmedia_codec_mgr_register_factory(pCodecMgr, &m_factory));
        // A refused registration is raised as an assertion failure rather than handed back as a
        // status.
        if (r.Failed()) ESS::AssertionFailed(L"Failed result\n" + r.Err()->Text(), ESS_HERE, true);
        m_log.Add(Info(), (boost::format("Codec registered; pack size by bitrate (%s/%s)") %
                           MaxRxFrameSize(m_config.m_maxBitrate, true) %
                           static_cast<std::int32_t>(MaxRxFrameSize(m_config.m_maxBitrate, false))).str().c_str());
        return PJ_SUCCESS;
    }

    std::string OpusCodecFactory::CodecInfoToString(const pjmedia_codec_info* info)
    {
        ESS_ASSERT(info);
        return (boost::format("%s/%s (ch = %s; pt = %s; %s)") % PjText(info->encoding_name) % info->clock_rate %
                info->channel_cnt % info->pt % (info->type == PJMEDIA_TYPE_AUDIO ? "AUDIO" : "UNKNOWN")).str();
    }

    // Callbacks that receive the factory record come through here, and the record must belong to
    // the live instance. After OpCodecDestroy the global is null, so the last check no longer
    // holds for such a callback.
    OpusCodecFactory& OpusCodecFactory::Self(pjmedia_codec_factory* factory, const std::string& opName)
    {
        ESS_ASSERT(factory != 0);
        ESS_ASSERT(factory->factory_data != 0);
        ESS_ASSERT(factory->factory_data == g_pCodec);
        return Self(static_cast<OpusCodecFactory*>(factory->factory_data), opName);
    }

    OpusCodecFactory& OpusCodecFactory::Self(OpusCodecFactory* p, const std::string& opName)
    {
        ESS_ASSERT(p != 0);
        p->m_zombie.AssertAlive("OpusCodec.Self");
        if (!opName.empty()) p->m_log.Add(Info(), ("Factory." + opName).c_str());
        return *p;
    }

    // Accepts audio named exactly "opus", case included, at one of c_rates. Channel count and
    // payload type are not looked at, so 24000 passes although c_codecs has no row with that rate.
    pj_status_t OpusCodecFactory::OpTestAlloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* info)
    {
        ESS_ASSERT(info);
        OpusCodecFactory& p = Self(factory, "TestAlloc -> " + CodecInfoToString(info));
        Platform::MutexLocker lock(p.m_mutex);
        const bool rateOk = std::find(std::begin(c_rates), std::end(c_rates), info->clock_rate) != std::end(c_rates);
        if (info->type == PJMEDIA_TYPE_AUDIO && PjText(info->encoding_name) == "opus" && rateOk) return PJ_SUCCESS;
        return PJMEDIA_CODEC_EUNSUP;
    }

    pj_status_t OpusCodecFactory::OpEnumCodecs(pjmedia_codec_factory* factory, unsigned* count,
                                               pjmedia_codec_info codecs[])
    {
        OpusCodecFactory& p = Self(factory, "EnumCodecs");
        Platform::MutexLocker lock(p.m_mutex);
        ESS_ASSERT(count && codecs);
        const unsigned codecsCount = c_codecsCount;
        // On entry count is the capacity of the caller's array, which must have room for every
        // row; on return it is the number filled.
        ESS_ASSERT(*count >= codecsCount);
        for (unsigned i = 0; i < codecsCount; ++i) codecs[i] = MakeInfo(c_codecs[i]);
        *count = codecsCount;
        return PJ_SUCCESS;
    }

    pj_status_t OpusCodecFactory::OpDefaultAttr(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                                pjmedia_codec_param* attr)
    {
        ESS_ASSERT(id && attr);
        OpusCodecFactory& p = Self(factory, "DefaultAttr -> " + CodecInfoToString(id));
        Platform::MutexLocker lock(p.m_mutex);

        // Everything taken from id when the parameters are built is part of the key, so
        // descriptions share an entry only when all five fields agree. The first row of c_codecs
        // gives a key ending in 106/opus/48000/2.
        const std::string key = (boost::format("%s/%s/%s/%s/%s") % static_cast<int>(id->type) % id->pt %
                                 PjText(id->encoding_name) % id->clock_rate % id->channel_cnt).str();
        auto it = p.m_paramsCache.find(key);
        if (it == p.m_paramsCache.end())
        {
            pjmedia_codec_param param;
            std::memset(&param, 0, sizeof(param));
            param.info.clock_rate = id->clock_rate;
            param.info.channel_cnt = id->channel_cnt;
            param.info.avg_bps = 20000;
            param.info.max_bps = static_cast<pj_uint32_t>(p.m_config.m_maxBitrate);
            param.info.max_rx_frame_size = MaxRxFrameSize(p.m_config.m_maxBitrate, true);
            param.info.frm_ptime = 20;
            param.info.pcm_bits_per_sample = 16;
            param.info.pt = static_cast<pj_uint8_t>(id->pt);
            param.setting.frm_per_pkt = 1;
            param.setting.vad = 0;
            // Must be set before FillSdpAttr, which reads plc to decide whether useinbandfec is
            // advertised.
            param.setting.plc = p.m_config.m_fecEnabled ? 1 : 0;
            p.FillSdpAttr(param);
            // The entry stays for the factory's life, so the fmtp strings of one key are made once
            // however often pjmedia asks.
            it = p.m_paramsCache.emplace(key, param).first;
        }
        *attr = it->second;
        return PJ_SUCCESS;
    }

    // Works from values already in param, so clock_rate, channel_cnt and plc have to be filled in
    // first. A stereo description with FEC gets six entries, a mono one without FEC gets three;
    // the assertion keeps the list inside pjmedia's fixed array.
    void OpusCodecFactory::FillSdpAttr(pjmedia_codec_param& param)
    {
        pjmedia_codec_fmtp& dec = param.setting.dec_fmtp;
        dec.cnt = 0;
        auto append = [&](const std::string& name, const std::string& value) {
            ESS_ASSERT(dec.cnt < PJMEDIA_CODEC_MAX_FMTP_CNT);
            dec.param[dec.cnt].name = m_strPool.Make(name);
            dec.param[dec.cnt].val = m_strPool.Make(value);
            ++dec.cnt;
        };
        if (param.setting.plc) append("useinbandfec", "1");
        append("maxplaybackrate", std::to_string(param.info.clock_rate));
        append("sprop-maxcapturerate", std::to_string(param.info.clock_rate));
        append("maxaveragebitrate", std::to_string(m_config.m_encBitrate));
        if (param.info.channel_cnt == 2)
        {
            append("stereo", "0");
            append("sprop-stereo", "0");
        }
    }

    pj_status_t OpusCodecFactory::OpAllocCodec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                               pjmedia_codec** p_codec)
    {
        ESS_ASSERT(id && p_codec);
        OpusCodecFactory& p = Self(factory, "AllocCodec -> " + CodecInfoToString(id));
        Platform::MutexLocker lock(p.m_mutex);
        RtcpEventsQueue* queue = &p.m_rtcpQueue;
        // The codec asks for its reports by its own address. Take locks the queue alone, so this
        // callback does not need m_mutex.
        auto getLoss = [queue](const Codec* c) { return queue->Take(c); };
        try
        {
            // The ptr_vector owns the codec from here on. When the constructor throws, nothing has
            // been added and the list stays as it was.
            p.m_codecs.push_back(new Codec(p.m_log, &p.m_factory, p.m_config, getLoss, p.m_tick));
        }
        catch (const std::exception& e)
        {
            // A bad debug setting refuses the stream; nothing crosses into pjmedia.
            p.m_log.Add(CvLogV2::LegacyTags::Instance().Error, e.what());
            return PJMEDIA_CODEC_EFAILED;
        }
        *p_codec = p.m_codecs.back().PjCodec();
        return PJ_SUCCESS;
    }

    pj_status_t OpusCodecFactory::OpDeallocCodec(pjmedia_codec_factory* factory, pjmedia_codec* codec)
    {
        ESS_ASSERT(codec);
        OpusCodecFactory& p = Self(factory, "DeallocCodec");
        Platform::MutexLocker lock(p.m_mutex);
        Codec& c = Codec::Self(codec, "", false);
        auto i = std::find_if(p.m_codecs.begin(), p.m_codecs.end(), [&](const Codec& x) { return &x == &c; });
        ESS_ASSERT(i != p.m_codecs.end());
        // A codec has to be closed before it is released.
        ESS_ASSERT(i->Closed());
        p.m_rtcpQueue.Purge(&c);
        p.m_codecs.erase(i);
        return PJ_SUCCESS;
    }

    // pjmedia passes no factory here, so the global names it. Clearing it makes Instance return
    // null and lets another factory be constructed, while codecs still in m_codecs stay until the
    // destructor.
    pj_status_t OpusCodecFactory::OpCodecDestroy()
    {
        OpusCodecFactory& p = Self(g_pCodec, "CodecDestroy");
        Platform::MutexLocker lock(p.m_mutex);
        g_pCodec = nullptr;
        return PJ_SUCCESS;
    }

    std::size_t OpusCodecFactory::CodecCount()
    {
        Platform::MutexLocker lock(m_mutex);
        return m_codecs.size();
    }

    // Runs fn under m_mutex, so the codec cannot be released while fn uses it. The key is compared
    // with addresses and not dereferenced; with an unknown key fn still runs, but gets null and
    // has to handle it.
    template <class T>
    T OpusCodecFactory::ForCodec(const void* codecKey, const boost::function<T(Codec*)>& fn)
    {
        ESS_ASSERT(fn);
        Platform::MutexLocker lock(m_mutex);
        Codec* found = nullptr;
        for (Codec& c : m_codecs)
            if (&c == codecKey) found = &c;
        return fn(found);
    }

    void OpusCodecFactory::AddRtcpLoss(const void* codecKey, int lossPercent)
    {
        // Queued under the factory's lock, as the release purges under it: a report never
        // outlives its codec's purge, nor reaches a new codec at the same address.
        Platform::MutexLocker lock(m_mutex);
        // A report for a codec not in the list is dropped and enters none of the queue's counters.
        for (const Codec& c : m_codecs)
            if (&c == codecKey)
            {
                m_rtcpQueue.Put(&c, lossPercent);
                return;
            }
    }

    // No value means an unknown codec, as opposed to a known one without FEC. The doubled percent
    // sign prints a single one, so a loss of 15 reads EncFec=15%.
    boost::optional<OpusCodecInfo> OpusCodecFactory::GetCodecInfo(const void* codecKey)
    {
        return ForCodec<boost::optional<OpusCodecInfo>>(codecKey, [](Codec* c) -> boost::optional<OpusCodecInfo> {
            if (c == nullptr) return boost::none;
            if (!c->Config().m_fecEnabled) return OpusCodecInfo{"NoFEC"};
            return OpusCodecInfo{(boost::format("EncFec=%s%%") % c->CurrentLoss()).str()};
        });
    }

    bool OpusCodecFactory::SetEncoderBitrate(const void* codecKey, int bitrate)
    {
        // The null test comes first so that an unknown key gives false without a call on a null
        // codec.
        return ForCodec<bool>(codecKey, [bitrate](Codec* c) { return c != nullptr && c->SetPendingBitrate(bitrate); });
    }
}

namespace PjOpus
{
    // Relies on c_rates being ascending: 44100 gives 48000, 16000 stays as it is, and 0 gives
    // 8000.
    unsigned OpusClockRate(unsigned sdpRate)
    {
        for (const unsigned rate : Detail::c_rates)
            if (rate >= sdpRate) return rate;
        // Reached only for rates above 48000, so 96000 also gives 48000.
        return std::end(Detail::c_rates)[-1];
    }
}
