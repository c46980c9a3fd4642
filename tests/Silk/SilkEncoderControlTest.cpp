// The encoder's settings as callers meet them: the checks and their codes, the bit-rate
// clamp, packet gathering, a too-small output buffer, the first internal rate, automatic
// bandwidth switching, in-band FEC and DTX.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Silk/SilkEncFilters.h"
#include "Silk/SilkEncoder.h"
#include "Silk/SilkResampler.h"
#include "SilkEncoderHarness.h"

using namespace SilkEncTest;

namespace
{
    std::vector<std::int16_t> Silence(int n)
    {
        return std::vector<std::int16_t>(static_cast<std::size_t>(n), 0);
    }

    SKP_Silk_TOC_struct Toc(const Packet& p)
    {
        SKP_Silk_TOC_struct toc{};
        SKP_Silk_SDK_get_TOC(p.data(), static_cast<SKP_int32>(p.size()), &toc);
        return toc;
    }
}

TEST(SilkEncoderControl, ChecksAndCodes)
{
    struct Case
    {
        const char* what;
        Settings s;
        int samples;       // per call, at the API rate
        int expected;
    };
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"valid", Settings{}, 320, 0},
        {"API 22050", with([](Settings& s) { s.apiRate = 22050; }), 441, SKP_SILK_ENC_FS_NOT_SUPPORTED},
        {"max internal 32000", with([](Settings& s) { s.maxInternalRate = 32000; }), 320, SKP_SILK_ENC_FS_NOT_SUPPORTED},
        {"15 ms of input", Settings{}, 240, SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES},
        {"negative count", Settings{}, -160, SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES},
        {"100 ms into 40 ms packets", with([](Settings& s) { s.packetMs = 40; }), 1600,
            SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES},
        {"30 ms packets", with([](Settings& s) { s.packetMs = 30; }), 320, SKP_SILK_ENC_PACKET_SIZE_NOT_SUPPORTED},
        {"complexity 3", with([](Settings& s) { s.complexity = 3; }), 320, SKP_SILK_ENC_INVALID_COMPLEXITY_SETTING},
        {"loss 101", with([](Settings& s) { s.loss = 101; }), 320, SKP_SILK_ENC_INVALID_LOSS_RATE},
        {"loss -1", with([](Settings& s) { s.loss = -1; }), 320, SKP_SILK_ENC_INVALID_LOSS_RATE},
        {"FEC 2", with([](Settings& s) { s.fec = 2; }), 320, SKP_SILK_ENC_INVALID_INBAND_FEC_SETTING},
        {"DTX 2", with([](Settings& s) { s.dtx = 2; }), 320, SKP_SILK_ENC_INVALID_DTX_SETTING},
        {"100 ms packets, 100 ms input", with([](Settings& s) { s.packetMs = 100; }), 1600, 0},
        {"44.1 kHz input", with([](Settings& s) { s.apiRate = 44100; }), 882, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Encoder enc;
        const std::vector<std::int16_t> in = SpeechLike(c.s.apiRate, 0.2);
        Packet p;
        EXPECT_EQ(enc.Encode(Control(c.s), in.data(), c.samples, p), c.expected);
    }
}

TEST(SilkEncoderControl, QueryReportsClampedRateAndValidSettingsSurviveAnError)
{
    struct Case
    {
        int requested;
        int reported;
    };
    for (const Case c : {Case{1000, 5000}, Case{500000, 100000}, Case{20000, 20000}})
    {
        Encoder enc;
        Settings s;
        s.bitRate = c.requested;
        const std::vector<std::int16_t> in = Silence(320);
        Packet p;
        ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
        SKP_SILK_SDK_EncControlStruct q{};
        SKP_Silk_SDK_QueryEncoder(enc.State(), &q);
        EXPECT_EQ(q.bitRate, c.reported);
    }

    // A bad complexity is refused, the other new settings still apply.
    Encoder enc;
    Settings s;
    s.complexity = 7;
    s.loss = 12;
    s.packetMs = 40;
    const std::vector<std::int16_t> in = Silence(320);
    Packet p;
    EXPECT_EQ(enc.Encode(Control(s), in.data(), 320, p), SKP_SILK_ENC_INVALID_COMPLEXITY_SETTING);
    SKP_SILK_SDK_EncControlStruct q{};
    SKP_Silk_SDK_QueryEncoder(enc.State(), &q);
    EXPECT_EQ(q.packetLossPercentage, 12);
    EXPECT_EQ(q.packetSize, 640);
    EXPECT_EQ(q.complexity, 0);
}

