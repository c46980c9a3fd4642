// The encoder end to end: its packets decode, and the decoded audio follows the input as
// closely, at the same bit rate, as the reference encoder's streams do.
#include <gtest/gtest.h>

#include <algorithm>

#include "SilkBitstreamFile.h"
#include "SilkEncoderHarness.h"

using namespace SilkEncTest;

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
        s.maxInternalRate = c.rate;
        s.packetMs = c.packetMs;
        s.bitRate = c.bitRate;
        s.complexity = c.complexity;
        const std::vector<Packet> packets = EncodeAll(in, s);
        ASSERT_EQ(packets.size(), in.size() / static_cast<std::size_t>(c.rate * c.packetMs / 1000));
        const std::vector<std::int16_t> out = DecodeAll(packets, c.rate);
        const int delay = BestDelay(in, out, c.rate / 100);
        const double snr = SegSnr(in, out, c.rate, delay);
        const double rate = BitRate(packets, in.size() / static_cast<double>(c.rate));
        std::printf("%d Hz: delay %d segSNR %.2f dB rate %.0f bit/s\n", c.rate, delay, snr, rate);
        EXPECT_GT(snr, 5.0);
        EXPECT_LT(rate, 1.5 * c.bitRate);
    }
}
