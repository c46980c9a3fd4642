// pjmedia's narrowband speex codec as the engine's stream drives it, with lost packets: the
// decoder runs off after a loss on steady tones (swelling to full scale without our guard),
// so the level after a loss is held to the level before it, and speech that the clean
// decode plays without clipping plays without clipping at any loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "Opus/SpeechLike.h"
#include "Support/PjEnv.h"
#include "Support/PjRxStream.h"
#include "Support/PjSpeexEncoder.h"
#include "Support/RtpPacket.h"

namespace
{
    constexpr unsigned c_rate = 8000;
    constexpr unsigned c_frame = 160;    // 20 ms
    constexpr unsigned c_ssrc = 0x5bee;

    double Rms(const short* s, std::size_t n)
    {
        double e = 0;
        for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * s[i];
        return n ? std::sqrt(e / static_cast<double>(n)) : 0.0;
    }

    double Db(double ratio) { return 20.0 * std::log10(ratio); }

    bool Clips(const short* s, std::size_t n)
    {
        return std::any_of(s, s + n, [](short v) { return v >= 32767 || v <= -32768; });
    }

    // An endpoint with pjmedia's built-in codecs, a speex encoder opened through the codec
    // manager as a call's sender would, and streams that receive what it sends.
    class SpeexLoss : public testing::Test
    {
    protected:
        void SetUp() override
        {
            m_endpt = m_env.Endpt();
            m_pool = m_env.Pool();
            ASSERT_NE(m_endpt, nullptr);
            ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
            m_enc = std::make_unique<TestSupport::PjSpeexEncoder>(m_endpt, m_pool);
            ASSERT_TRUE(m_enc->Ok());
            m_info = m_enc->Info();
            m_param = m_enc->Param();
            pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
            ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &m_peer, &loop, 4000), PJ_SUCCESS);
        }
        void TearDown() override { m_enc.reset(); }

        // The signal encoded frame by frame.
        std::vector<std::vector<unsigned char>> Encode(const std::vector<short>& pcm)
        {
            std::vector<std::vector<unsigned char>> packets;
            for (std::size_t at = 0; at + c_frame <= pcm.size(); at += c_frame)
            {
                packets.push_back(m_enc->Encode(pcm.data() + at));
                EXPECT_FALSE(packets.back().empty());
            }
            return packets;
        }

        // What a stream plays when packets marked lost never arrive: one packet in and one
        // port frame out per 20 ms, as the bridge pulls them; the first `early` packets are
        // there before the stream's first pull.
        std::vector<short> Receive(const std::vector<std::vector<unsigned char>>& packets,
                                   const std::vector<bool>& lost, std::size_t early = 0)
        {
            TestSupport::RxStream rx(m_endpt, m_pool, m_info, m_param, m_peer, -1);
            EXPECT_EQ(rx.Status(), PJ_SUCCESS);
            std::vector<short> played;
            if (rx.Status() != PJ_SUCCESS) return played;
            EXPECT_EQ(rx.PortSamples(), c_frame);
            std::vector<short> pcm;
            const auto send = [&](std::size_t i) {
                if (!lost[i])
                    rx.Rtp(TestSupport::RtpPacket(m_info.pt, 1000 + static_cast<unsigned>(i),
                                                  static_cast<unsigned>(i * c_frame), c_ssrc, packets[i])
                               .data(),
                           12 + packets[i].size(), m_peer);
            };
            for (std::size_t i = 0; i < early && i < packets.size(); ++i) send(i);
            // The stream's soft start: its first pull plays nothing.
            rx.Pull(pcm);
            for (std::size_t i = early; i < packets.size(); ++i)
            {
                send(i);
                const pjmedia_frame f = rx.Pull(pcm);
                EXPECT_EQ(rx.LastPull(), PJ_SUCCESS);
                if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) pcm.assign(c_frame, 0);
                played.insert(played.end(), pcm.begin(), pcm.end());
            }
            return played;
        }

        TestSupport::PjEnv m_env{"speexLoss"};
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
        pjmedia_codec_info m_info{};
        pjmedia_codec_param m_param{};
        std::unique_ptr<TestSupport::PjSpeexEncoder> m_enc;
        pj_sockaddr m_peer{};
    };

    // Per-frame RMS of frames [from, to).
    std::vector<double> FrameLevels(const std::vector<short>& s, std::size_t from, std::size_t to)
    {
        std::vector<double> levels;
        for (std::size_t f = from; f < to && (f + 1) * c_frame <= s.size(); ++f)
            levels.push_back(Rms(s.data() + f * c_frame, c_frame));
        return levels;
    }

    double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    // A steady tone (hold music, ring-back) with one packet lost after 2 s, heard for 6 s
    // more: the stock decoder swells to 22,000-28,000 RMS (from about 2,100) within a
    // second at 700-1150 Hz and to about 10,000 at 400 Hz.
    class SpeexToneLoss : public SpeexLoss, public testing::WithParamInterface<double>
    {
    };

    TEST_P(SpeexToneLoss, LevelAfterTheLossStaysWithin3dBOfTheLevelBefore)
    {
        const double hz = GetParam();
        constexpr std::size_t c_lossAt = 100;
        constexpr std::size_t c_frames = c_lossAt + 300;
        const auto packets = Encode(TestSupport::Tone(c_rate, hz, c_frames * c_frame, 3000.0));
        std::vector<bool> lost(packets.size(), false);
        lost[c_lossAt] = true;
        const auto played = Receive(packets, lost);
        const double before = Median(FrameLevels(played, c_lossAt - 50, c_lossAt));
        ASSERT_GT(before, 1500.0);
        const auto after = FrameLevels(played, c_lossAt, c_frames);
        const double loudest = *std::max_element(after.begin(), after.end());
        EXPECT_LE(Db(loudest / before), 3.0) << "before " << before << ", loudest after " << loudest;
        // Held down, not muted: the tone plays on at its level.
        const double later = Median(FrameLevels(played, c_lossAt + 50, c_frames));
        EXPECT_NEAR(Db(later / before), 0.0, 3.0) << "before " << before << ", after " << later;
        EXPECT_FALSE(Clips(played.data() + c_lossAt * c_frame, played.size() - c_lossAt * c_frame));
    }

    INSTANTIATE_TEST_SUITE_P(Tones, SpeexToneLoss, testing::Values(400.0, 700.0, 1000.0, 1150.0));

    // A stream's start. Packets that came before the stream first played are decoded, not
    // dropped, so the decoder starts with the sender's encoder and the tone plays at the
    // clean decode's level (it swelled to full scale when the soft start threw them away).
    // A loss among the first frames is held to the little that played before it (with no
    // steady reference the guard let 400 Hz run 5 dB over). A decoder that starts after
    // the sender (its first packets lost on the way) is out of step with no loss to learn a
    // level from: it is held under the bound no decoder in step passes for the encoded
    // gain, about 8 dB over the tone at worst, never clipping (without the bound it swells
    // to 30,000 RMS).
    struct StartRow
    {
        double hz;
        std::size_t early;      // packets there before the first pull
        std::size_t neverSent;  // the sender's first packets, lost on the way
        std::size_t lostAt;     // a packet lost soon after the start (0: none)
        double maxOverDb;       // loudest frame over the clean decode's level
    };

    void PrintTo(const StartRow& r, std::ostream* os)
    {
        *os << r.hz << " Hz, " << r.early << " early, " << r.neverSent << " never sent, lost at " << r.lostAt;
    }

    class SpeexStart : public SpeexLoss, public testing::WithParamInterface<StartRow>
    {
    };

    TEST_P(SpeexStart, ToneFromTheStreamsStartStaysNearTheCleanLevel)
    {
        const StartRow row = GetParam();
        constexpr std::size_t c_frames = 300;
        const auto packets = Encode(TestSupport::Tone(c_rate, row.hz, c_frames * c_frame, 3000.0));
        const auto clean = Receive(packets, std::vector<bool>(packets.size(), false));
        std::vector<bool> lost(packets.size(), false);
        for (std::size_t i = 0; i < row.neverSent; ++i) lost[i] = true;
        if (row.lostAt) lost[row.lostAt] = true;
        const auto played = Receive(packets, lost, row.early);
        const double level = Median(FrameLevels(clean, 50, c_frames));
        ASSERT_GT(level, 1500.0);
        const auto frames = FrameLevels(played, 10, c_frames - row.early);
        ASSERT_FALSE(frames.empty());
        const double loudest = *std::max_element(frames.begin(), frames.end());
        EXPECT_LE(Db(loudest / level), row.maxOverDb) << "clean " << level << ", loudest " << loudest;
        EXPECT_FALSE(Clips(played.data(), played.size()));
    }

    INSTANTIATE_TEST_SUITE_P(Tones, SpeexStart,
                             testing::Values(StartRow{400.0, 3, 0, 0, 1.5}, StartRow{700.0, 3, 0, 0, 1.5},
                                             StartRow{1000.0, 3, 0, 0, 1.5}, StartRow{1150.0, 3, 0, 0, 1.5},
                                             StartRow{400.0, 0, 0, 2, 3.0}, StartRow{700.0, 0, 0, 2, 3.0},
                                             StartRow{1000.0, 0, 0, 2, 3.0}, StartRow{1150.0, 0, 0, 2, 3.0},
                                             StartRow{400.0, 0, 0, 8, 3.0}, StartRow{700.0, 0, 0, 8, 3.0},
                                             StartRow{1000.0, 0, 0, 8, 3.0}, StartRow{1150.0, 0, 0, 8, 3.0},
                                             StartRow{400.0, 0, 5, 0, 9.0}, StartRow{700.0, 0, 5, 0, 9.0},
                                             StartRow{1000.0, 0, 5, 0, 9.0}, StartRow{1150.0, 0, 5, 0, 9.0}),
                             [](const testing::TestParamInfo<StartRow>& i) {
                                 const StartRow& r = i.param;
                                 return std::to_string(static_cast<int>(r.hz)) + "Hz_" +
                                        (r.early    ? std::to_string(r.early) + "early"
                                         : r.lostAt ? "lostAt" + std::to_string(r.lostAt)
                                                    : std::to_string(r.neverSent) + "neverSent");
                             });

    // The guard holds a run-off decoder down, not the call: a tone that turns 12 dB louder
    // 2 s after a loss is heard louder, as the clean decode plays it.
    TEST_F(SpeexLoss, LouderSignalAfterTheLossPassesTheGuard)
    {
        constexpr std::size_t c_lossAt = 100;
        constexpr std::size_t c_stepAt = 200;
        constexpr std::size_t c_frames = 400;
        auto pcm = TestSupport::Tone(c_rate, 1000.0, c_frames * c_frame, 1500.0);
        const auto loud = TestSupport::Tone(c_rate, 1000.0, c_frames * c_frame, 6000.0);
        std::copy(loud.begin() + c_stepAt * c_frame, loud.end(), pcm.begin() + c_stepAt * c_frame);
        const auto packets = Encode(pcm);
        std::vector<bool> lost(packets.size(), false);
        lost[c_lossAt] = true;
        const auto clean = Receive(packets, std::vector<bool>(packets.size(), false));
        const auto lossy = Receive(packets, lost);
        const double cleanLoud = Median(FrameLevels(clean, c_stepAt + 50, c_frames));
        const double lossyLoud = Median(FrameLevels(lossy, c_stepAt + 50, c_frames));
        EXPECT_NEAR(Db(lossyLoud / cleanLoud), 0.0, 3.0) << "clean " << cleanLoud << ", after a loss " << lossyLoud;
        EXPECT_GT(Db(lossyLoud / Median(FrameLevels(lossy, c_lossAt - 50, c_lossAt))), 9.0);
    }

    // Loud speech-like audio (peaks near full scale) at seeded random loss: no frame clips
    // where the clean decode of the same packets does not (the stock decoder clips a few at
    // 10 %), and the level stays near the clean decode's (concealment alone costs about
    // 2 dB at 10 %).
    struct SpeechRow
    {
        int lossPercent;
        unsigned seed;
    };

    class SpeexSpeechLoss : public SpeexLoss, public testing::WithParamInterface<SpeechRow>
    {
    };

    TEST_P(SpeexSpeechLoss, ClipsNowhereTheCleanDecodeDoesNot)
    {
        const SpeechRow row = GetParam();
        auto speech = TestSupport::SpeechLike(c_rate, 12.0, row.seed);
        const int peak = std::abs(*std::max_element(speech.begin(), speech.end(), [](short a, short b) {
            return std::abs(a) < std::abs(b);
        }));
        ASSERT_GT(peak, 0);
        for (auto& v : speech) v = static_cast<short>(v * 29000 / peak);
        const auto packets = Encode(speech);
        std::mt19937 rng(row.seed);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<bool> lost(packets.size(), false);
        for (std::size_t i = 25; i < lost.size(); ++i) lost[i] = percent(rng) < row.lossPercent;

        const auto clean = Receive(packets, std::vector<bool>(packets.size(), false));
        const auto lossy = Receive(packets, lost);
        ASSERT_EQ(clean.size(), lossy.size());

        std::size_t clippedFrames = 0;
        for (std::size_t at = 0; at + c_frame <= lossy.size(); at += c_frame)
            if (Clips(lossy.data() + at, c_frame) && !Clips(clean.data() + at, c_frame)) ++clippedFrames;
        EXPECT_EQ(clippedFrames, 0u);
        EXPECT_NEAR(Db(Rms(lossy.data(), lossy.size()) / Rms(clean.data(), clean.size())), 0.0, 3.0);
    }

    INSTANTIATE_TEST_SUITE_P(Speech, SpeexSpeechLoss,
                             testing::Values(SpeechRow{1, 11}, SpeechRow{5, 12}, SpeechRow{10, 13},
                                             SpeechRow{10, 14}));
}
