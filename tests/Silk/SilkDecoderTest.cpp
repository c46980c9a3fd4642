// The frame decoder below the SDK interface: concealment of lost frames, the fade-in
// after a loss, comfort noise after inactive frames, and payloads that are not SILK.

#include "SilkBitstreamFile.h"
#include "SilkFrameWriter.h"

#include "Silk/SilkDecoder.h"
#include "Silk/SilkFilters.h"
#include "Silk/SilkPlc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using namespace Silk;

namespace
{
    struct Decoder
    {
        std::unique_ptr<DecoderState> state = std::make_unique<DecoderState>();
        std::int16_t out[MaxFrameLength] = {};
        std::int16_t n = 0;

        Decoder() { DecoderInit(*state); }

        // Decodes every frame of a packet; returns the first non-zero result.
        int Packet(const std::vector<std::uint8_t>& p)
        {
            DecoderState& d = *state;
            d.nFramesDecoded = 0;
            int result = 0;
            for (int frame = 0; frame < MaxFramesPerPacket; ++frame)
            {
                std::int32_t used = 0;
                const int r = DecodeFrame(d, out, &n, p.data(), static_cast<std::int32_t>(p.size()), 0, &used);
                if (result == 0)
                    result = r;
                if (r != 0 || d.nBytesLeft <= 0 || d.FrameTermination != MoreFrames)
                    break;
            }
            return result;
        }

        int Lost()
        {
            std::int32_t used = 0;
            return DecodeFrame(*state, out, &n, nullptr, 0, 1, &used);
        }

        double Rms() const
        {
            double e = 0;
            for (int i = 0; i < n; ++i)
                e += static_cast<double>(out[i]) * out[i];
            return n ? std::sqrt(e / n) : 0.0;
        }
    };

    // Decodes packets of a reference stream until the last decoded frame satisfies `stop`.
    template <class Stop>
    std::size_t DecodeUntil(Decoder& d, const std::vector<std::vector<std::uint8_t>>& packets, Stop stop)
    {
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            EXPECT_EQ(0, d.Packet(packets[i]));
            if (stop(*d.state))
                return i;
        }
        return packets.size();
    }
}

TEST(SilkDecoderTest, ConcealmentAfterVoicedSpeechStretchesThePitchAndDecays)
{
    const auto packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
    Decoder d;
    // Stop after a voiced frame with a strong pitch predictor.
    DecodeUntil(d, packets, [](const DecoderState& s) {
        return s.prev_sigtype == SigTypeVoiced && s.sPLC.LTPCoef_Q14[2] > 12000 && s.sPLC.pitchL_Q8 < 150 * 256;
    });
    const PlcState& plc = d.state->sPLC;
    ASSERT_EQ(SigTypeVoiced, d.state->prev_sigtype);
    const double rmsGood = d.Rms();

    std::int32_t lag_Q8 = plc.pitchL_Q8;
    double tap = plc.LTPCoef_Q14[2];
    // The first lost frame decays by 0.99 per subframe, every further one by 0.95; the lag
    // grows by 1 % per subframe.
    const double decay[] = {32440 / 32768.0, 31130 / 32768.0, 31130 / 32768.0};
    for (int frame = 0; frame < 3; ++frame)
    {
        ASSERT_EQ(0, d.Lost());
        EXPECT_EQ(frame + 1, d.state->lossCnt);
        EXPECT_NEAR(lag_Q8 * std::pow(1.01, 4), plc.pitchL_Q8, 8) << "frame " << frame;
        EXPECT_NEAR(tap * std::pow(decay[frame], 4), plc.LTPCoef_Q14[2], 4) << "frame " << frame;
        for (int k = 0; k < LtpOrder; ++k)
        {
            if (k != 2)
            {
                EXPECT_EQ(0, plc.LTPCoef_Q14[k]) << "one centre tap carries the whole predictor";
            }
        }
        lag_Q8 = plc.pitchL_Q8;
        tap = plc.LTPCoef_Q14[2];
    }
    EXPECT_LT(d.Rms(), rmsGood) << "the concealment fades";

    // The lag never grows past 18 ms.
    for (int frame = 0; frame < 60; ++frame)
        d.Lost();
    EXPECT_EQ(18 * 16 * 256, plc.pitchL_Q8);
}

