/*
 * Wraps libopus calls so that the return codes of init, parse, decode, encode and ctl calls pass
 * through ToResult, which makes a negative code an error and anything else success. The
 * constructors size and initialise the library state inside m_handle, and later calls cast that
 * buffer back to the codec type. Successful Decode and Encode calls also feed two statistics per
 * object, which StatsText turns into a report. Nothing here locks, so calls on one encoder or
 * decoder must not overlap.
 */
#include "Opus/OpusCpp.h"

#include <opus/opus.h>

#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace Opus
{
    namespace
    {
        // opus_packet_parse takes no array lengths and expects room for 48 entries, so the arrays
        // in Parse must not become smaller than this.
        constexpr int c_maxFrames = 48;

        std::string ByteStatText(const Stat& s)
        {
            if (s.Empty()) return "-//-";
            return (boost::format("avg/min/max %s/%s/%s bytes") % s.Average() % s.Min() % s.Max()).str();
        }

        std::string SampleStatText(const Stat& s)
        {
            if (s.Empty()) return "-//-";
            return (boost::format("%s frames x avg. %s (%s/%s) samples") % s.Count() % s.Average() % s.Min() %
                    s.Max()).str();
        }

        std::string RatioText(const Stat& samples, const Stat& bytes)
        {
            // The byte sum can be zero although entries exist, for example when a decoder has only
            // concealed losses, so it is tested as well to avoid dividing by zero.
            if (samples.Empty() || bytes.Empty() || bytes.Sum() == 0) return "-//-";
            // Each 16-bit sample counts as 2 bytes of PCM, so this is PCM size over packet size:
            // 320 samples against 40 bytes give 640 / 40 = 16.
            const double ratio = 2.0 * static_cast<double>(samples.Sum()) / static_cast<double>(bytes.Sum());
            return (boost::format("ration %s") % ratio).str();
        }

        std::string StatsText(const std::string& in, const std::string& out, const std::string& ratio)
        {
            return (boost::format("in: %s\nout: %s\nratio %s\n") % in % out % ratio).str();
        }
    }

    Error::Error(int code, const std::string& method) : m_code(code), m_text(ErrorName(code))
    {
        ESS_ASSERT(code < 0);
        // A call with OPUS_BAD_ARG and "opus_decode" gives "OPUS_BAD_ARG for method
        // 'opus_decode'"; an empty method leaves the bare code name.
        if (!method.empty()) m_text += " for method '" + method + "'";
    }

    std::wstring ResultErrorText(const Error& e)
    {
        return Utils::LocaleStringToUnicode(e.m_text);
    }

    std::string ErrorName(int code)
    {
        switch (code)
        {
        case OPUS_BAD_ARG: return "OPUS_BAD_ARG";
        case OPUS_BUFFER_TOO_SMALL: return "OPUS_BUFFER_TOO_SMALL";
        case OPUS_INTERNAL_ERROR: return "OPUS_INTERNAL_ERROR";
        case OPUS_INVALID_PACKET: return "OPUS_INVALID_PACKET";
        case OPUS_UNIMPLEMENTED: return "OPUS_UNIMPLEMENTED";
        case OPUS_INVALID_STATE: return "OPUS_INVALID_STATE";
        case OPUS_ALLOC_FAIL: return "OPUS_ALLOC_FAIL";
        // Zero and positive codes land here too, so ErrorName(0) gives "Unknown Opus error (0)";
        // ask for a name only after a failure.
        default: return "Unknown Opus error (" + std::to_string(code) + ")";
        }
    }

    Result ToResult(int code, const std::string& method)
    {
        // libopus returns counts through the same int as its errors, so a positive value such as
        // 320 decoded samples is a success. The count is not kept in the result; callers hold on
        // to the raw value themselves.
        if (code >= 0) return Result();
        return Result(Error(code, method), std::wstring(), ESS_HERE);
    }

    void Throw(const Result& r, const ESS::CppLocation& location)
    {
        r.Throw(location);
    }

    int SamplesPerFrame(const unsigned char* pPacket, int size, std::uint32_t sampleRate)
    {
        // The library reads the packet's first byte without knowing its length, so null and empty
        // packets must be stopped before the call. For a 20 ms frame at 16000 Hz the function
        // returns 320.
        if (pPacket == nullptr || size < 1) return 0;
        const int n = opus_packet_get_samples_per_frame(pPacket, static_cast<opus_int32>(sampleRate));
        return n > 0 ? n : 0;
    }

    Result Parse(const unsigned char* pPacket, int size, ParseResult& res)
    {
        unsigned char toc = 0;
        const unsigned char* frames[c_maxFrames] = {};
        opus_int16 sizes[c_maxFrames] = {};
        int offset = 0;
        const int count = opus_packet_parse(pPacket, size, &toc, frames, sizes, &offset);
        Result r = ToResult(count, "opus_packet_parse");
        if (r.Failed()) return r;

        res.m_toc = toc;
        res.m_payloadOffset = offset;
        res.m_frames.reserve(c_maxFrames);
        // Resizing may keep entries from an earlier parse, but the loop below overwrites every one
        // that remains.
        res.m_frames.resize(static_cast<std::size_t>(std::min(count, c_maxFrames)));
        for (std::size_t i = 0; i < res.m_frames.size(); ++i)
        {
            // Only the pointer is stored and it points into pPacket, so the packet buffer must
            // outlive the use of res.
            res.m_frames[i].m_data = frames[i];
            res.m_frames[i].m_size = sizes[i];
        }
        return r;
    }

    // ---------------------------------------------------------------------------------

    Decoder::Decoder(std::uint32_t sampleRate, std::uint32_t chCount) : m_chCount(chCount)
    {
        const int size = opus_decoder_get_size(static_cast<int>(chCount));
        // The size call reports a bad channel count as 0, which ToResult would take for success,
        // so OPUS_BAD_ARG is supplied here.
        if (size <= 0) Throw(ToResult(OPUS_BAD_ARG, "opus_decoder_get_size"), ESS_HERE);
        // The state is initialised in place in this buffer, so freeing the vector is the whole
        // cleanup and no library destroy call is needed. The buffer must keep its size afterwards,
        // as it holds the live codec state.
        m_handle.resize(static_cast<std::size_t>(size));
        auto* p = reinterpret_cast<OpusDecoder*>(m_handle.data());
        const Result r = ToResult(opus_decoder_init(p, static_cast<opus_int32>(sampleRate), static_cast<int>(chCount)),
                                  "opus_decoder_init");
        if (r.Failed()) Throw(r, ESS_HERE);
        ESS_ASSERT(chCount == 1 || chCount == 2);
    }

    Result Decoder::Decode(const unsigned char* pPacket, int size, CvDsp::RawFrame<short>& frameOut, bool fec)
    {
        ESS_ASSERT(frameOut.IsValid());
        // Clearing the size keeps a leftover length from being counted as received bytes in
        // m_statIn.
        if (pPacket == nullptr) size = 0;
        auto* p = reinterpret_cast<OpusDecoder*>(m_handle.data());
        // On entry m_count is the buffer's capacity over all channels, while the library wants it
        // per channel: 960 with two channels becomes 480. With fec set, the library uses the
        // redundancy in this packet to rebuild the frame before it.
        const int samples = opus_decode(p, pPacket, size, frameOut.m_pFrame,
                                        static_cast<int>(frameOut.m_count / m_chCount), fec ? 1 : 0);
        Result r = ToResult(samples, "opus_decode");
        if (r.Failed()) return r;
        ESS_ASSERT((int)frameOut.m_count >= samples);
        // This replaces the capacity, so a caller reusing the frame must set m_count back to the
        // buffer size before the next Decode. A failed call returns earlier and leaves both the
        // count and the statistics alone.
        frameOut.m_count = static_cast<unsigned>(samples);
        m_statIn.Add(size);
        m_statOut.Add(samples);
        return r;
    }

    std::string Decoder::StatsText() const
    {
        // The qualification is needed because the member StatsText hides the free function of that
        // name.
        return Opus::StatsText(ByteStatText(m_statIn), SampleStatText(m_statOut), RatioText(m_statOut, m_statIn));
    }

    // ---------------------------------------------------------------------------------

    Encoder::Encoder(const EncoderParams& params) : m_chCount(params.m_chCount)
    {
        const int size = opus_encoder_get_size(static_cast<int>(params.m_chCount));
        if (size <= 0) Throw(ToResult(OPUS_BAD_ARG, "opus_encoder_get_size"), ESS_HERE);
        m_handle.resize(static_cast<std::size_t>(size));
        auto* p = reinterpret_cast<OpusEncoder*>(m_handle.data());
        const Result r = ToResult(opus_encoder_init(p, static_cast<opus_int32>(params.m_sampleRate),
                                                    static_cast<int>(params.m_chCount), OPUS_APPLICATION_VOIP),
                                  "opus_encoder_init");
        if (r.Failed()) Throw(r, ESS_HERE);
        ESS_ASSERT(params.m_chCount == 1 || params.m_chCount == 2);

        // Settings must follow the init call, which puts the state back to defaults. Each Ctl
        // throws when the library refuses a value, for example a complexity of 11, so no encoder
        // comes into being with only part of its settings applied.
        Ctl(OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE);
        // Packets are coded as mono even when the input has two channels.
        Ctl(OPUS_SET_FORCE_CHANNELS_REQUEST, 1);
        Ctl(OPUS_SET_COMPLEXITY_REQUEST, params.m_complexity);
        Ctl(OPUS_SET_INBAND_FEC_REQUEST, params.m_inbandFec ? 1 : 0);
        Ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, params.m_packetLossPerc);
        Ctl(OPUS_SET_DTX_REQUEST, params.m_dtx ? 1 : 0);
        Ctl(OPUS_SET_PREDICTION_DISABLED_REQUEST, params.m_predictionDisabled ? 1 : 0);
        // Without a bitrate the request is skipped altogether, which leaves the library's own
        // choice in force.
        if (params.m_bitrate) Ctl(OPUS_SET_BITRATE_REQUEST, *params.m_bitrate);
        Ctl(OPUS_SET_VBR_REQUEST, params.m_vbr ? 1 : 0);
    }

    ResultTx<unsigned> Encoder::Encode(const CvDsp::RawFrame<short>& frameIn, unsigned char* pOut, int outSize)
    {
        ESS_ASSERT(frameIn.IsValid() && (outSize > 0));
        auto* p = reinterpret_cast<OpusEncoder*>(m_handle.data());
        // The library accepts only certain frame lengths, counted per channel. At 16000 Hz mono,
        // 320 samples are 20 ms and pass, while 300 come back as OPUS_BAD_ARG.
        const int bytes = opus_encode(p, frameIn.m_pFrame, static_cast<int>(frameIn.m_count / m_chCount), pOut,
                                      outSize);
        ResultTx<unsigned> res = ToResult(bytes, "opus_encode");
        if (res.Failed()) return res;
        m_statIn.Add(static_cast<int>(frameIn.m_count));
        m_statOut.Add(bytes);
        res.m_value = static_cast<unsigned>(bytes);
        return res;
    }

    Result Encoder::TryCtl(int request, int value)
    {
        auto* p = reinterpret_cast<OpusEncoder*>(m_handle.data());
        // opus_encoder_ctl is variadic and the compiler does not check its arguments, so the value
        // is cast to the exact type the library reads.
        return ToResult(opus_encoder_ctl(p, request, static_cast<opus_int32>(value)), "opus_encoder_ctl");
    }

    void Encoder::Ctl(int request, int value)
    {
        const Result r = TryCtl(request, value);
        if (r.Failed()) Throw(r, ESS_HERE);
    }

    void Encoder::Ctl(int request, int* pValue)
    {
        ESS_ASSERT(pValue != nullptr);
        auto* p = reinterpret_cast<OpusEncoder*>(m_handle.data());
        // The library writes through an opus_int32 pointer, so it gets a local of that type;
        // *pValue is assigned only after success.
        opus_int32 v = 0;
        const Result r = ToResult(opus_encoder_ctl(p, request, &v), "opus_encoder_ctl");
        if (r.Failed()) Throw(r, ESS_HERE);
        *pValue = static_cast<int>(v);
    }

    ResultTx<std::string> Encoder::Describe()
    {
        struct Getter
        {
            int request;
            const char* name;
        };
        static const Getter c_getters[] = {
            {OPUS_GET_INBAND_FEC_REQUEST, "OPUS_GET_INBAND_FEC"},
            {OPUS_GET_PACKET_LOSS_PERC_REQUEST, "OPUS_GET_PACKET_LOSS_PERC"},
            {OPUS_GET_COMPLEXITY_REQUEST, "OPUS_GET_COMPLEXITY"},
            {OPUS_GET_DTX_REQUEST, "OPUS_GET_DTX"},
            {OPUS_GET_BITRATE_REQUEST, "OPUS_GET_BITRATE"},
            {OPUS_GET_VBR_REQUEST, "OPUS_GET_VBR"},
            {OPUS_GET_VBR_CONSTRAINT_REQUEST, "OPUS_GET_VBR_CONSTRAINT"},
            {OPUS_GET_MAX_BANDWIDTH_REQUEST, "OPUS_GET_MAX_BANDWIDTH"},
            {OPUS_GET_PREDICTION_DISABLED_REQUEST, "OPUS_GET_PREDICTION_DISABLED"},
        };

        ResultTx<std::string> res;
        std::string text;
        try
        {
            for (const Getter& g : c_getters)
            {
                int value = 0;
                Ctl(g.request, &value);
                // Skipping 9 characters drops "OPUS_GET_", so "OPUS_GET_DTX" is shown as "DTX".
                text += std::string(g.name + 9) + ": " + std::to_string(value) + "; ";
            }
        }
        catch (const ResultException& e)
        {
            // One failing getter discards the text gathered so far, and the caller gets the error
            // instead of a partial list.
            return Result(e);
        }
        res.m_value = text;
        return res;
    }

    std::string Encoder::StatsText() const
    {
        return Opus::StatsText(SampleStatText(m_statIn), ByteStatText(m_statOut), RatioText(m_statIn, m_statOut));
    }
}
