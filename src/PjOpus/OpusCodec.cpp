/*
 * Joins libopus to pjmedia's codec interface for one codec instance: static callbacks get the
 * Codec object back from codec_data, check their arguments and hand over to the member functions
 * that do the work. Open must succeed first, since it builds the encoder and decoder. On the
 * receiving side Parse splits a packet into frame entries whose bit_info tells DecodeFrame which
 * part to return, Decode tracks the expected sequence number, and Recover uses that number to
 * judge whether the next queued frame can repair a loss. On the sending side Encode first applies
 * bitrate and loss changes that have arrived since the previous frame.
 */
#include "PjOpus/OpusCodec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/format.hpp>
#include <opus/opus.h>

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "Utils/StringUtils.h"

namespace PjOpus::Detail
{
    namespace
    {
        const CvLogV2::Tag& Info()
        {
            return CvLogV2::LegacyTags::Instance().Info;
        }

        // Room for the longest packet (120 ms at 48 kHz) of two channels.
        constexpr unsigned c_maxPacketSamples = 5760 * 2;

        // Builds one line such as "decoder: useinbandfec = 1; stereo = 1". The strings are copied
        // by slen because pj_str_t text need not end in a null character.
        std::string FmtpText(const char* name, const pjmedia_codec_fmtp& fmtp)
        {
            std::string s = std::string(name) + ": ";
            if (fmtp.cnt == 0) return s + "(no params)\n";
            for (unsigned i = 0; i < fmtp.cnt; ++i)
            {
                if (i != 0) s += "; ";
                s += std::string(fmtp.param[i].name.ptr, static_cast<std::size_t>(fmtp.param[i].name.slen)) + " = " +
                     std::string(fmtp.param[i].val.ptr, static_cast<std::size_t>(fmtp.param[i].val.slen));
            }
            return s + "\n";
        }

        // An absent application config or key gives none, which turns the corruption test in
        // Decode off. A value that is present must be a plain decimal number, otherwise this
        // raises, and with it the Codec constructor.
        boost::optional<int> ReadCorruptFrameNum()
        {
            if (!AppUtils::AppConfigInstanceInitialized()) return boost::none;
            const auto raw = AppUtils::AppConfigInstance().RawValue("OpusDecodeCorruptFrameNum");
            if (!raw) return boost::none;
            const std::string& s = *raw;
            // Nine digits at most keep std::stoi within int: 999999999 fits, while a tenth digit
            // could overflow.
            if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
                ESS::RaiseException<ESS::Exception>(
                    ESS_HERE, L"Bad unsigned value '" + Utils::LocaleStringToUnicode(s) + L"'", nullptr);
            return std::stoi(s);
        }

        // No exception leaves a pjmedia callback.
        template <class Fn>
        pj_status_t Guarded(Fn fn, pj_status_t onException)
        {
            try
            {
                return fn();
            }
            catch (const std::bad_alloc&)
            {
                // Caught ahead of std::exception, its base class, so that running out of memory
                // keeps its own status instead of the caller's onException.
                return PJ_ENOMEM;
            }
            catch (const std::exception&)
            {
                return onException;
            }
        }
    }

