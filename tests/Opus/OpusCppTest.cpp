/*
 * Exercises the C++ wrapper over libopus: how return codes turn into results and error text, how
 * failed calls throw, and how encoder, decoder and packet parser behave. Text and EncodeOne are
 * shared helpers; the first renders a failed result and the second makes one packet for the round
 * trip. The error text is matched literally, so a change to the wording, the prefix or the source
 * path in it shows up here. The codec tests go through the real library, so its own limits decide
 * which arguments fail.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include "Support/EssDeath.h"
#include "Opus/OpusCpp.h"
#include "Opus/SpeechLike.h"
#include "Utils/StringUtils.h"

namespace
{
    // Reads the error object without a check, so r has to be a failed result; the table test
    // leaves before this call for rows that succeed.
    std::string Text(const Opus::Result& r)
    {
        return Utils::UnicodeToLocaleString(r.Err()->Text());
    }

    // Encodes one frame into a 1500-byte buffer and cuts it to the byte count the encoder
    // returned. A failed encode is recorded as a test failure but does not stop the caller; with
    // no value in the result the packet comes back empty.
    std::vector<unsigned char> EncodeOne(Opus::Encoder& enc, std::vector<short> pcm)
    {
        std::vector<unsigned char> pkt(1500);
        auto r = enc.Encode(CvDsp::RawFrame<short>(pcm.data(), static_cast<unsigned>(pcm.size())), pkt.data(),
                            static_cast<int>(pkt.size()));
        EXPECT_TRUE(r.Ok());
        pkt.resize(r.m_value.value_or(0));
        return pkt;
    }

    struct ToResultRow
    {
        int code;
        std::string method;
        bool ok;
        // Expected text right after the fixed result prefix; rows that succeed leave it empty
        // because it is not read.
        std::string textStart;
    };

    class ToResultTable : public testing::TestWithParam<ToResultRow>
    {
    };

    TEST_P(ToResultTable, GivesTheLibraryNameAndTheMethod)
    {
        const ToResultRow& row = GetParam();
        const Opus::Result r = Opus::ToResult(row.code, row.method);
        ASSERT_EQ(r.Ok(), row.ok);
        // Everything below reads the error, which only a failed row has.
        if (row.ok) return;
        EXPECT_EQ(r.ErrValue().m_code, row.code);
        const std::string text = Text(r);
        // Searching backwards from position 0 can match only at index 0, so this is a starts-with
        // test.
        EXPECT_EQ(text.rfind("UResult<class Opus::Error>: " + row.textStart, 0), 0u) << text;
        // No context, no stack trace: the text ends with the place that made the error.
        const std::size_t at = text.find(" @ ");
        ASSERT_NE(at, std::string::npos) << text;
        // The search starts at the separator, so a path earlier in the text would not satisfy it.
        EXPECT_NE(text.find("src/Opus/OpusCpp.cpp:", at), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(r.Err()->Context(), L"");
        EXPECT_EQ(r.Err()->StackTrace(), L"");
        EXPECT_NE(std::string(r.Err()->Location().function).find("ToResult"), std::string::npos);
    }

    // Zero and positive codes are successes, since libopus returns counts such as 320 samples that
    // way. The row with an empty method shows that the "for method" part is left out, and -100,
    // which is no libopus code, shows the fallback text that carries the number.
    INSTANTIATE_TEST_SUITE_P(
        Codes, ToResultTable,
        testing::Values(ToResultRow{0, "opus_decode", true, ""}, ToResultRow{320, "opus_decode", true, ""},
                        ToResultRow{-2, "opus_decode", false, "OPUS_BUFFER_TOO_SMALL for method 'opus_decode'"},
                        ToResultRow{-4, "opus_packet_parse", false, "OPUS_INVALID_PACKET for method 'opus_packet_parse'"},
                        ToResultRow{-7, "", false, "OPUS_ALLOC_FAIL @"},
                        ToResultRow{-100, "x", false, "Unknown Opus error (-100) for method 'x'"}));

    // A failure thrown by the wrapper keeps the result's error object and value, and its message
    // is the failure text; a result made back from it shares that object.
    TEST(OpusError, ThrownFailureCarriesTheResult)
    {
        Opus::EncoderParams p;
        Opus::Encoder enc(p);
        try
        {
            // The library takes a loss percentage from 0 to 100, so 130 makes the control call
            // return OPUS_BAD_ARG.
            enc.Ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, 130);
            FAIL() << "no exception";
        }
        catch (const Opus::ResultException& e)
        {
            ASSERT_TRUE(e.Value());
            EXPECT_EQ(e.Value()->m_code, OPUS_BAD_ARG);
            const Opus::Result back(e);
            // Pointers are compared, not contents: an equal copy of the error would fail here.
            EXPECT_EQ(back.Err().get(), e.Error().get());
            EXPECT_EQ(e.Message(), L"Failed result\n" + back.Err()->Text());
            EXPECT_NE(std::string(e.Location().function).find("Ctl"), std::string::npos);
        }
    }

    // An error may be built from negative codes only; 0 means success in libopus and trips the
    // assertion.
    TEST(OpusError, NonNegativeCodeIsACallerFault)
    {
        EXPECT_ESS_ASSERT(Opus::Error(0, "m"), "code < 0");
    }

    TEST(OpusCodecWrapper, RoundTripKeepsATone)
    {
        Opus::EncoderParams p;
        p.m_sampleRate = 16000;
        p.m_bitrate = 32000;
        Opus::Encoder enc(p);
        Opus::Decoder dec(16000, 1);

        const auto tone = TestSupport::Tone(16000, 440.0, 16000);
        std::vector<short> decoded;
        // One second of sound in steps of 320 samples gives 50 packets of 20 ms, all through the
        // same encoder and decoder because both carry state from frame to frame.
        for (std::size_t i = 0; i + 320 <= tone.size(); i += 320)
        {
            auto pkt = EncodeOne(enc, std::vector<short>(tone.begin() + i, tone.begin() + i + 320));
            // Room for 960 samples is three times what the packet holds, so the count of 320 below
            // proves that Decode writes the real length back into f.
            std::vector<short> out(960);
            CvDsp::RawFrame<short> f(out.data(), 960);
            ASSERT_TRUE(dec.Decode(pkt.data(), static_cast<int>(pkt.size()), f, false).Ok());
            ASSERT_EQ(f.m_count, 320u);
            decoded.insert(decoded.end(), out.begin(), out.begin() + 320);
        }
        // The decoded second has about 880 zero crossings; 5 Hz of tolerance allows about 10 more
        // or fewer.
        EXPECT_NEAR(TestSupport::ZeroCrossingHz(decoded, 16000), 440.0, 5.0);

        // A null packet conceals one frame and counts a packet of 0 bytes.
        std::vector<short> out(320);
        // Without a packet there is no coded length, and libopus conceals as many samples as it is
        // asked for, so the room is exactly one 20 ms frame.
        CvDsp::RawFrame<short> f(out.data(), 320);
        ASSERT_TRUE(dec.Decode(nullptr, 0, f, false).Ok());
        EXPECT_EQ(f.m_count, 320u);
        EXPECT_NE(dec.StatsText().find("/0/"), std::string::npos) << dec.StatsText();
    }

    TEST(OpusCodecWrapper, EncoderSettingsAreApplied)
    {
        Opus::EncoderParams p;
        p.m_sampleRate = 48000;
        p.m_inbandFec = true;
        p.m_packetLossPerc = 15;
        p.m_bitrate = 32000;
        p.m_vbr = false;
        Opus::Encoder enc(p);
        const auto d = enc.Describe();
        ASSERT_TRUE(d.Ok());
        // COMPLEXITY 5 and DTX 0 are not set above, so they pin the defaults of EncoderParams; the
        // other four values come from this test.
        EXPECT_EQ(d.m_value->rfind("INBAND_FEC: 1; PACKET_LOSS_PERC: 15; COMPLEXITY: 5; DTX: 0; BITRATE: 32000; VBR: 0;",
                                   0),
                  0u)
            << *d.m_value;
        // The last entry carries the separator too.
        EXPECT_EQ(d.m_value->substr(d.m_value->size() - 2), "; ");
        EXPECT_TRUE(enc.TryCtl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, 30).Ok());
        // The same bad value comes back as a failed result from TryCtl and as an exception from
        // Ctl.
        EXPECT_TRUE(enc.TryCtl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, 130).Failed());
        EXPECT_THROW(enc.Ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, 130), Opus::ResultException);
    }

    TEST(OpusCodecWrapper, BadSettingMakesConstructionThrow)
    {
        Opus::EncoderParams p;
        // The library's complexity range ends at 10, so 11 is the first value above it.
        p.m_complexity = 11;
        EXPECT_THROW(Opus::Encoder{p}, Opus::ResultException);
        // 44100 Hz is not among the rates libopus accepts, which are 8, 12, 16, 24 and 48 kHz.
        EXPECT_THROW(Opus::Decoder(44100, 1), Opus::ResultException);
    }

    TEST(OpusCodecWrapper, StatsOfAnUnusedDecoder)
    {
        Opus::Decoder dec(16000, 1);
        EXPECT_EQ(dec.StatsText(), "in: -//-\nout: -//-\nratio -//-\n");
    }

    TEST(OpusParse, FortyEightFramesAndABadPacketKeepsThePrevious)
    {
        // Code 3 packet: 48 CELT frames of 2.5 ms, each of 1 byte, constant size.
        std::vector<unsigned char> pkt = {static_cast<unsigned char>((16 << 3) | 3), 48};
        // With the two header bytes the packet is 50 bytes long. 48 frames of 2.5 ms make 120 ms,
        // the longest duration an Opus packet may have.
        pkt.insert(pkt.end(), 48, 0x55);
        Opus::ParseResult res;
        ASSERT_TRUE(Opus::Parse(pkt.data(), static_cast<int>(pkt.size()), res).Ok());
        ASSERT_EQ(res.m_frames.size(), 48u);
        EXPECT_EQ(res.m_frames[47].m_size, 1);
        // Frames point into the caller's packet instead of holding copies, so pkt has to outlive
        // res. Frame k starts at 2 + k, which puts frame 47 at byte 49.
        EXPECT_EQ(res.m_frames[47].m_data, pkt.data() + 49);

        // 49 frames would last 122.5 ms, past the 120 ms limit, so the count byte alone makes the
        // packet invalid.
        const unsigned char bad[] = {static_cast<unsigned char>((16 << 3) | 3), 49};
        const Opus::Result r = Opus::Parse(bad, sizeof(bad), res);
        ASSERT_TRUE(r.Failed());
        EXPECT_EQ(r.ErrValue().m_code, OPUS_INVALID_PACKET);
        EXPECT_NE(Text(r).find("for method 'opus_packet_parse'"), std::string::npos);
        // A failed parse must leave the output of the earlier one untouched.
        EXPECT_EQ(res.m_frames.size(), 48u);
    }
}