TEST(SilkEncoderControl, PacketsGatherFramesAndTooSmallBuffersDropThem)
{
    Encoder enc;
    Settings s;
    s.packetMs = 60;
    const auto c = Control(s);
    const std::vector<std::int16_t> in = SpeechLike(16000, 1.0);
    Packet p;
    ASSERT_EQ(enc.Encode(c, &in[0], 320, p), 0);
    EXPECT_TRUE(p.empty());
    ASSERT_EQ(enc.Encode(c, &in[320], 320, p), 0);
    EXPECT_TRUE(p.empty());
    ASSERT_EQ(enc.Encode(c, &in[640], 320, p), 0);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(Toc(p).framesInPacket, 3);

    // A packet that does not fit is dropped; the next one starts afresh and decodes.
    ASSERT_EQ(enc.Encode(c, &in[960], 320, p), 0);
    ASSERT_EQ(enc.Encode(c, &in[1280], 320, p), 0);
    EXPECT_EQ(enc.Encode(c, &in[1600], 320, p, 5), SKP_SILK_ENC_PAYLOAD_BUF_TOO_SHORT);
    EXPECT_TRUE(p.empty());
    std::vector<Packet> next(1);
    ASSERT_EQ(enc.Encode(c, &in[1920], 960, next[0]), 0);
    ASSERT_FALSE(next[0].empty());
    EXPECT_EQ(Toc(next[0]).framesInPacket, 3);
    EXPECT_EQ(Toc(next[0]).corrupt, 0);
    EXPECT_EQ(DecodeAll(next, 16000).size(), 960u);
}

TEST(SilkEncoderControl, FirstInternalRateFollowsTheBitRate)
{
    struct Case
    {
        int bitRate;
        int maxInternal;
        int api;
        int fs_kHz;
    };
    const Case cases[] = {{12000, 24000, 48000, 12}, {30000, 24000, 48000, 24}, {15000, 24000, 48000, 16},
        {8000, 24000, 48000, 8}, {30000, 16000, 48000, 16}, {30000, 24000, 12000, 12}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bitRate << " bit/s max " << c.maxInternal << " API " << c.api);
        Encoder enc;
        Settings s;
        s.apiRate = c.api;
        s.maxInternalRate = c.maxInternal;
        s.bitRate = c.bitRate;
        const std::vector<std::int16_t> in = SpeechLike(c.api, 0.02);
        Packet p;
        ASSERT_EQ(enc.Encode(Control(s), in.data(), c.api / 50, p), 0);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(Toc(p).fs_kHz, c.fs_kHz);
    }
}

TEST(SilkEncoderControl, LowRateSwitchesDownAfterTheTransition)
{
    // Start at 16 kHz, then a rate below the down-switch rate: 20 ms x (8000 - 14000) per
    // frame reaches -30000000 after 250 frames; the 128-frame transition follows.
    Encoder enc;
    Settings s;
    s.bitRate = 20000;
    std::vector<std::int16_t> in = Silence(320);
    Packet p;
    ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
    ASSERT_EQ(Toc(p).fs_kHz, 16);
    s.bitRate = 8000;
    int switchedAt = -1;
    for (int f = 1; f < 500 && switchedAt < 0; ++f)
    {
        ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
        if (Toc(p).fs_kHz != 16)
        {
            EXPECT_EQ(Toc(p).fs_kHz, 12);
            switchedAt = f;
        }
    }
    // The transition starts in frame 250 and has run 128 frames when frame 377 comes.
    EXPECT_EQ(switchedAt, 250 + 127);
}

TEST(SilkEncoderControl, HighRateSwitchesUpInAnInactiveFrame)
{
    Encoder enc;
    Settings s;
    s.bitRate = 8000;
    std::vector<std::int16_t> in = Silence(320);
    Packet p;
    ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
    ASSERT_EQ(Toc(p).fs_kHz, 8);
    s.bitRate = 30000;
    ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
    EXPECT_EQ(Toc(p).fs_kHz, 12);
    // The up transition runs 256 frames before the next step up.
    for (int f = 0; f < 200; ++f)
        ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
    EXPECT_EQ(Toc(p).fs_kHz, 12);
    for (int f = 0; f < 60; ++f)
        ASSERT_EQ(enc.Encode(Control(s), in.data(), 320, p), 0);
    EXPECT_EQ(Toc(p).fs_kHz, 16);
}

