// The encoder end to end: its packets decode, and the decoded audio follows the input as
// closely, at the same bit rate, as the reference encoder's streams do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "SilkBitstreamFile.h"
#include "SilkEncoderHarness.h"

using namespace SilkEncTest;

// Runs on generated input alone, so it needs no files. Each case encodes three seconds, decodes
// them at the same rate, and checks packet count, quality and bit rate.
TEST(SilkEncoderQuality, SpeechLikeSignalRoundTrip)
{
    struct Case
    {
        int rate;
        int packetMs;
        int bitRate;
        int complexity;
    };
    const Case cases[] = {{8000, 20, 12000, 0}, {16000, 40, 20000, 1}, {16000, 20, 25000, 2}, {12000, 60, 14000, 2},
        {24000, 20, 40000, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.packetMs << " ms " << c.bitRate << " bit/s c" << c.complexity);
        const std::vector<std::int16_t> in = SpeechLike(c.rate, 3.0);
        Settings s;
        s.apiRate = c.rate;
        // Equal to the API rate, so this cap does not force a narrower band than the input has.
        s.maxInternalRate = c.rate;
        s.packetMs = c.packetMs;
        s.bitRate = c.bitRate;
        s.complexity = c.complexity;
        const std::vector<Packet> packets = EncodeAll(in, s);
        // Three seconds divide evenly into each case's packets: 36000 samples at 12 kHz make 50
        // packets of 720. No frames are left waiting in the encoder at the end.
        ASSERT_EQ(packets.size(), in.size() / static_cast<std::size_t>(c.rate * c.packetMs / 1000));
        const std::vector<std::int16_t> out = DecodeAll(packets, c.rate);
        // Searches up to 10 ms, which is 160 samples at 16 kHz.
        const int delay = BestDelay(in, out, c.rate / 100);
        const double snr = SegSnr(in, out, c.rate, delay);
        const double rate = BitRate(packets, in.size() / static_cast<double>(c.rate));
        std::printf("%d Hz: delay %d segSNR %.2f dB rate %.0f bit/s\n", c.rate, delay, snr, rate);
        EXPECT_GT(snr, 5.0);
        // A loose ceiling: a 12000 bit/s request may use just under 18000.
        EXPECT_LT(rate, 1.5 * c.bitRate);
    }
}

namespace
{
    // The reference inputs are large and are not part of the project: the comparison runs
    // where SILK_VECTOR_DIR names their folder.
    std::string VectorDir()
    {
        // getenv returns null for an unset variable, which must not reach std::string.
        const char* d = std::getenv("SILK_VECTOR_DIR");
        return d ? d : "";
    }
}

TEST(SilkEncoderQuality, MatchesReferenceStreams)
{
    struct Case
    {
        const char* input;
        const char* reference;
        int rate;
        int packetMs;
        int bitRate;
        int complexity;
    };
    // Each row's settings must agree with its reference stream, or the two encoders are compared
    // under different conditions.
    const Case cases[] = {
        {"testvector_input_8_kHz.pcm", "payload_8_kHz_60_ms_8_kbps.bit", 8000, 60, 8000, 0},
        {"testvector_input_16_kHz.pcm", "payload_16_kHz_40_ms_20_kbps.bit", 16000, 40, 20000, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        const std::vector<std::int16_t> in = ReadPcm(VectorDir() + "/" + c.input);
        // The skip returns from the whole test, so later cases do not run either.
        if (in.empty())
            GTEST_SKIP() << "reference input " << c.input << " not found (set SILK_VECTOR_DIR)";
        const double seconds = in.size() / static_cast<double>(c.rate);

        const std::vector<Packet> ref = SilkTestData::ReadPackets(c.reference);
        const std::vector<std::int16_t> refOut = DecodeAll(ref, c.rate);
        // The delay is found separately for each decoded stream, so a difference in delay does not
        // count as error.
        const double refSnr = SegSnr(in, refOut, c.rate, BestDelay(in, refOut, c.rate / 100));
        const double refRate = BitRate(ref, seconds);

        Settings s;
        s.apiRate = c.rate;
        s.maxInternalRate = c.rate;
        s.packetMs = c.packetMs;
        s.bitRate = c.bitRate;
        s.complexity = c.complexity;
        const std::vector<Packet> ours = EncodeAll(in, s);
        const std::vector<std::int16_t> out = DecodeAll(ours, c.rate);
        const double snr = SegSnr(in, out, c.rate, BestDelay(in, out, c.rate / 100));
        const double rate = BitRate(ours, seconds);
        std::printf("%s: reference %.2f dB %.0f bit/s, ours %.2f dB %.0f bit/s\n", c.input, refSnr, refRate, snr, rate);
        EXPECT_GT(snr, refSnr - 1.0);
        // Checked in both directions, since extra bits could buy the SNR tested above: a 20000
        // bit/s reference allows 19000 to 21000.
        EXPECT_NEAR(rate, refRate, 0.05 * refRate);
    }
}