    // m_log is declared before m_jbProxy and m_fecTuner, and must stay so, because both are
    // constructed with a reference to it.
    Codec::Codec(const CvLogV2::Log& parent, pjmedia_codec_factory* pFactory, const OpusCodecConfig& config,
                 const GetRtcpLossFn& getRtcpLoss, FecTuner::TickFn tick)
        : m_config(config), m_log(parent, "Codec", CvLogV2::CtorMode::Generator), m_jbProxy(m_log, config),
          m_getRtcpLoss(getRtcpLoss), m_fecTuner(m_log, config, std::move(tick))
    {
        // Zeroed first, so that an operation not assigned below is a null pointer rather than
        // garbage.
        std::memset(&m_codecOp, 0, sizeof(m_codecOp));
        m_codecOp.init = &OpInit;
        m_codecOp.open = &OpOpen;
        m_codecOp.close = &OpClose;
        m_codecOp.modify = &OpModify;
        m_codecOp.parse = &OpParse;
        m_codecOp.encode = &OpEncode;
        m_codecOp.decode = &OpDecode;
        m_codecOp.recover = &OpRecover;

        m_extOp.ext_decode = &OpExtDecode;
        m_extOp.ext_recover = &OpExtRecover;
        m_extOp.ext_jb_get = &OpExtJbGet;
        m_extOp.ext_frame_span = &OpExtFrameSpan;

        std::memset(&m_codec, 0, sizeof(m_codec));
        // This is the way back from pjmedia's C record to the object: Self casts codec_data to
        // Codec. The record also points at m_codecOp inside this object, so the Codec must outlive
        // each use of it.
        m_codec.codec_data = this;
        m_codec.factory = pFactory;
        m_codec.op = &m_codecOp;

        m_corruptFrameNum = ReadCorruptFrameNum();
    }

    // Writes the final statistics. Encoder and decoder are still alive here because Close does not
    // release them; they are missing only if Open never got as far as creating them.
    Codec::~Codec()
    {
        const auto& tags = CvLogV2::LegacyTags::Instance();
        if (!m_closed) m_log.Add(tags.Error, "Destroy for open codec!");
        m_log.Add(Info(), ("Stats:\n" + m_decodeStats.ToString()).c_str());
        const std::string none = "(never opened)";
        m_log.Add(Info(), ("Encoder stats:\n" + (m_encoder ? m_encoder->StatsText() : none)).c_str());
        m_log.Add(Info(), ("Decoder stats:\n" + (m_decoder ? m_decoder->StatsText() : none)).c_str());
        m_log.Add(Info(), ("Change FEC failures: " + std::to_string(m_changeFecFailures)).c_str());
    }

    // Only stores the value, as the encoder itself is touched by the encoding call alone. A second
    // call before the next encode replaces the first, so just the latest bitrate is applied.
    bool Codec::SetPendingBitrate(int bitrate)
    {
        Platform::MutexLocker lock(m_bitrateMutex);
        m_pendingBitrate = bitrate;
        m_bitratePending = true;
        return true;
    }

    // Common entry of the callbacks: checks the record, casts codec_data and, if asked, requires
    // that Close has not run. The operation name is logged only when tracing is on, and an empty
    // name skips the log entirely.
    Codec& Codec::Self(pjmedia_codec* codec, const std::string& opName, bool notClosed)
    {
        ESS_ASSERT(codec != 0);
        ESS_ASSERT(codec->codec_data != 0);
        Codec* p = static_cast<Codec*>(codec->codec_data);
        if (notClosed) ESS_ASSERT(!p->m_closed);
        if (!opName.empty() && p->m_config.m_tracing) p->m_log.Add(Info(), opName.c_str());
        return *p;
    }

    PjmediaCodecExtendedOp* Codec::GetCodecExtendedOp(pjmedia_codec* pC)
    {
        ESS_ASSERT(pC);
        // Our own OpClose serves as the mark of our codecs. It has to be compared before Self
        // runs, since another factory's codec_data points to some other type and must not be cast.
        if (pC->op == nullptr || pC->op->close != &OpClose) return nullptr;
        return &Self(pC, "", true).m_extOp;
    }

    std::string Codec::ParamsText(const pjmedia_codec_param& param)
    {
        return FmtpText("decoder", param.setting.dec_fmtp) + FmtpText("encoder", param.setting.enc_fmtp);
    }

    // ---- pjmedia's operations ----------------------------------------------------------

    pj_status_t Codec::OpInit(pjmedia_codec* codec, pj_pool_t*)
    {
        Self(codec, "OpInit", true);
        return PJ_SUCCESS;
    }