TEST(SilkEncoderControl, TransitionFilterNarrowsTheBandStepByStep)
{
    // A 7 kHz tone at 16 kHz loses more of its level with each step of a down transition.
    auto levelAfter = [](int frameNo, int mode) {
        Silk::LpState lp;
        lp.transition_frame_no = frameNo;
        lp.mode = mode;
        std::vector<std::int16_t> x(320);
        double e = 0.0;
        for (int rep = 0; rep < 4; ++rep)
        {
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 7000.0 * static_cast<double>(i) / 16000.0));
            const int keep = lp.transition_frame_no;
            Silk::LpTransition(lp, x.data(), 320);
            lp.transition_frame_no = keep; // measure one filter setting
            if (rep == 3)
                for (std::int16_t v : x)
                    e += static_cast<double>(v) * v;
        }
        return e;
    };
    const double none = levelAfter(0, 0);
    const double early = levelAfter(10, 0);
    const double late = levelAfter(127, 0);
    EXPECT_NEAR(none, 320 * 8000.0 * 8000.0 / 2.0, 320 * 8000.0 * 8000.0 * 0.05) << "no transition, no filter";
    EXPECT_LT(late, 0.5 * early);
    // Up transitions run the other way: from narrow towards wide.
    EXPECT_LT(levelAfter(1, 1), levelAfter(250, 1));
}

TEST(SilkEncoderControl, InBandFecRidesInTheNextPacket)
{
    const std::vector<std::int16_t> in = SpeechLike(16000, 2.0);
    auto run = [&in](int loss, int fec) {
        Settings s;
        s.bitRate = 20000;
        s.loss = loss;
        s.fec = fec;
        return EncodeAll(in, s);
    };
    const std::vector<Packet> plain = run(5, 0);
    const std::vector<Packet> noLoss = run(0, 1);
    const std::vector<Packet> fec = run(5, 1);
    ASSERT_EQ(plain.size(), fec.size());
    int carried = 0;
    std::size_t plainBytes = 0, fecBytes = 0;
    for (std::size_t i = 0; i < fec.size(); ++i)
    {
        EXPECT_EQ(Toc(plain[i]).inbandLBRR, 0);
        EXPECT_EQ(Toc(noLoss[i]).inbandLBRR, 0) << "no FEC without expected loss";
        const SKP_Silk_TOC_struct t = Toc(fec[i]);
        EXPECT_EQ(t.corrupt, 0);
        EXPECT_TRUE(t.inbandLBRR == 0 || t.inbandLBRR == 1);
        carried += t.inbandLBRR == 1;
        plainBytes += plain[i].size();
        fecBytes += fec[i].size();
    }
    EXPECT_GT(carried, static_cast<int>(fec.size()) / 3);
    EXPECT_EQ(Toc(fec[0]).inbandLBRR, 0) << "the first packet has nothing to carry";
    EXPECT_GT(fecBytes, plainBytes + static_cast<std::size_t>(carried) * 5);
    // The main payloads decode as usual; the FEC tail is not read.
    EXPECT_EQ(DecodeAll(fec, 16000).size(), fec.size() * 320);
}

TEST(SilkEncoderControl, DtxSendsNothingAfterSixSilentFrames)
{
    Encoder enc;
    Settings s;
    s.dtx = 1;
    const auto c = Control(s);
    const std::vector<std::int16_t> speech = SpeechLike(16000, 0.2); // active throughout
    const std::vector<std::int16_t> silence = Silence(320);
    Packet p;
    // Speech first: every frame is sent.
    for (std::size_t i = 0; i + 320 <= speech.size(); i += 320)
    {
        ASSERT_EQ(enc.Encode(c, &speech[i], 320, p), 0);
        EXPECT_FALSE(p.empty());
    }
    std::vector<int> sent;
    for (int f = 0; f < 40; ++f)
    {
        ASSERT_EQ(enc.Encode(c, silence.data(), 320, p), 0);
        if (!p.empty())
        {
            sent.push_back(f);
            EXPECT_EQ(Toc(p).vadFlags[0], 0);
        }
    }
    // Five inactive frames are still sent, then DTX; after 20 more one frame goes out and
    // the quiet period starts again.
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(sent[4], 4);
    EXPECT_NE(sent[5], 5);
    EXPECT_LE(sent.size(), 8u);
    // Speech ends DTX at once.
    ASSERT_EQ(enc.Encode(c, &speech[640], 320, p), 0);
    EXPECT_FALSE(p.empty());
}

