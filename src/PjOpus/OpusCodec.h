#pragma once

// One Opus codec instance as pjmedia sees it. Decoding does not go through pjmedia's
// decode/recover but through the extension record (jitter-buffer proxy, FEC recovery).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "Opus/OpusCpp.h"
#include "PjOpus/DecodeStats.h"
#include "PjOpus/FecTuner.h"
#include "PjOpus/JbProxy.h"
#include "PjOpus/OpusCodecConfig.h"
#include "PjOpus/PjmediaCodecExt.h"
#include "Platform/Mutex.h"

namespace PjOpus::Detail
{
    class Codec : boost::noncopyable
    {
    public:
        using GetRtcpLossFn = boost::function<boost::optional<int>(const Codec*)>;

        Codec(const CvLogV2::Log& parent, pjmedia_codec_factory* pFactory, const OpusCodecConfig& config,
              const GetRtcpLossFn& getRtcpLoss, FecTuner::TickFn tick = FecTuner::TickFn());
        ~Codec();

        pjmedia_codec* PjCodec() { return &m_codec; }
        bool Closed() const { return m_closed; }
        bool UseFec() const { return m_useFec; }
        const DecodeStats& Stats() const { return m_decodeStats; }
        int CurrentLoss() const { return m_fecTuner.CurrentLoss(); }
        const OpusCodecConfig& Config() const { return m_config; }
        const JbProxy& GetJbProxy() const { return m_jbProxy; }
        Opus::Encoder* GetEncoder() { return m_encoder.get(); }

        // Pending until the next encode; answers true.
        bool SetPendingBitrate(int bitrate);

        static Codec& Self(pjmedia_codec* codec, const std::string& opName, bool notClosed);

        // The stream's lookup: null for a codec of another factory.
        static PjmediaCodecExtendedOp* GetCodecExtendedOp(pjmedia_codec* pC);

        static std::string ParamsText(const pjmedia_codec_param& param);

    private:
        static pj_status_t OpInit(pjmedia_codec* codec, pj_pool_t* pool);
        static pj_status_t OpOpen(pjmedia_codec* codec, pjmedia_codec_param* param);
        static pj_status_t OpClose(pjmedia_codec* codec);
        static pj_status_t OpModify(pjmedia_codec* codec, const pjmedia_codec_param* param);
        static pj_status_t OpParse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                                   unsigned* frame_cnt, pjmedia_frame frames[]);
        static pj_status_t OpEncode(pjmedia_codec* codec, const struct pjmedia_frame* input, unsigned output_buf_len,
                                    struct pjmedia_frame* output);
        static pj_status_t OpDecode(pjmedia_codec* codec, const struct pjmedia_frame* input, unsigned output_buf_len,
                                    struct pjmedia_frame* output);
        static pj_status_t OpRecover(pjmedia_codec* codec, unsigned output_buf_len, struct pjmedia_frame* output);

        static pj_status_t OpExtDecode(CodecExtDecode* params);
        static pj_status_t OpExtRecover(CodecExtRecover* params);
        static pj_status_t OpExtJbGet(CodecExtJbGet* params);
        static pj_status_t OpExtFrameSpan(CodecExtFrameSpan* params);

        bool Open(const pjmedia_codec_param& param);
        pj_status_t Close();
        pj_status_t Parse(void* pkt, pj_size_t size, const pj_timestamp& ts, unsigned& frameCnt, pjmedia_frame frames[]);
        pj_status_t Encode(const pjmedia_frame& input, unsigned outputSize, pjmedia_frame& output);
        pj_status_t Decode(CodecExtDecode& params);
        pj_status_t Recover(CodecExtRecover& params);
        // Decodes frame `index` of the packet; the whole packet is decoded once, at the first
        // frame asked for, and its later frames come from the cache.
        Opus::Result DecodeFrame(const unsigned char* pPacket, int size, std::uint32_t bitInfo,
                                 CvDsp::RawFrame<short>& out);
        bool Conceal(pj_uint32_t outputSize, pjmedia_frame& output);
        // One frame of the last packet at the codec's clock, per channel.
        unsigned SpanSamples() const;
        // The samples a channel gets for a concealment of outputSize bytes: whole 2.5 ms
        // steps (the decoder conceals no other), a packet's longest at most.
        unsigned ConcealSamples(pj_uint32_t outputSize) const;
        void ApplyPendingBitrate();
        void ApplyRtcpLoss();

        OpusCodecConfig m_config;
        CvLogV2::Log m_log;
        JbProxy m_jbProxy;
        GetRtcpLossFn m_getRtcpLoss;
        pjmedia_codec m_codec;
        pjmedia_codec_op m_codecOp;
        PjmediaCodecExtendedOp m_extOp;
        std::unique_ptr<Opus::Encoder> m_encoder;
        std::unique_ptr<Opus::Decoder> m_decoder;
        Opus::ParseResult m_parse;
        bool m_closed = false;
        DecodeStats m_decodeStats;
        boost::optional<int> m_expectedSeq;
        bool m_useFec = false;
        FecTuner m_fecTuner;
        std::uint32_t m_changeFecFailures = 0;
        Platform::Mutex m_bitrateMutex;
        bool m_bitratePending = false;
        std::int32_t m_pendingBitrate = 0;
        boost::optional<int> m_corruptFrameNum;
        std::uint32_t m_clockRate = 0;
        std::uint32_t m_chCount = 1;
        // Each frame of the last packet parsed, in ticks of the 48 kHz RTP clock: offered to
        // the stream, which decides the span it indexes and conceals in (a lost frame is
        // concealed as long as the stream asks, never by this).
        unsigned m_rxSpanTicks = c_defaultSpanTicks;
        static constexpr unsigned c_defaultSpanTicks = 960;

        // The samples of the last multi-frame packet, by its tag.
        std::vector<short> m_packetCache;
        boost::optional<std::uint32_t> m_cacheTag;
        unsigned m_cacheFrameSamples = 0;
        unsigned m_cacheFrames = 0;
    };
}
