#pragma once

// libopus behind small classes: encoder and decoder owning their library state, packet
// splitting, and the library's negative return codes as typed results. Library errors of
// Decode, Encode and Parse come back as results; construction and settings throw.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "CvDsp/RawFrame.h"
#include "ESS/CppLocation.h"
#include "Utils/Result.h"
#include "Utils/StatisticElement.h"

namespace Opus
{
    struct Error
    {
        std::int32_t m_code = 0;    // always negative
        std::string m_text;         // the code's name, then " for method '<name>'"

        Error() = default;
        Error(int code, const std::string& method);
    };

    // The error's own text, widened.
    std::wstring ResultErrorText(const Error& e);

    // Its error text: "UResult<class Opus::Error>: <text>[ '<context>'] @ <location>".
    using Result = Utils::Result<Error, 0>;
    using ResultException = Result::Exception;

    // A result that carries a value on success.
    template <class T>
    using ResultTx = Utils::ResultTx<T, Error, 0>;

    // The name libopus gives a code, or "Unknown Opus error (<code>)".
    std::string ErrorName(int code);

    // Success for code >= 0; otherwise an error naming the method.
    Result ToResult(int code, const std::string& method);

    // Raises the result's exception; the result must have failed.
    [[noreturn]] void Throw(const Result& r, const ESS::CppLocation& location);

    using Stat = Utils::StatisticElement<int, std::int64_t, unsigned int>;

    struct EncoderParams
    {
        std::uint32_t m_sampleRate = 16000;
        std::uint32_t m_chCount = 1;
        bool m_inbandFec = false;
        std::int32_t m_complexity = 5;
        std::int32_t m_packetLossPerc = 0;
        bool m_dtx = false;
        bool m_predictionDisabled = false;
        boost::optional<int> m_bitrate;    // empty: the library's default
        bool m_vbr = true;
    };

    struct ParseResult
    {
        struct Frame
        {
            const unsigned char* m_data = nullptr;
            std::int16_t m_size = 0;
        };

        std::uint8_t m_toc = 0;
        std::int32_t m_payloadOffset = 0;
        std::vector<Frame> m_frames;
    };

    // Samples per channel of each frame of the packet at the rate; 0 for a bad packet.
    int SamplesPerFrame(const unsigned char* pPacket, int size, std::uint32_t sampleRate);

    // Splits a packet into its frames (at most 48); on failure `res` keeps what it had.
    Result Parse(const unsigned char* pPacket, int size, ParseResult& res);

    class Decoder : boost::noncopyable
    {
    public:
        Decoder(std::uint32_t sampleRate, std::uint32_t chCount);

        // A null packet asks for concealment. On success the frame's count becomes the
        // decoded samples per channel.
        Result Decode(const unsigned char* pPacket, int size, CvDsp::RawFrame<short>& frameOut, bool fec);

        std::uint32_t ChannelCount() const { return m_chCount; }
        std::string StatsText() const;

    private:
        std::vector<unsigned char> m_handle;
        Stat m_statIn;     // packet bytes
        Stat m_statOut;    // samples per channel
        std::uint32_t m_chCount;
    };

    class Encoder : boost::noncopyable
    {
    public:
        explicit Encoder(const EncoderParams& params);

        // The packet size as the value.
        ResultTx<unsigned> Encode(const CvDsp::RawFrame<short>& frameIn, unsigned char* pOut, int outSize);

        // Throw on failure; the getter form reads into *pValue.
        void Ctl(int request, int value);
        void Ctl(int request, int* pValue);
        // For settings changed while running: the failure comes back.
        Result TryCtl(int request, int value);

        // "INBAND_FEC: 1; PACKET_LOSS_PERC: 15; ..." of the current settings.
        ResultTx<std::string> Describe();

        std::uint32_t ChannelCount() const { return m_chCount; }
        std::string StatsText() const;

    private:
        std::vector<unsigned char> m_handle;
        Stat m_statIn;     // samples, all channels
        Stat m_statOut;    // packet bytes
        std::uint32_t m_chCount;
    };
}