TEST(SilkEncoderControl, BandLimitedInputLeaves24kHz)
{
    // 48 kHz input with nothing above 8 kHz, encoded with up to 24 kHz: after 15 s of active
    // speech the input counts as wideband and the encoder steps down in the next pause.
    Encoder enc;
    Settings s;
    s.apiRate = 48000;
    s.maxInternalRate = 24000;
    s.bitRate = 40000;
    // Speech made at 16 kHz and brought up to 48 kHz: band-limited below 8 kHz.
    const std::vector<std::int16_t> speech16 = SpeechLike(16000, 1.0);
    std::vector<std::int16_t> speech(speech16.size() * 3);
    Silk::ResamplerState rs;
    ASSERT_EQ(Silk::ResamplerInit(rs, 16000, 48000), 0);
    ASSERT_EQ(Silk::Resample(rs, speech.data(), speech16.data(), static_cast<std::int32_t>(speech16.size())), 0);
    const std::vector<std::int16_t> silence = Silence(960);
    Packet p;
    ASSERT_EQ(enc.Encode(Control(s), speech.data(), 960, p), 0);
    ASSERT_EQ(Toc(p).fs_kHz, 24);
    const auto* state = static_cast<const Silk::EncoderState*>(enc.State());
    int seconds = 0;
    while (!state->sSWBdetect.WB_detected && seconds < 150)
    {
        for (std::size_t i = 0; i + 960 <= 13 * 960; i += 960) // the active part of a syllable
            ASSERT_EQ(enc.Encode(Control(s), &speech[i], 960, p), 0);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(enc.Encode(Control(s), silence.data(), 960, p), 0);
        ++seconds;
    }
    EXPECT_TRUE(state->sSWBdetect.WB_detected);
    EXPECT_FALSE(state->sSWBdetect.SWB_detected);
    EXPECT_GE(state->sSWBdetect.ActiveSpeech_ms, 15000);
    int fs = 24;
    for (int i = 0; i < 200 && fs == 24; ++i)
    {
        ASSERT_EQ(enc.Encode(Control(s), silence.data(), 960, p), 0);
        fs = Toc(p).fs_kHz;
    }
    EXPECT_EQ(fs, 16);
}

TEST(SilkEncoderControl, SettingsChangeMidStream)
{
    // Interface rate, bit rate, packet size and complexity changing between calls: every
    // packet still parses and decodes, at whatever internal rate it was made.
    struct Step
    {
        int api;
        int maxInternal;
        int bitRate;
        int packetMs;
        int complexity;
    };
    const Step steps[] = {{16000, 16000, 20000, 20, 2}, {48000, 24000, 40000, 40, 1}, {8000, 8000, 10000, 20, 0},
        {44100, 24000, 30000, 60, 2}, {12000, 16000, 14000, 20, 1}, {32000, 24000, 9000, 100, 2}};
    Encoder enc;
    std::vector<Packet> packets;
    for (const Step& st : steps)
    {
        SCOPED_TRACE(st.api);
        Settings s;
        s.apiRate = st.api;
        s.maxInternalRate = st.maxInternal;
        s.bitRate = st.bitRate;
        s.packetMs = st.packetMs;
        s.complexity = st.complexity;
        const std::vector<std::int16_t> in = SpeechLike(st.api, 0.6, static_cast<unsigned>(st.api));
        const int frame = st.api / 50;
        for (std::size_t i = 0; i + static_cast<std::size_t>(frame) <= in.size(); i += static_cast<std::size_t>(frame))
        {
            Packet p;
            ASSERT_EQ(enc.Encode(Control(s), &in[i], frame, p), 0);
            if (!p.empty())
            {
                const SKP_Silk_TOC_struct t = Toc(p);
                EXPECT_EQ(t.corrupt, 0);
                EXPECT_LE(t.fs_kHz * 1000, st.api);
                EXPECT_LE(t.fs_kHz * 1000, st.maxInternal);
                packets.push_back(std::move(p));
            }
        }
    }
    ASSERT_GT(packets.size(), 40u);
    const std::vector<std::int16_t> out = DecodeAll(packets, 16000);
    EXPECT_FALSE(out.empty());
}

TEST(SilkEncoderControl, FullScaleNoiseAtTheHighestRate)
{
    // Loud white noise at 100 kbit/s in 100 ms packets, the most a packet can ask of the
    // 1024-byte range coder: every call either gives a decodable packet or drops it with -9.
    Encoder enc;
    Settings s;
    s.apiRate = 24000;
    s.maxInternalRate = 24000;
    s.bitRate = 100000;
    s.packetMs = 100;
    std::vector<std::int16_t> in(24000 * 3);
    unsigned r = 1;
    for (std::int16_t& v : in)
    {
        r = r * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(r >> 16);
    }
    std::vector<Packet> good;
    for (std::size_t i = 0; i + 480 <= in.size(); i += 480)
    {
        Packet p;
        const int ret = enc.Encode(Control(s), &in[i], 480, p);
        ASSERT_TRUE(ret == 0 || ret == SKP_SILK_ENC_INTERNAL_ERROR) << ret;
        if (ret == 0 && !p.empty())
        {
            EXPECT_LE(p.size(), 1024u + 1024u);
            EXPECT_EQ(Toc(p).corrupt, 0);
            good.push_back(std::move(p));
        }
        if (ret != 0)
        {
            EXPECT_TRUE(p.empty());
        }
    }
    EXPECT_EQ(DecodeAll(good, 24000).size(), good.size() * 5 * 480);
}
