// Encoder and decoder agree on every symbol: each packet, read back with the decoder's
// parameter reader, gives exactly the indices, gains, filters, lags, taps, seed and pulses
// the encoder chose and quantised with.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Silk/SilkDecoder.h"
#include "Silk/SilkEncoder.h"
#include "Silk/SilkRangeCoder.h"
#include "SilkEncoderHarness.h"

namespace
{
    // `rate` is in Hz and `packetMs` covers the whole packet, which holds one or more 20 ms
    // frames: 60 ms means three frames, 100 ms five.
    struct Case
    {
        int rate;
        int packetMs;
        int bitRate;
        int complexity;
    };

    void CheckAgreement(const Case& c)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.packetMs << " ms " << c.bitRate << " bit/s c" << c.complexity);
        const std::vector<std::int16_t> in = SilkEncTest::SpeechLike(c.rate, 2.0, 7);
        auto enc = std::make_unique<Silk::EncoderState>();
        Silk::EncoderInit(*enc);
        auto dec = std::make_unique<Silk::DecoderState>();
        Silk::DecoderInit(*dec);

        const int frame = c.rate / 50;
        std::vector<Silk::EncoderControl> ctrls;
        std::vector<std::vector<std::int32_t>> pulses;
        int voiced = 0, packets = 0;
        // Steps by whole 20 ms frames (160 samples at 8000 Hz) and drops a shorter remainder at
        // the end of the input.
        for (std::size_t pos = 0; pos + static_cast<std::size_t>(frame) <= in.size(); pos += static_cast<std::size_t>(frame))
        {
            ASSERT_EQ(Silk::EncoderControlApply(*enc, c.rate, c.rate / 1000, c.packetMs, c.bitRate, 0, 0, 0, c.complexity), 0);
            std::copy(&in[pos], &in[pos] + frame, enc->inputBuf);
            std::uint8_t out[1250];
            // Carries the buffer's capacity in and the packet's length out, so it has to be set
            // afresh for each frame.
            std::int16_t nBytes = sizeof(out);
            ASSERT_EQ(Silk::EncodeFrame(*enc, out, &nBytes), 0);
            enc->controlled_since_last_payload = 0;
            // The encoder state is reused for the next frame, so its choices are copied here and
            // kept until the packet that carries them is complete.
            ctrls.push_back(enc->lastCtrl);
            pulses.emplace_back(enc->lastPulses, enc->lastPulses + enc->frame_length);
            // No bytes yet means the packet is still collecting frames. With 60 ms packets, two
            // frames end here and the third goes on to the comparison.
            if (nBytes == 0)
                continue;

            ++packets;
            // The range decoder restarts with each packet, while the rest of `dec` carries over,
            // because later symbols may be coded relative to earlier ones.
            Silk::RangeDecInit(dec->sRC, out, nBytes);
            dec->nFramesDecoded = 0;
            for (std::size_t f = 0; f < ctrls.size(); ++f)
            {
                const Silk::EncoderControl& e = ctrls[f];
                Silk::DecoderControl d;
                std::int32_t q[Silk::MaxFrameLength];
                Silk::DecodeParameters(*dec, d, q, true);
                // Once the range decoder has failed, later symbols mean nothing, so this stops
                // instead of reporting a string of follow-on mismatches.
                ASSERT_EQ(dec->sRC.error, 0);
                EXPECT_EQ(d.sigtype, e.sigtype);
                EXPECT_EQ(d.QuantOffsetType, e.QuantOffsetType);
                EXPECT_EQ(d.NLSFInterpCoef_Q2, e.NLSFInterpCoef_Q2);
                EXPECT_EQ(d.Seed, e.Seed);
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(d.Gains_Q16[k], e.Gains_Q16[k]) << "gain " << k;
                // The encoder keeps floats and the decoder Q12 integers, so 0.5 compares as 2048.
                // Rounding to the decoder's grid makes an exact comparison possible; the taps
                // below do the same in Q14.
                for (int h = 0; h < 2; ++h)
                    for (int i = 0; i < dec->LPC_order; ++i)
                        EXPECT_EQ(d.PredCoef_Q12[h][i], std::lround(e.PredCoef[h][i] * 4096.0f)) << "LPC " << h << "," << i;
                if (e.sigtype == Silk::SigTypeVoiced)
                {
                    ++voiced;
                    for (int k = 0; k < 4; ++k)
                        EXPECT_EQ(d.pitchL[k], e.pitchL[k]) << "lag " << k;
                    for (int i = 0; i < 20; ++i)
                        EXPECT_EQ(d.LTPCoef_Q14[i], std::lround(e.LTPCoef[i] * 16384.0f)) << "tap " << i;
                    EXPECT_EQ(d.LTP_scale_Q14, std::lround(e.LTP_scale * 16384.0f));
                }
                for (int i = 0; i < dec->frame_length; ++i)
                    ASSERT_EQ(q[i], pulses[f][static_cast<std::size_t>(i)]) << "pulse " << i;
                EXPECT_EQ(dec->FrameTermination, f + 1 < ctrls.size() ? Silk::MoreFrames : Silk::LastFrame);
                // DecodeParameters is called on its own here, so the loop advances the frame state
                // itself: the count restarts with each packet, but the reset flag stays cleared
                // for the rest of the stream.
                ++dec->nFramesDecoded;
                dec->first_frame_after_reset = 0;
            }
            EXPECT_EQ(dec->nBytesLeft, 0);
            ctrls.clear();
            pulses.clear();
        }
        // Without these two checks the test could pass having compared no packet, or no lags and
        // taps.
        EXPECT_GT(packets, 0);
        EXPECT_GT(voiced, 0) << "the speech-like input should give voiced frames";
    }
}

TEST(SilkEncoderSymbols, DecoderReadsWhatTheEncoderChose)
{
    const Case cases[] = {{8000, 20, 10000, 0}, {12000, 40, 16000, 1}, {16000, 60, 24000, 2}, {24000, 100, 40000, 2}};
    // A fatal failure returns only from CheckAgreement, so the remaining cases still run.
    for (const Case& c : cases)
        CheckAgreement(c);
}
