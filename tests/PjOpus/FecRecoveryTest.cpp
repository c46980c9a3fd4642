/*
 * Encodes synthetic speech or tones into 20 ms packets and plays them through a jitter buffer and
 * the codec's decoding side, with losses made by the test or by factory options. Receive is the
 * common path: it feeds the packets, collects one frame and one event per step, and copies the
 * decoder's counters. LossRun calls it twice on the same packets, with and without loss, so that
 * SnrDb can rate the recovered frames. The JbProxy tests check look-ahead and reordering, and the
 * last test calls the codec's extended decode directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"

namespace
{
    using namespace PjOpusTest;
    using PjOpus::Detail::Codec;

    // Index k in frames and events is the k-th playback step, one for each packet sent, lost or
    // not.
    struct RunResult
    {
        std::vector<std::vector<short>> frames;
        std::vector<Receiver::Event> events;
        PjOpus::Detail::DecodeStats stats;
    };

    // Packets through a real jitter buffer and the codec's proxy; `drop` says which are lost.
    RunResult Receive(FactoryEnv& f, const pjmedia_codec_info& info, const std::vector<std::vector<unsigned char>>& packets,
                      const std::function<bool(std::size_t)>& drop)
    {
        pjmedia_codec* d = f.Open(info);
        // Samples in 20 ms: 320 at 16 kHz, 960 at 48 kHz.
        const unsigned spf = info.clock_rate / 50;
        RunResult res;
        {
            // The frame size is in bytes, two for each 16-bit sample. The surrounding block ends
            // the receiver, which works on d, before d is released.
            Receiver rx(f.Env(), d, spf * 2, 2);
            // The network runs two packets ahead of the player, so a gap is seen as a gap.
            auto put = [&](std::size_t k) {
                // A lost packet is just never put. The index check is needed because the loop asks
                // for k + 2, which runs past the end in its last two steps while the buffer
                // drains.
                if (k >= packets.size() || drop(k)) return;
                auto pkt = packets[k];
                // Sequence number and timestamp come from k, not from a count of packets put, so a
                // drop leaves a visible hole in both.
                rx.Put(pkt, static_cast<int>(k), static_cast<unsigned>(k * spf));
            };
            put(0);
            put(1);
            for (std::size_t k = 0; k < packets.size(); ++k)
            {
                // Packets up to k + 2 are offered before frame k is played. If packet 55 is lost,
                // packet 56, whose FEC data describes it, is already there when its turn comes.
                put(k + 2);
                std::vector<short> out;
                res.events.push_back(rx.Get(out));
                res.frames.push_back(out);
            }
        }
        // Copied while the codec is still open, because Release ends the use of d.
        res.stats = Codec::Self(d, "", false).Stats();
        f.Release(d);
        return res;
    }

    // Energy of the reference over energy of the difference, in dB; x needs at least as many
    // samples as ref. Returns NAN when the reference's mean square is below 1000, an RMS of about
    // 32, and callers have to skip that value.
    double SnrDb(const std::vector<short>& ref, const std::vector<short>& x)
    {
        double s = 0, n = 0;
        for (std::size_t i = 0; i < ref.size(); ++i)
        {
            s += double(ref[i]) * ref[i];
            n += (double(ref[i]) - x[i]) * (double(ref[i]) - x[i]);
        }
        // Silent frames say nothing about the recovery.
        if (s < 1e3 * ref.size()) return NAN;
        // The floor of 1 keeps identical frames from dividing by zero.
        return 10 * std::log10(s / std::max(n, 1.0));
    }

    struct Outcome
    {
        std::size_t drops = 0;
        std::size_t recovered = 0;
        std::uint32_t fecOk = 0;
        // Mean over the recovered frames that are not silent, or 0 when there are none.
        double segSnr = 0;
    };

    // Encodes 10 s of speech once and decodes it twice, each time with a newly opened codec. The
    // undamaged decode is the reference instead of the original speech, so the ratio measures the
    // loss and not the coding.
    Outcome LossRun(unsigned rate, const Options& options)
    {
        FactoryEnv f(options);
        const pjmedia_codec_info info = OpusInfo(rate, 1, rate == 16000 ? 104 : 105);
        const unsigned spf = rate / 50;
        const auto speech = TestSupport::SpeechLike(rate, 10.0);

        pjmedia_codec* e = f.Open(info);
        std::vector<std::vector<unsigned char>> packets;
        for (std::size_t i = 0; i + spf <= speech.size(); i += spf)
            packets.push_back(Encode(e, speech.data() + i, spf, static_cast<unsigned>(i)));

        // Every tenth packet after the first second: 10 %, each loss isolated.
        auto drop = [](std::size_t k) { return k >= 50 && k % 10 == 5; };
        const RunResult clean = Receive(f, info, packets, [](std::size_t) { return false; });
        const RunResult lossy = Receive(f, info, packets, drop);

        Outcome o;
        // With 500 packets the pattern hits 55, 65 and so on up to 495, which is 45 drops.
        for (std::size_t k = 0; k < packets.size(); ++k) o.drops += drop(k) ? 1 : 0;
        o.fecOk = lossy.stats.m_fecOk;
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t k = 0; k < lossy.events.size(); ++k)
        {
            // Both runs play the same packets step by step, so k names the same 20 ms in each.
            if (lossy.events[k] != Receiver::Event::Recovered) continue;
            ++o.recovered;
            const double snr = SnrDb(clean.frames[k], lossy.frames[k]);
            if (std::isnan(snr)) continue;
            sum += snr;
            ++n;
        }
        o.segSnr = n ? sum / n : 0;
        return o;
    }

    class FecUnderLoss : public testing::TestWithParam<unsigned>
    {
    };

    TEST_P(FecUnderLoss, RecoversDropsFromFecAndBeatsConcealment)
    {
        const unsigned rate = GetParam();
        const Outcome fec = LossRun(rate, {});
        // A FecLoss of -1 turns FEC off. The drops depend on the packet index alone, so both runs
        // lose the same frames and differ only in how they fill them.
        const Outcome plc = LossRun(rate, {{"FecLoss", "-1"}});

        ASSERT_GT(fec.drops, 40u);
        EXPECT_EQ(fec.recovered, fec.drops) << "every drop reaches the codec's recovery";
        // Whole-number form of 95 %: with 45 drops at least 43 have to be rebuilt from FEC data.
        EXPECT_GE(fec.fecOk * 100, fec.drops * 95) << fec.fecOk << " of " << fec.drops;
        EXPECT_EQ(plc.fecOk, 0u);
        EXPECT_GT(fec.segSnr, plc.segSnr + 3.0) << "FEC " << fec.segSnr << " dB, PLC " << plc.segSnr << " dB";
        std::cout << "rate " << rate << ": FEC ok " << fec.fecOk << "/" << fec.drops << ", segmental SNR FEC " << fec.segSnr
                  << " dB, PLC " << plc.segSnr << " dB" << std::endl;
    }

    INSTANTIATE_TEST_SUITE_P(Rates, FecUnderLoss, testing::Values(16000u, 48000u));

    // Artificial loss of every fifth frame is recovered from the next frame's FEC data.
    TEST(JbProxy, LostNDropsAreRecoveredFromFec)
    {
        // The option makes the receiving side discard frames itself; the network below loses
        // nothing, so the recoveries counted come from it.
        FactoryEnv f(Options{{"JbWrapLostN", "5"}});
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        const auto speech = TestSupport::SpeechLike(16000, 2.0);
        pjmedia_codec* e = f.Open(info);
        std::vector<std::vector<unsigned char>> packets;
        for (std::size_t i = 0; i + 320 <= speech.size(); i += 320)
            packets.push_back(Encode(e, speech.data() + i, 320, static_cast<unsigned>(i)));
        const RunResult r = Receive(f, info, packets, [](std::size_t) { return false; });
        // Two seconds are 100 packets, so about 20 recoveries are expected; the margin of 2 covers
        // the ends of the run.
        EXPECT_NEAR(r.stats.m_fecOk, packets.size() / 5.0, 2.0) << r.stats.ToString();
        // Every recovery that found a next frame has to succeed; only those without one may fall
        // back to concealment.
        EXPECT_EQ(r.stats.m_fecOk, r.stats.m_fec - r.stats.m_fecNoFrame);
        EXPECT_EQ(r.stats.m_decodeBadSeq, 0u);
    }

    // Without look-ahead FEC finds no next frame: every recovery conceals.
    TEST(JbProxy, PreCacheOneHasNoLookAhead)
    {
        FactoryEnv f(Options{{"JbWrapPreCache", "1"}, {"JbWrapLostN", "5"}});
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        const auto speech = TestSupport::SpeechLike(16000, 1.0);
        pjmedia_codec* e = f.Open(info);
        std::vector<std::vector<unsigned char>> packets;
        for (std::size_t i = 0; i + 320 <= speech.size(); i += 320)
            packets.push_back(Encode(e, speech.data() + i, 320, static_cast<unsigned>(i)));
        // Real gaps are added to the artificial ones, so neither kind may find a next frame.
        const RunResult r = Receive(f, info, packets, [](std::size_t k) { return k % 10 == 5; });
        EXPECT_EQ(r.stats.m_fecOk, 0u);
        EXPECT_GT(r.stats.m_fecNoFrame, 0u);
        EXPECT_EQ(r.stats.m_fec, r.stats.m_fecNoFrame);
    }

    // A pair swapped on the way is put back in order by the jitter buffer: nothing counts
    // as out of sequence.
    TEST(JbProxy, SwappedPairIsDecodedInOrder)
    {
        // The order has to hold with both pre-cache settings, since the jitter buffer does the
        // sorting.
        for (const char* preCache : {"2", "0"})
        {
            FactoryEnv f(Options{{"JbWrapPreCache", preCache}});
            const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
            const auto speech = TestSupport::SpeechLike(16000, 1.0);
            pjmedia_codec* e = f.Open(info);
            std::vector<std::vector<unsigned char>> packets;
            for (std::size_t i = 0; i + 320 <= speech.size(); i += 320)
                packets.push_back(Encode(e, speech.data() + i, 320, static_cast<unsigned>(i)));
            std::vector<std::size_t> order(packets.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            // Packet 21 now arrives just before packet 20, each with its own sequence number and
            // timestamp.
            std::swap(order[20], order[21]);

            pjmedia_codec* d = f.Open(info);
            Receiver rx(f.Env(), d, 640, 2);
            std::vector<short> out;
            rx.Put(packets[0], 0, 0);
            rx.Put(packets[1], 1, 320);
            for (std::size_t k = 2; k < order.size(); ++k)
            {
                // The put runs two packets ahead of playback: 21 arrives at step 20 and 20 at step
                // 21, while frame 20 is played at step 22 or later. Both are in the buffer in
                // time.
                rx.Put(packets[order[k]], static_cast<int>(order[k]), static_cast<unsigned>(order[k] * 320));
                rx.Get(out);
            }
            const auto& s = Codec::Self(d, "", false).Stats();
            EXPECT_EQ(s.m_decodeBadSeq, 0u) << preCache;
            // The loop plays 48 times, so 45 leaves room for a few steps at the start without a
            // decoded frame.
            EXPECT_GE(s.m_decodeOk, 45u) << preCache;
        }
    }

    // A frame whose sequence number is not the expected one counts as a bad sequence, is
    // played all the same, and the next expected number follows it.
    TEST(OpusCodec, OutOfSequenceDecodeIsCountedAndPlayed)
    {
        FactoryEnv f;
        const pjmedia_codec_info info = OpusInfo(16000, 1, 104);
        pjmedia_codec* c = f.Open(info);
        const auto tone = TestSupport::Tone(16000, 400.0, 320);
        auto pkt = Encode(c, tone.data(), 320);
        PjmediaCodecExtendedOp* ext = Codec::GetCodecExtendedOp(c);
        std::vector<short> out(320);
        // The first number sets the expectation, 5 comes where 2 was due and counts as bad, and 6
        // follows 5 and is good again. If the expected number stayed at 2, the last frame would be
        // bad too.
        for (int seq : {1, 5, 6})
        {
            pjmedia_frame in{};
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = pkt.data();
            in.size = pkt.size();
            pjmedia_frame o{};
            o.buf = out.data();
            // 640 is the room in the output buffer in bytes, 320 samples of 16 bits.
            CodecExtDecode d{c, &in, 640, &o, seq, 0, nullptr};
            EXPECT_EQ(ext->ext_decode(&d), PJ_SUCCESS) << seq;
            EXPECT_EQ(o.size, 640u) << seq;
        }
        const auto& s = Codec::Self(c, "", false).Stats();
        EXPECT_EQ(s.m_decode, 3u);
        // The frame out of sequence is in the total but not among the good ones, although it
        // returned success and a full frame.
        EXPECT_EQ(s.m_decodeOk, 2u);
        EXPECT_EQ(s.m_decodeBadSeq, 1u);
    }
}