    pj_status_t Codec::OpOpen(pjmedia_codec* codec, pjmedia_codec_param* param)
    {
        Codec& p = Self(codec, "OpOpen", true);
        ESS_ASSERT(param);
        return Guarded([&] { return p.Open(*param) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP; }, PJMEDIA_CODEC_EUNSUP);
    }

    pj_status_t Codec::OpClose(pjmedia_codec* codec)
    {
        return Self(codec, "OpClose", true).Close();
    }

    // Logs the requested parameters and refuses them; the encoder and decoder keep the settings
    // they got in Open.
    pj_status_t Codec::OpModify(pjmedia_codec* codec, const pjmedia_codec_param* param)
    {
        Codec& p = Self(codec, "OpModify", true);
        ESS_ASSERT(param);
        p.m_log.Add(Info(), ParamsText(*param).c_str());
        return PJMEDIA_CODEC_EUNSUP;
    }

    pj_status_t Codec::OpParse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                               unsigned* frame_cnt, pjmedia_frame frames[])
    {
        Codec& p = Self(codec, "OpParse", true);
        // The clock rate is zero until Open has set it, and Parse needs it to space the timestamps
        // of the frames.
        ESS_ASSERT(p.m_clockRate);
        ESS_ASSERT(pkt && ts && frame_cnt && frames);
        return Guarded([&] { return p.Parse(pkt, pkt_size, *ts, *frame_cnt, frames); }, PJMEDIA_CODEC_EUNSUP);
    }

    pj_status_t Codec::OpEncode(pjmedia_codec* codec, const struct pjmedia_frame* input, unsigned output_buf_len,
                                struct pjmedia_frame* output)
    {
        Codec& p = Self(codec, "OpEncode", true);
        ESS_ASSERT(input && input->buf);
        ESS_ASSERT(output && output->buf);
        return Guarded([&] { return p.Encode(*input, output_buf_len, *output); }, PJMEDIA_CODEC_EUNSUP);
    }

    // Decoding needs the sequence number and the jitter buffer, which this signature does not
    // carry, so the stream must go through OpExtDecode and OpExtRecover instead.
    pj_status_t Codec::OpDecode(pjmedia_codec*, const struct pjmedia_frame*, unsigned, struct pjmedia_frame*)
    {
        ESS_UNIMPLEMENTED;
    }

    pj_status_t Codec::OpRecover(pjmedia_codec*, unsigned, struct pjmedia_frame*)
    {
        ESS_UNIMPLEMENTED;
    }

    // ---- the extension record ----------------------------------------------------------

    pj_status_t Codec::OpExtDecode(CodecExtDecode* params)
    {
        ESS_ASSERT(params);
        Codec& p = Self(params->m_codec, "", true);
        return Guarded([&] { return p.Decode(*params); }, PJMEDIA_CODEC_EUNSUP);
    }

    pj_status_t Codec::OpExtRecover(CodecExtRecover* params)
    {
        ESS_ASSERT(params);
        Codec& p = Self(params->m_codec, "", true);
        return Guarded([&] { return p.Recover(*params); }, PJMEDIA_CODEC_EUNSUP);
    }

    pj_status_t Codec::OpExtJbGet(CodecExtJbGet* params)
    {
        ESS_ASSERT(params);
        Codec& p = Self(params->m_codec, "", true);
        // Any standard exception from the proxy comes back as PJ_ENOMEM. It may have been thrown
        // with the output fields half written, which is why they are overwritten below.
        const pj_status_t status = Guarded(
            [&] {
                p.m_jbProxy.Get(*params);
                return PJ_SUCCESS;
            },
            PJ_ENOMEM);
        if (status != PJ_SUCCESS)
        {
            // Nothing was taken: the stream plays this frame as an empty buffer.
            params->m_frameType = PJMEDIA_JB_ZERO_EMPTY_FRAME;
            params->m_size = 0;
        }
        return status;
    }

    // Reports the frame length found by the latest successful Parse, or 960 ticks (20 ms at 48
    // kHz) before the first one.
    pj_status_t Codec::OpExtFrameSpan(CodecExtFrameSpan* params)
    {
        ESS_ASSERT(params);
        params->m_ticks = Self(params->m_codec, "", true).m_rxSpanTicks;
        return PJ_SUCCESS;
    }

    // ---- the work ------------------------------------------------------------------------

    bool Codec::Open(const pjmedia_codec_param& param)
    {
        m_clockRate = param.info.clock_rate;
        m_chCount = param.info.channel_cnt;
        m_log.Add(Info(), ParamsText(param).c_str());

        std::string fec;
        const pjmedia_codec_fmtp& enc = param.setting.enc_fmtp;
        for (unsigned i = 0; i < enc.cnt; ++i)
        {
            // Names are compared by explicit length and the first match ends the search, so a
            // repeated useinbandfec further on has no effect.
            if (std::string(enc.param[i].name.ptr, static_cast<std::size_t>(enc.param[i].name.slen)) == "useinbandfec")
            {
                fec.assign(enc.param[i].val.ptr, static_cast<std::size_t>(enc.param[i].val.slen));
                break;
            }
        }
        // FEC needs both sides: the encoder parameters must say exactly "1" and the local config
        // must allow it. The flag also steers Recover, which looks at the next frame only when it
        // is set.
        m_useFec = fec == "1" && m_config.m_fecEnabled;
        m_log.Add(Info(), (std::string("FEC for encoder is ") + (m_useFec ? "ON" : "OFF")).c_str());

        ESS::ExceptionStackTraceScopedDisabler noTraces;
        try
        {
            Opus::EncoderParams ep;
            ep.m_sampleRate = param.info.clock_rate;
            ep.m_chCount = param.info.channel_cnt;
            ep.m_inbandFec = m_useFec;
            ep.m_complexity = 5;
            // libopus adds in-band FEC data only when it expects some loss, so the configured
            // percentage goes with the FEC switch and is zero without it.
            ep.m_packetLossPerc = m_useFec ? m_config.m_fecLoss : 0;
            ep.m_dtx = false;
            ep.m_predictionDisabled = false;
            ep.m_bitrate = m_config.m_encBitrate;
            ep.m_vbr = !m_config.m_cbr;
            m_encoder = std::make_unique<Opus::Encoder>(ep);

            const auto desc = m_encoder->Describe();
            if (!desc.Ok()) ESS::AssertionFailed(desc.Err()->Text(), ESS_HERE, true);
            m_log.Add(Info(), "Opus Encoder({}/{}): {}", m_clockRate, m_chCount, *desc.m_value);

            m_decoder = std::make_unique<Opus::Decoder>(m_clockRate, m_chCount);
            // If the codec is opened again, samples decoded by the previous decoder must not be
            // served for a new packet whose tag happens to match, and the span returns to its
            // default until a packet is parsed.
            m_cacheTag.reset();
            m_rxSpanTicks = c_defaultSpanTicks;
            return true;
        }
        catch (const std::exception& e)
        {
            // A constructor that throws ends up here: the reason goes to the log, and OpOpen turns
            // false into PJMEDIA_CODEC_EUNSUP.
            m_log.Add(CvLogV2::LegacyTags::Instance().Error, e.what());
            return false;
        }
    }

    // Only sets the flag that makes Self reject further operations, a second close included. The
    // encoder and decoder stay until destruction, where their statistics are read.
    pj_status_t Codec::Close()
    {
        ESS_ASSERT(!m_closed);
        m_closed = true;
        return PJ_SUCCESS;
    }

    // frameCnt carries the capacity of frames on entry and the number filled on return. A packet
    // that fails to parse leaves it, the array and the span unchanged.
    pj_status_t Codec::Parse(void* pkt, pj_size_t size, const pj_timestamp& ts, unsigned& frameCnt,
                             pjmedia_frame frames[])
    {
        const auto* data = static_cast<const unsigned char*>(pkt);
        if (Opus::Parse(data, static_cast<int>(size), m_parse).Failed()) return PJMEDIA_CODEC_EUNSUP;

        const unsigned inPacket = static_cast<unsigned>(m_parse.m_frames.size());
        if (inPacket > 1) ++m_decodeStats.m_multiparsed;
        // Never more entries than the caller's array holds; frames beyond it are dropped.
        const unsigned count = std::min(inPacket, frameCnt);
        frameCnt = count;

        // The packet's own frame duration (libopus read it from the TOC the parse checked).
        m_rxSpanTicks = static_cast<unsigned>(Opus::SamplesPerFrame(data, static_cast<int>(size), 48000));
        const unsigned step = SpanSamples();
        // Packs a packet tag and a frame index into bit_info: 16 low timestamp bits, 8 low address
        // bits, 8 bits of index. With timestamp 0x12345, an address ending in 0x40 and index 2 the
        // result is 0x23454002, which DecodeFrame splits into tag 0x234540 and index 2. Both
        // places must change together.
        const std::uint32_t tagBase = (ts.u32.lo << 16) | ((static_cast<std::uint32_t>(
                                                               reinterpret_cast<std::uintptr_t>(pkt)) & 0xFF) << 8);
        for (unsigned i = 0; i < count; ++i)
        {
            frames[i].type = PJMEDIA_FRAME_TYPE_AUDIO;
            // Each entry refers to the whole packet, not to a slice of it; nothing is copied, so
            // the packet buffer must stay valid until the frames have been consumed. Only bit_info
            // and the timestamp tell the entries apart.
            frames[i].buf = pkt;
            frames[i].size = size;
            frames[i].timestamp.u64 = ts.u64 + static_cast<pj_uint64_t>(i) * step;
            frames[i].bit_info = tagBase | i;
        }
        return PJ_SUCCESS;
    }

    // Takes the value and clears the flag under one lock, then calls the encoder outside it, so a
    // thread in SetPendingBitrate never waits for libopus. A bitrate the encoder refuses is logged
    // and not tried again.
    void Codec::ApplyPendingBitrate()
    {
        bool pending = false;
        int bitrate = 0;
        {
            Platform::MutexLocker lock(m_bitrateMutex);
            pending = m_bitratePending;
            bitrate = m_pendingBitrate;
            m_bitratePending = false;
        }
        if (!pending) return;
        const bool ok = m_encoder->TryCtl(OPUS_SET_BITRATE_REQUEST, bitrate).Ok();
        if (m_log.Active(Info())) m_log.Add(Info(), "Set encoder bitrate '{}' {}", bitrate, ok ? "OK" : "Failed");
    }

    // Passes the reported loss through the tuner and sets the encoder only when the tuner returns
    // a value. An empty callback, no report or no value from the tuner each leave the encoder as
    // it is.
    void Codec::ApplyRtcpLoss()
    {
        if (!m_getRtcpLoss) return;
        const boost::optional<int> loss = m_getRtcpLoss(this);
        if (!loss) return;
        const boost::optional<int> value = m_fecTuner.OnLoss(*loss);
        if (!value) return;

        const Opus::Result r = m_encoder->TryCtl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, *value);
        if (r.Failed())
        {
            // Only the first failure is written out, as this runs for each encoded frame; later
            // ones are just counted, and the destructor logs the total.
            if (m_changeFecFailures == 0)
                m_log.PutText(Info(),
                              Utils::LocaleStringToUnicode((boost::format("Failed to change FEC, value %s; ") % *value).str()) +
                                  r.Err()->Text(),
                              true);
            ++m_changeFecFailures;
        }
        else if (m_config.m_tracing)
        {
            m_log.Add(Info(), ("Set Encoder FEC loss to " + std::to_string(*value) + "%").c_str());
        }
    }

    pj_status_t Codec::Encode(const pjmedia_frame& input, unsigned outputSize, pjmedia_frame& output)
    {
        ESS_ASSERT(m_encoder);
        ApplyPendingBitrate();
        ApplyRtcpLoss();

        // Cleared before the checks, so that a rejected or failed frame leaves no stale size
        // behind.
        output.size = 0;
        if (input.size < 2 || outputSize == 0) return PJMEDIA_CODEC_EUNSUP;
        // input.size is in bytes and the frame counts 16-bit samples over all channels: 3840 bytes
        // make 1920 samples, which is 20 ms of stereo at 48 kHz.
        CvDsp::RawFrame<short> in(static_cast<short*>(input.buf), static_cast<unsigned>(input.size / 2));
        const auto res = m_encoder->Encode(in, static_cast<unsigned char*>(output.buf), static_cast<int>(outputSize));
        if (!res.Ok()) return PJMEDIA_CODEC_EUNSUP;
        output.size = *res.m_value;
        output.type = PJMEDIA_FRAME_TYPE_AUDIO;
        output.timestamp = input.timestamp;
        return PJ_SUCCESS;
    }

    // Converts 48 kHz ticks to the codec's clock: 960 ticks at 16 kHz give 960 * 16 / 48 = 320
    // samples. Multiplying before dividing keeps the short 2.5 ms frame exact, 120 * 16 / 48 = 40.
    unsigned Codec::SpanSamples() const
    {
        return m_rxSpanTicks * (m_clockRate / 1000) / 48;
    }

    // Turns bytes into samples per channel, caps them at 120 ms and rounds down to the step. At 48
    // kHz the step is 120, so 2000 bytes of mono are 1000 samples and become 960. A buffer shorter
    // than one step gives 0, which callers treat as nothing to conceal.
    unsigned Codec::ConcealSamples(pj_uint32_t outputSize) const
    {
        const unsigned step = m_clockRate / 400;
        const unsigned most = m_clockRate * 120 / 1000;
        // Guards the divisions below; the step is zero as long as Open has not set the clock rate.
        if (step == 0 || m_chCount == 0) return 0;
        const unsigned n = std::min(outputSize / 2 / m_chCount, most);
        return n / step * step;
    }

    Opus::Result Codec::DecodeFrame(const unsigned char* pPacket, int size, std::uint32_t bitInfo,
                                    CvDsp::RawFrame<short>& out)
    {
        const unsigned index = bitInfo & 0xFF;
        const std::uint32_t tag = bitInfo >> 8;
        const int frames = size > 0 ? opus_packet_get_nb_frames(pPacket, size) : 0;
        // The usual single-frame packet skips the cache and decodes straight into the caller's
        // buffer. A negative frame count also goes this way, leaving the decoder to report the bad
        // packet.
        if (index == 0 && frames <= 1) return m_decoder->Decode(pPacket, size, out, false);

        // A packet of several frames: decoded whole at the first frame asked for (a new
        // packet always starts afresh at index 0), its later frames copied from the cache.
        if (index == 0 || !m_cacheTag || *m_cacheTag != tag || index >= m_cacheFrames)
        {
            // Forgotten before decoding, so that a failure cannot leave the old tag standing for a
            // partly overwritten buffer.
            m_cacheTag.reset();
            if (frames < 1) return Opus::ToResult(frames < 0 ? frames : OPUS_INVALID_PACKET, "opus_packet_get_nb_frames");
            m_packetCache.resize(c_maxPacketSamples);
            // The capacity counts samples over all channels, 5760 for each. On return m_count is
            // per channel, which is why it is divided by the frame count alone below.
            CvDsp::RawFrame<short> all(m_packetCache.data(), c_maxPacketSamples / 2 * m_chCount);
            Opus::Result r = m_decoder->Decode(pPacket, size, all, false);
            if (r.Failed()) return r;
            m_cacheTag = tag;
            m_cacheFrames = static_cast<unsigned>(frames);
            m_cacheFrameSamples = all.m_count / m_cacheFrames;
        }
        // Reached when the index lies beyond the frames the packet really holds, for example index
        // 1 with a packet of one frame.
        if (index >= m_cacheFrames) return Opus::ToResult(OPUS_BAD_ARG, "frame index");

        // Samples of one frame over all channels. Three 20 ms stereo frames at 48 kHz give 2880 /
        // 3 = 960 per channel, so n is 1920 and index 2 starts at sample 3840.
        const unsigned n = m_cacheFrameSamples * m_chCount;
        if (out.m_count < n) return Opus::ToResult(OPUS_BUFFER_TOO_SMALL, "opus_decode");
        std::copy_n(m_packetCache.data() + index * n, n, out.m_pFrame);
        out.m_count = m_cacheFrameSamples;
        return Opus::Result();
    }

    pj_status_t Codec::Decode(CodecExtDecode& params)
    {
        ESS_ASSERT(params.m_input && params.m_input->buf);
        ESS_ASSERT(params.m_output && params.m_output->buf);
        if (m_config.m_tracing) m_log.Add(Info(), "OpExtDecode, ts {}, seq {}", params.m_ts, params.m_seq);

        const auto* data = static_cast<const unsigned char*>(params.m_input->buf);
        int size = static_cast<int>(params.m_input->size);
        std::vector<unsigned char> corrupted;
        // m_decode still holds the number of earlier calls, so a configured 0 hits the first
        // frame. The damaged bytes go into a local buffer of the same size and the caller's packet
        // stays intact.
        if (m_corruptFrameNum && static_cast<std::uint32_t>(*m_corruptFrameNum) == m_decodeStats.m_decode)
        {
            m_log.Add(CvLogV2::LegacyTags::Instance().Warning, "Frame {} was corrupted in Decode()", *m_corruptFrameNum);
            corrupted.assign(static_cast<std::size_t>(size), 0xFF);
            data = corrupted.data();
        }

        Opus::Result r;
        // The capacity is kept at one or more so that the frame is never built empty; an output
        // below one sample is refused just after, before any decoding.
        CvDsp::RawFrame<short> out(static_cast<short*>(params.m_output->buf), std::max(1u, params.m_outSize / 2));
        if (params.m_outSize < 2 || size <= 0)
            r = Opus::ToResult(OPUS_BUFFER_TOO_SMALL, "opus_decode");
        else
            r = DecodeFrame(data, size, params.m_input->bit_info, out);

        // 0 is a clean decode, 1 a failure and 2 an unexpected sequence number. 2 overrides the
        // others, so such a frame is not counted as OK even if it decoded, but the status returned
        // depends on r alone.
        int outcome = r.Failed() ? 1 : 0;
        if (m_expectedSeq && *m_expectedSeq != params.m_seq)
        {
            outcome = 2;
            if (m_config.m_tracing)
                m_log.Add(Info(), "decode bad seq: has {} expected {}", params.m_seq, *m_expectedSeq);
        }
        m_decodeStats.OnDecoded();
        ++m_decodeStats.m_decode;
        if (outcome == 0) ++m_decodeStats.m_decodeOk;
        if (outcome == 2) ++m_decodeStats.m_decodeBadSeq;
        // Follows the sequence number received, not the one expected, so a gap is counted once: if
        // 12 was expected and 14 arrives, the next expected is 15.
        m_expectedSeq = params.m_seq + 1;

        if (r.Failed()) return PJMEDIA_CODEC_EUNSUP;
        params.m_output->size = out.m_count * m_chCount * 2;
        params.m_output->type = PJMEDIA_FRAME_TYPE_AUDIO;
        params.m_output->timestamp = params.m_input->timestamp;
        return PJ_SUCCESS;
    }

    // Fills the output with the decoder's own loss concealment, which libopus performs when given
    // no packet. The size stays 0 unless that succeeds, so on false the caller sees an empty
    // frame.
    bool Codec::Conceal(pj_uint32_t outputSize, pjmedia_frame& output)
    {
        // What the stream asks for: it alone decides how long the missing frame lasts.
        const unsigned n = ConcealSamples(outputSize);
        output.size = 0;
        if (n == 0 || output.buf == nullptr) return false;
        CvDsp::RawFrame<short> out(static_cast<short*>(output.buf), n * m_chCount);
        if (m_decoder->Decode(nullptr, 0, out, false).Failed()) return false;
        output.size = out.m_count * m_chCount * 2;
        return true;
    }

    // Without FEC the gap is simply concealed. With FEC the next frame is peeked at, because an
    // Opus packet can carry a coarse copy of the frame before it; if that copy cannot be used,
    // concealment steps in. The FEC path returns PJ_SUCCESS in either case, and a failed
    // concealment shows as size 0.
    pj_status_t Codec::Recover(CodecExtRecover& params)
    {
        ESS_ASSERT(params.m_output);
        if (!m_useFec)
        {
            const bool ok = Conceal(params.m_outSize, *params.m_output);
            m_decodeStats.OnRecovered();
            ++m_decodeStats.m_plc;
            if (ok) ++m_decodeStats.m_plcOk;
            return ok ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
        }

        const JbPeekResult next = m_jbProxy.Peek(params.m_jb);
        FecRecoverResult result = FecRecoverResult::FecNoFrame;
        std::string trace;
        if (next.m_frameType == PJMEDIA_JB_NORMAL_FRAME)
        {
            // The lost frame bears the expected number, so the one holding its copy must be the
            // next: with 7 expected only 8 will do, as 9 would describe frame 8. Before the first
            // Decode there is no expected number and the check is passed over.
            if (m_expectedSeq && *m_expectedSeq + 1 != next.m_seq)
            {
                result = FecRecoverResult::FecBadSeq;
            }
            else
            {
                // For FEC decoding libopus takes the output length as the length of the missing
                // audio, so it must be the gap's length and not the room available.
                const unsigned n = ConcealSamples(params.m_outSize);
                bool ok = false;
                if (n != 0 && params.m_output->buf != nullptr && next.m_data != nullptr && next.m_size != 0)
                {
                    CvDsp::RawFrame<short> out(static_cast<short*>(params.m_output->buf), n * m_chCount);
                    ok = m_decoder->Decode(static_cast<const unsigned char*>(next.m_data),
                                           static_cast<int>(next.m_size), out, true).Ok();
                    if (ok) params.m_output->size = out.m_count * m_chCount * 2;
                }
                result = ok ? FecRecoverResult::FecOk : FecRecoverResult::FecFailed;
            }
            if (m_config.m_tracing)
                trace = (boost::format("FEC %s (seq %s expected %s)") % ToString(result) % next.m_seq %
                         (m_expectedSeq ? std::to_string(*m_expectedSeq) : std::string("N/A"))).str();
        }
        else if (m_config.m_tracing)
        {
            switch (next.m_frameType)
            {
            case PJMEDIA_JB_MISSING_FRAME: trace = "MISSING"; break;
            case PJMEDIA_JB_ZERO_PREFETCH_FRAME: trace = "PREFETCH"; break;
            case PJMEDIA_JB_ZERO_EMPTY_FRAME: trace = "EMPTY"; break;
            default: trace = "Bad " + std::to_string(next.m_frameType); break;
            }
        }

        m_decodeStats.OnRecovered();
        m_decodeStats.OnFecResult(result);
        // The lost frame now counts as played, so that the frame just peeked at is in sequence
        // when Decode receives it.
        if (m_expectedSeq) ++*m_expectedSeq;
        if (result != FecRecoverResult::FecOk) Conceal(params.m_outSize, *params.m_output);
        if (m_config.m_tracing) m_log.Add(Info(), ("ExtRecover: " + trace).c_str());
        return PJ_SUCCESS;
    }
}
