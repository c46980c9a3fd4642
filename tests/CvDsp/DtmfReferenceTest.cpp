// Our detector beside spandsp's on the same signals, both set as alike as spandsp allows.
#include <string>

#include <gtest/gtest.h>

#include <spandsp.h>

#include "CvDsp/BasicFreqGenerator.h"
#include "DtmfSignals.h"

using namespace DtmfTest;

namespace
{
    std::string SpandspDetect(const Samples& s)
    {
        ::dtmf_rx_state_t* rx = ::dtmf_rx_init(nullptr, nullptr, nullptr);
        ::dtmf_rx_parms(rx, 0, 8, 8, -26);
        std::string keys;
        for (std::size_t pos = 0; pos < s.size(); pos += 160)
        {
            const int n = static_cast<int>(std::min<std::size_t>(160, s.size() - pos));
            ::dtmf_rx(rx, s.data() + pos, n);
            char buf[129];
            const std::size_t got = ::dtmf_rx_get(rx, buf, 128);
            keys.append(buf, got);
        }
        ::dtmf_rx_free(rx);
        return keys;
    }
}

TEST(DtmfReference, SameKeysAsSpandspOnTheStandardGrid)
{
    // spandsp's threshold is per tone in dBm0 and refuses the engine's -28 dB keys, so the
    // keys here are louder; the noise is still 10 dB below them.
    const double amp = CvDsp::LineFreqGenerator::Amplitude(-16);
    const Samples keys = Generated(c_allKeys, false, -16);
    struct Row { std::string name; Samples s; } rows[] = {
        {"clean keys", keys},
        {"keys at 10 dB SNR, seed 1", WithNoise(keys, amp * amp / 10, 1)},
        {"keys at 10 dB SNR, seed 2", WithNoise(keys, amp * amp / 10, 2)},
        {"a minute of white noise", WhiteNoise(60 * c_rate, 3000, 7)},
        {"a minute of speech-like noise", SpeechLikeNoise(60 * c_rate, 3000, 8)},
    };
    for (const Row& r : rows)
    {
        const std::string ours = Detect(r.s, false);
        EXPECT_EQ(ours, SpandspDetect(r.s)) << r.name;
    }
    EXPECT_EQ(SpandspDetect(keys), c_allKeys);
}