TEST(SilkDecoderTest, FirstGoodFrameAfterALossFadesInWhenLouder)
{
    DecoderState s;
    DecoderInit(s);
    std::int16_t frame[320];
    std::fill(std::begin(frame), std::end(frame), std::int16_t{1000});
    std::int32_t energy = 0;
    int shift = 0;
    SumSqrShift(energy, shift, frame, 320);

    // The concealed frame had a quarter of the energy: start at half amplitude, rise to full.
    s.sPLC.last_frame_lost = 1;
    s.sPLC.conc_energy = energy / 4;
    s.sPLC.conc_energy_shift = shift;
    s.lossCnt = 0;
    PlcGlueFrames(s, frame, 320);
    EXPECT_NEAR(500, frame[0], 10);
    EXPECT_NEAR(1000, frame[319], 40); // the slope is truncated to whole Q12 steps
    for (int i = 1; i < 320; ++i)
        ASSERT_GE(frame[i], frame[i - 1]);
    EXPECT_EQ(0, s.sPLC.last_frame_lost);

    // A frame quieter than the concealment passes unchanged.
    std::fill(std::begin(frame), std::end(frame), std::int16_t{100});
    s.sPLC.last_frame_lost = 1;
    s.sPLC.conc_energy = energy;
    PlcGlueFrames(s, frame, 320);
    EXPECT_EQ(100, frame[0]);
    EXPECT_EQ(100, frame[319]);

    // While frames are lost their energy is kept for the next good frame.
    s.lossCnt = 1;
    PlcGlueFrames(s, frame, 320);
    EXPECT_EQ(1, s.sPLC.last_frame_lost);
    SumSqrShift(energy, shift, frame, 320);
    EXPECT_EQ(energy, s.sPLC.conc_energy);
}

TEST(SilkDecoderTest, LongLossAfterInactiveFramesKeepsComfortNoise)
{
    const auto packets = SilkTestData::ReadPackets("payload_8_kHz_60_ms_8_kbps.bit");
    Decoder d;
    // Some inactive frames teach the comfort noise its level.
    int inactive = 0;
    DecodeUntil(d, packets, [&](const DecoderState& s) {
        inactive += s.vadFlag == 0;
        return inactive >= 6 && s.vadFlag == 0;
    });
    ASSERT_GT(d.state->sCNG.CNG_smth_Gain_Q16, 0);

    // The same loss without comfort noise: the concealment alone dies away.
    Decoder quiet;
    *quiet.state = *d.state;
    quiet.state->sCNG.CNG_smth_Gain_Q16 = 0;
    for (int frame = 0; frame < 40; ++frame)
    {
        d.Lost();
        quiet.Lost();
    }
    EXPECT_LT(quiet.Rms(), 2.0);
    EXPECT_GT(d.Rms(), quiet.Rms() + 1.0) << "noise goes on during a long loss";

    // A good frame clears the noise filter's memory.
    d.Packet(packets[200]);
    for (int i = 0; i < d.state->LPC_order; ++i)
        EXPECT_EQ(0, d.state->sCNG.CNG_synth_state[i]);
}

TEST(SilkDecoderTest, PayloadsThatAreNotSilkAreConcealedWithoutHarm)
{
    // Random bytes, real packets cut short or with flipped bits, and runs of one byte value:
    // every call gives a full frame and 0, -11 or -12, and the sanitizers see nothing.
    const auto packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
    std::mt19937 rng(99);
    Decoder d;
    int errors = 0;
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<std::uint8_t> p;
        switch (round % 4)
        {
        case 0:
            p.resize(rng() % 1100);
            for (auto& b : p)
                b = static_cast<std::uint8_t>(rng());
            break;
        case 1:
            p = packets[rng() % packets.size()];
            p.resize(rng() % (p.size() + 1));
            break;
        case 2:
            p = packets[rng() % packets.size()];
            for (int f = 0; f < 3; ++f)
                p[rng() % p.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        default:
            p.assign(1 + rng() % 60, static_cast<std::uint8_t>(rng() % 2 ? 0xFF : 0x00));
            break;
        }
        const int r = rng() % 10 == 0 ? d.Lost() : d.Packet(p);
        ASSERT_TRUE(r == 0 || r == -11 || r == -12) << r;
        errors += r != 0;
        ASSERT_EQ(d.state->frame_length, d.n);
        ASSERT_TRUE(d.n == 160 || d.n == 240 || d.n == 320 || d.n == 480);
        ASSERT_LE(d.state->nFramesDecoded, MaxFramesPerPacket);
    }
    EXPECT_GT(errors, 100);

    // Afterwards a real stream decodes again.
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(0, d.Packet(packets[i]));
    EXPECT_EQ(16, d.state->fs_kHz);
}

TEST(SilkDecoderTest, OverlongPayloadIsConcealedAtTheOldRate)
{
    const auto packets = SilkTestData::ReadPackets("payload_8_kHz_60_ms_8_kbps.bit");
    Decoder d;
    ASSERT_EQ(0, d.Packet(packets[0]));
    ASSERT_EQ(8, d.state->fs_kHz);
    std::vector<std::uint8_t> big(1025, 0x55);
    EXPECT_EQ(-11, d.Packet(big));
    EXPECT_EQ(8, d.state->fs_kHz);
    EXPECT_EQ(160, d.n);
    EXPECT_EQ(1, d.state->lossCnt);
    EXPECT_EQ(0, d.Packet(packets[1]));
    EXPECT_EQ(0, d.state->lossCnt);
}

TEST(SilkDecoderTest, HandMadeFramesDecodeAsWritten)
{
    // The writer mirrors the reader: parameters come back as written.
    SilkTestData::FrameParams f;
    f.rateIx = 3;
    f.typeOffset = 1;
    f.gains[0] = 40;
    f.lagIx = 300;
    f.contour = 12;
    f.per = 2;
    f.ltp[0] = 39;
    f.ltpScale = 1;
    f.pulses.assign(480, 0);
    f.pulses[7] = 3;
    f.pulses[400] = -2;
    const auto packet = SilkTestData::WritePacket({f});
    DecoderState s;
    DecoderInit(s);
    RangeDecInit(s.sRC, packet.data(), static_cast<std::int32_t>(packet.size()));
    DecoderControl ctrl;
    std::int32_t q[MaxFrameLength];
    DecodeParameters(s, ctrl, q, true);
    EXPECT_EQ(0, s.sRC.error);
    EXPECT_EQ(24, s.fs_kHz);
    EXPECT_EQ(SigTypeVoiced, ctrl.sigtype);
    EXPECT_EQ(1, ctrl.QuantOffsetType);
    EXPECT_EQ(2, ctrl.PERIndex);
    EXPECT_EQ(11469, ctrl.LTP_scale_Q14);
    EXPECT_EQ(2 * 24 + 300 + SKP_Silk_CB_lags_stage3[0][12], ctrl.pitchL[0]);
    EXPECT_EQ(SKP_Silk_LTP_gain_vq_2_Q14[39][2], ctrl.LTPCoef_Q14[2]);
    EXPECT_EQ(3, q[7]);
    EXPECT_EQ(-2, q[400]);
    EXPECT_EQ(0, s.nBytesLeft);
}

TEST(SilkDecoderTest, LongestPitchLagAt12kHzStaysInsideTheBuffers)
{
    // Lag index 192 with the contour that adds 8 in the first subframe: the past output to
    // re-whiten would start before the buffer; it is taken from its start instead.
    SilkTestData::FrameParams f;
    f.rateIx = 1;
    f.typeOffset = 0;
    f.lagIx = 192;
    f.contour = 33;
    f.pulses.assign(240, 0);
    for (int i = 0; i < 240; i += 24)
        f.pulses[static_cast<std::size_t>(i)] = 2;
    const auto packet = SilkTestData::WritePacket({f});
    Decoder d;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(0, d.Packet(packet));
        EXPECT_EQ(24 + 192 - 7, d.state->sPLC.pitchL_Q8 >> 8); // the last subframe's lag
    }
    EXPECT_EQ(240, d.n);
}

TEST(SilkDecoderTest, RateSwitchesAndLossesAtEveryRate)
{
    // Streams of three internal rates interleaved, with losses between them: every switch
    // sets up the new rate, concealment runs at each rate, and nothing is read out of bounds.
    const std::vector<std::vector<std::vector<std::uint8_t>>> streams = {
        SilkTestData::ReadPackets("payload_8_kHz_60_ms_8_kbps.bit"),
        SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit"),
        SilkTestData::ReadPackets("payload_12_kHz_60_ms_10_kbps.bit"),
    };
    const int rates[] = {8, 16, 12};
    std::mt19937 rng(17);
    Decoder d;
    std::size_t pos = 0;
    for (int round = 0; round < 60; ++round)
    {
        const int s = round % 3;
        for (int k = 0; k < 8; ++k, ++pos)
        {
            const auto& p = streams[static_cast<std::size_t>(s)][pos % streams[static_cast<std::size_t>(s)].size()];
            if (rng() % 4 == 0)
            {
                ASSERT_EQ(0, d.Lost());
            }
            else
            {
                ASSERT_EQ(0, d.Packet(p));
                EXPECT_EQ(rates[s], d.state->fs_kHz);
            }
            EXPECT_EQ(20 * d.state->fs_kHz, d.n);
        }
    }
}

TEST(SilkDecoderTest, FrameLongerThanItsPayloadIsAnError)
{
    // A real first frame cut to 6 bytes: its symbols run past the payload's end.
    const auto packets = SilkTestData::ReadPackets("payload_16_kHz_40_ms_20_kbps.bit");
    std::vector<std::uint8_t> cut(packets[10].begin(), packets[10].begin() + 6);
    DecoderState s;
    DecoderInit(s);
    RangeDecInit(s.sRC, cut.data(), static_cast<std::int32_t>(cut.size()));
    DecoderControl ctrl;
    DecodeParameters(s, ctrl, nullptr, false);
    EXPECT_EQ(RangeCoderReadBeyondBuffer, s.sRC.error);
    EXPECT_LT(s.nBytesLeft, 0);

    Decoder d;
    EXPECT_EQ(-12, d.Packet(cut));
    EXPECT_EQ(d.state->frame_length, d.n);
}
