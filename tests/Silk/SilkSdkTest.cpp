// The library's C interface as pjmedia's wrapper drives it: sizes and version, the control
// fields per frame of a multi-frame packet, rates and the sample counts they give, concealment
// and the payload errors, and the table of contents of real and broken packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Silk/SKP_Silk_SDK_API.h"
#include "Silk/SilkRangeCoder.h"
#include "Silk/SilkTables.h"
#include "SilkBitstreamFile.h"

namespace
{
    using Packet = std::vector<SKP_uint8>;

    // A missing or empty file is only recorded as a failure here, because EXPECT_FALSE does not
    // stop the test. Callers that index into the result therefore assert its size first.
    std::vector<Packet> ReadBitstream(const std::string& name)
    {
        std::vector<Packet> packets = SilkTestData::ReadPackets(name);
        EXPECT_FALSE(packets.empty()) << "no packets in " << name;
        return packets;
    }

    // A packet of 8 kHz unvoiced, silent frames written symbol by symbol, with the given
    // frame terminators (one per frame): the smallest packets that show the frame rules.
    Packet SilentPacket(const std::vector<int>& terminators)
    {
        using namespace Silk;
        // The symbols must be written in the order in which the decoder reads them, since each one
        // is decoded with the table expected at that point. A symbol left out or moved shifts the
        // meaning of everything after it.
        RangeCoder rc;
        RangeEncInit(rc);
        int prevType = 0;
        for (std::size_t f = 0; f < terminators.size(); ++f)
        {
            const int type = 2;  // unvoiced, offset type 0
            if (f == 0)
            {
                // The sampling rate is written once per packet, in the first frame. Index 0 is the
                // one the tests below read back as 8 kHz.
                RangeEncode(rc, 0, SKP_Silk_SamplingRates_CDF);
                RangeEncode(rc, type, SKP_Silk_type_offset_CDF);
                // The first gain of the packet is absolute, as there is no earlier frame in the
                // packet to code it against. Its table is picked by signal type, and row 1 is the
                // unvoiced one.
                RangeEncode(rc, 10, SKP_Silk_gain_CDF[1]);
            }
            else
            {
                // Later frames code their type conditionally on the type of the frame before, so
                // prevType has to follow what was really written.
                RangeEncode(rc, type, SKP_Silk_type_offset_joint_CDF[prevType]);
                RangeEncode(rc, 4, SKP_Silk_delta_gain_CDF);
            }
            prevType = type;
            // A frame has four subframes. The first gain was written above, absolute or as a
            // delta, so this loop adds only the remaining three.
            for (int k = 1; k < 4; ++k)
                RangeEncode(rc, 4, SKP_Silk_delta_gain_CDF);
            // The number of stages comes from the codebook itself, one index per stage. The
            // 10-coefficient unvoiced codebook has to match the rate and type written above.
            for (int s = 0; s < SKP_Silk_NLSF_CB1_10.nStages; ++s)
                RangeEncode(rc, 0, SKP_Silk_NLSF_CB1_10.StartPtr[s]);
            RangeEncode(rc, 4, SKP_Silk_NLSF_interpolation_factor_CDF);
            RangeEncode(rc, 0, SKP_Silk_Seed_CDF);
            RangeEncode(rc, 0, SKP_Silk_rate_levels_CDF[1]);
            // 20 ms at 8 kHz are 160 samples, which makes 10 blocks of 16. A block with zero
            // pulses needs no position or sign symbols, so nothing more is written for the
            // excitation.
            for (int block = 0; block < 160 / 16; ++block)
                RangeEncode(rc, 0, SKP_Silk_pulses_per_block_CDF[0]);
            // Zero here is why the table of contents is expected to have all its vadFlags at zero
            // in the test of written packets.
            RangeEncode(rc, 0, SKP_Silk_vadflag_CDF);
            // The terminator closes each frame: 0 ends the packet, 1 announces another frame, and
            // 2 and 3 end it while announcing FEC data, which the table of contents reports as
            // inbandLBRR 1 and 2.
            RangeEncode(rc, terminators[f], SKP_Silk_FrameTermination_CDF);
        }
        // Finishing flushes the coder and gives the payload length. The error is checked after
        // that, so it also covers the flush, and the bytes are copied out because rc is local.
        const int bytes = RangeEncFinish(rc);
        EXPECT_EQ(rc.error, 0);
        return Packet(rc.buffer, rc.buffer + bytes);
    }

    // Owns one decoder state and its control struct for a whole stream. Both must live across
    // calls, since a packet with several frames is passed in again for each frame and concealment
    // builds on what was decoded before.
    class Decoder
    {
    public:
        explicit Decoder(int apiRate)
        {
            SKP_int32 size = 0;
            EXPECT_EQ(SKP_Silk_SDK_Get_Decoder_Size(&size), 0);
            // The library gives its state size in bytes. Storing it in 64-bit words keeps the
            // memory aligned, and the +1 covers the remainder of the division: 20 bytes give 20 /
            // 8 + 1 = 3 words, or 24 bytes.
            m_state.resize(static_cast<std::size_t>(size) / sizeof(std::uint64_t) + 1);
            EXPECT_EQ(SKP_Silk_SDK_InitDecoder(m_state.data()), 0);
            // The output rate is the one control field the caller fills in. The rest start at zero
            // and are read back after a call.
            m_ctl.API_sampleRate = apiRate;
        }

        // One call; the output buffer is exactly one frame at the API rate, so a longer write
        // shows under the address sanitizer.
        SKP_int Decode(const Packet* p, int lost, std::vector<SKP_int16>& out)
        {
            // A frame lasts 20 ms, so it holds a fiftieth of the rate: 44100 gives 882 samples.
            // The division drops fractions, so 11025 gives 220.
            out.assign(static_cast<std::size_t>(m_ctl.API_sampleRate / 50), 0);
            SKP_int16 n = static_cast<SKP_int16>(out.size());
            // Without a packet the call passes a null pointer and length 0, which goes together
            // with lost = 1.
            const SKP_int ret = SKP_Silk_SDK_Decode(m_state.data(), &m_ctl, lost, p ? p->data() : nullptr,
                                                    p ? static_cast<SKP_int>(p->size()) : 0, out.data(), &n);
            // Cutting the buffer to the returned count lets the tests check the number of samples
            // through out.size(). A count below the frame size shows there as well.
            out.resize(static_cast<std::size_t>(n));
            return ret;
        }

        // Public so that the tests can read the fields a call reports, such as frameSize and
        // moreInternalDecoderFrames.
        SKP_SILK_SDK_DecControlStruct m_ctl{};

    private:
        std::vector<std::uint64_t> m_state;
    };

    TEST(SilkSdk, VersionAndStateSizes)
    {
        EXPECT_STREQ(SKP_Silk_SDK_get_version(), "1.0.9");
        // Both start at zero, so the checks for a positive size also show that the calls wrote
        // their results.
        SKP_int32 dec = 0, enc = 0;
        EXPECT_EQ(SKP_Silk_SDK_Get_Decoder_Size(&dec), 0);
        EXPECT_EQ(SKP_Silk_SDK_Get_Encoder_Size(&enc), 0);
        EXPECT_GT(dec, 0);
        EXPECT_GT(enc, 0);
    }

    TEST(SilkSdk, MultiFramePacketsReportTheirFramesAndCounts)
    {
        // The same bitstream appears at several output rates: the number of frames belongs to the
        // packet, while the number of samples depends only on the requested rate.
        const struct Row { const char* file; int apiRate; int frames; int samples; } rows[] = {
            {"payload_8_kHz_60_ms_8_kbps.bit", 8000, 3, 160},
            {"payload_16_kHz_40_ms_20_kbps.bit", 16000, 2, 320},
            {"payload_16_kHz_40_ms_20_kbps.bit", 44100, 2, 882},
            {"payload_12_kHz_60_ms_10_kbps.bit", 44100, 3, 882},
            // Off the 100 Hz grid the converter can give a sample more per batch than the
            // frame's share; the frame still holds exactly its share.
            {"payload_16_kHz_40_ms_20_kbps.bit", 11025, 2, 220},
            {"payload_12_kHz_60_ms_10_kbps.bit", 8000, 3, 160},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(testing::Message() << r.file << " at " << r.apiRate);
            const std::vector<Packet> packets = ReadBitstream(r.file);
            // Stops the test for a short file, because the loop below indexes the first ten
            // packets without a further check.
            ASSERT_GE(packets.size(), 10u);
            Decoder d(r.apiRate);
            std::vector<SKP_int16> out;
            for (std::size_t i = 0; i < 10; ++i)
            {
                for (int f = 0; f < r.frames; ++f)
                {
                    // The same packet is passed in once per frame, and the decoder keeps its place
                    // in the payload between the calls. Moving on to the next packet too early
                    // would lose frames.
                    ASSERT_EQ(d.Decode(&packets[i], 0, out), 0);
                    EXPECT_EQ(out.size(), static_cast<std::size_t>(r.samples));
                    EXPECT_EQ(d.m_ctl.frameSize, r.apiRate / 50);
                    // Set while frames of this packet are still to come: three calls on a 60 ms
                    // packet give 1, 1 and 0.
                    EXPECT_EQ(d.m_ctl.moreInternalDecoderFrames, f + 1 < r.frames ? 1 : 0);
                }
                // Checked after the last frame, when the whole packet has been read.
                EXPECT_EQ(d.m_ctl.framesPerPacket, r.frames);
            }
        }
    }

    TEST(SilkSdk, ConcealmentRightAfterInitIsAFrameOfOnes)
    {
        // No history: zero concealment and comfort noise, plus the output high-pass's +1.
        Decoder d(24000);
        std::vector<SKP_int16> out;
        // Lost with no payload, as a caller reports a packet that never arrived. It still has to
        // succeed and fill a whole frame, 24000 / 50 = 480 samples.
        ASSERT_EQ(d.Decode(nullptr, 1, out), 0);
        ASSERT_EQ(out.size(), 480u);
        for (SKP_int16 v : out)
            ASSERT_EQ(v, 1);
    }

    TEST(SilkSdk, BadPayloadsAreConcealedAndTheNextPacketDecodes)
    {
        const std::vector<Packet> packets = ReadBitstream("payload_16_kHz_40_ms_20_kbps.bit");
        ASSERT_GE(packets.size(), 20u);
        // The first payload is one byte over the 1024 that a packet may have. The second keeps
        // only three bytes of a real packet, so decoding runs past its end.
        const struct Row { const char* what; Packet payload; SKP_int expected; } rows[] = {
            {"1025 bytes", Packet(1025, 0x5A), SKP_SILK_DEC_PAYLOAD_TOO_LARGE},
            {"a packet cut short", Packet(packets[12].begin(), packets[12].begin() + 3), SKP_SILK_DEC_PAYLOAD_ERROR},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(r.what);
            // A new decoder for each row, so the damage done by one bad payload cannot influence
            // the next.
            Decoder d(16000);
            std::vector<SKP_int16> out;
            // Ten good packets of two frames each give the decoder a history from which it can
            // conceal the bad one.
            for (std::size_t i = 0; i < 10; ++i)
                for (int f = 0; f < 2; ++f)
                    ASSERT_EQ(d.Decode(&packets[i], 0, out), 0);
            // The error code is returned, yet the output is still a full concealed frame of 16000
            // / 50 = 320 samples. Callers must not take an error to mean that there is no audio.
            EXPECT_EQ(d.Decode(&r.payload, 0, out), r.expected);
            EXPECT_EQ(out.size(), 320u);
            // Has to be zero after an error: a caller looping on this field would otherwise pass
            // the bad payload in again.
            EXPECT_EQ(d.m_ctl.moreInternalDecoderFrames, 0);
            // Decoding goes on with the packets that follow the ten already used, without another
            // init.
            for (std::size_t i = 10; i < 12; ++i)
                for (int f = 0; f < 2; ++f)
                {
                    EXPECT_EQ(d.Decode(&packets[i], 0, out), 0);
                    EXPECT_EQ(out.size(), 320u);
                }
        }
    }

    TEST(SilkSdk, OutputRatesOutsideTheRangeFail)
    {
        const std::vector<Packet> packets = ReadBitstream("payload_8_kHz_60_ms_8_kbps.bit");
        ASSERT_FALSE(packets.empty());
        // 7999 and 48001 lie one step beyond either end of the range, while 0 and -8000 would give
        // an empty or a negative frame size.
        for (int rate : {7999, 48001, 0, -8000})
        {
            SCOPED_TRACE(rate);
            // The Decoder helper does not fit here, as it sizes its buffer from the rate: -8000 /
            // 50 = -160 would turn into a huge unsigned size.
            SKP_int32 size = 0;
            SKP_Silk_SDK_Get_Decoder_Size(&size);
            std::vector<std::uint64_t> state(static_cast<std::size_t>(size) / 8 + 1);
            SKP_Silk_SDK_InitDecoder(state.data());
            SKP_SILK_SDK_DecControlStruct ctl{};
            ctl.API_sampleRate = rate;
            std::vector<SKP_int16> out(960);
            // Starts at the full capacity, 20 ms at 48 kHz, so the zero expected below can come
            // only from the failing call.
            SKP_int16 n = 960;
            EXPECT_EQ(SKP_Silk_SDK_Decode(state.data(), &ctl, 0, packets[0].data(), static_cast<SKP_int>(packets[0].size()),
                                          out.data(), &n),
                      SKP_SILK_DEC_INVALID_SAMPLING_FREQUENCY);
            EXPECT_EQ(n, 0);
        }
    }

    TEST(SilkSdk, TableOfContents)
    {
        const struct Row { const char* file; int frames; int fs_kHz; } rows[] = {
            {"payload_8_kHz_60_ms_8_kbps.bit", 3, 8},
            {"payload_16_kHz_40_ms_20_kbps.bit", 2, 16},
            {"payload_12_kHz_60_ms_10_kbps.bit", 3, 12},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(r.file);
            const std::vector<Packet> packets = ReadBitstream(r.file);
            ASSERT_GE(packets.size(), 10u);
            int voicedFrames = 0;
            for (const Packet& p : packets)
            {
                SKP_Silk_TOC_struct toc;
                // Needs neither a decoder state nor an init: the payload alone is enough.
                SKP_Silk_SDK_get_TOC(p.data(), static_cast<SKP_int>(p.size()), &toc);
                ASSERT_EQ(toc.corrupt, 0);
                ASSERT_EQ(toc.framesInPacket, r.frames);
                ASSERT_EQ(toc.fs_kHz, r.fs_kHz);
                ASSERT_GE(toc.inbandLBRR, 0);
                ASSERT_LE(toc.inbandLBRR, 2);
                for (int f = 0; f < SILK_MAX_FRAMES_PER_PACKET; ++f)
                {
                    ASSERT_TRUE(toc.sigtypeFlags[f] == 0 || toc.sigtypeFlags[f] == 1);
                    // The flag arrays have room for the longest packet, so the entries behind the
                    // last real frame must read as zero. In a three-frame packet these start at
                    // index 3.
                    if (f >= r.frames)
                    {
                        ASSERT_EQ(toc.vadFlags[f], 0);
                        ASSERT_EQ(toc.sigtypeFlags[f], 0);
                    }
                    else if (toc.sigtypeFlags[f] == 0)
                    {
                        // Signal type 0 means voiced, which is also the value of unused entries.
                        // That is why only frames inside the packet get as far as this count.
                        ++voicedFrames;
                    }
                }
            }
            // Speech: some frames are voiced, not all.
            EXPECT_GT(voicedFrames, 0);
            EXPECT_LT(voicedFrames, static_cast<int>(packets.size()) * r.frames);
        }
    }

    TEST(SilkSdk, TableOfContentsOfBrokenPacketsIsAllZeroButCorrupt)
    {
        const std::vector<Packet> packets = ReadBitstream("payload_8_kHz_60_ms_8_kbps.bit");
        ASSERT_GE(packets.size(), 10u);
        const Packet& p = packets[8];
        const struct Row { const char* what; Packet payload; } rows[] = {
            // The first frames announce more frames, then the payload ends.
            {"cut after a few bytes", Packet(p.begin(), p.begin() + 4)},
            {"cut in the middle", Packet(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2))},
            {"empty", Packet()},
            {"over 1024 bytes", Packet(1025, 0)},
        };
        for (const Row& r : rows)
        {
            SKP_Silk_TOC_struct toc;
            // A nonzero pattern in every byte makes a field that the call leaves untouched show up
            // in the comparison below.
            std::memset(&toc, 0x55, sizeof(toc));
            SKP_Silk_SDK_get_TOC(r.payload.data(), static_cast<SKP_int>(r.payload.size()), &toc);
            SKP_Silk_TOC_struct expected{};
            expected.corrupt = 1;
            // Compares the whole struct at once, so a frame count or rate found before the break
            // must not be left in a corrupt result.
            EXPECT_EQ(std::memcmp(&toc, &expected, sizeof(toc)), 0) << r.what;
        }
    }

    TEST(SilkSdk, FrameRulesOfWrittenPackets)
    {
        // Here corrupt is the verdict of the table of contents alone. The decoder is checked
        // separately through decodedFrames, and the two differ for the last two rows, where it
        // still returns frames without an error.
        const struct Row
        {
            const char* what;
            std::vector<int> terminators;
            bool corrupt;
            int lbrr;
            int decodedFrames;
        } rows[] = {
            {"one frame", {0}, false, 0, 1},
            {"five frames", {1, 1, 1, 1, 0}, false, 0, 5},
            {"FEC of the previous packet announced", {1, 2}, false, 1, 2},
            {"FEC of the packet before announced", {3}, false, 2, 1},
            // The decoder stops after the fifth; the table of contents refuses the packet.
            {"six frames", {1, 1, 1, 1, 1, 0}, true, 0, 5},
            {"every frame announces another until the payload ends", {1, 1, 1}, true, 0, 3},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(r.what);
            const Packet p = SilentPacket(r.terminators);
            SKP_Silk_TOC_struct toc;
            std::memset(&toc, 0x55, sizeof(toc));
            SKP_Silk_SDK_get_TOC(p.data(), static_cast<SKP_int>(p.size()), &toc);
            SKP_Silk_TOC_struct expected{};
            if (r.corrupt)
            {
                expected.corrupt = 1;
            }
            else
            {
                // One terminator was written per frame, so their number is the frame count. The
                // flag arrays need only the unvoiced type, 1, for each frame, as the voice
                // activity flag was written as zero.
                expected.framesInPacket = static_cast<SKP_int>(r.terminators.size());
                expected.fs_kHz = 8;
                expected.inbandLBRR = r.lbrr;
                for (std::size_t f = 0; f < r.terminators.size(); ++f)
                    expected.sigtypeFlags[f] = 1;
            }
            EXPECT_EQ(std::memcmp(&toc, &expected, sizeof(toc)), 0)
                << "frames " << toc.framesInPacket << " fs " << toc.fs_kHz << " lbrr " << toc.inbandLBRR
                << " corrupt " << toc.corrupt;

            Decoder d(8000);
            std::vector<SKP_int16> out;
            int frames = 0;
            // Drives the decoder as a real caller does, with the same packet until no more frames
            // are announced. The limit of 10 lies above every expected count, so a decoder that
            // never stops fails the check below instead of hanging.
            do
            {
                ASSERT_EQ(d.Decode(&p, 0, out), 0) << "frame " << frames << " of " << p.size() << " bytes";
                ASSERT_EQ(out.size(), 160u);
                ++frames;
            } while (d.m_ctl.moreInternalDecoderFrames && frames < 10);
            EXPECT_EQ(frames, r.decodedFrames);
            // The control struct has to agree with the number of calls made, also where the packet
            // announced a sixth frame or ended too early.
            EXPECT_EQ(d.m_ctl.framesPerPacket, r.decodedFrames);
        }
    }

    TEST(SilkSdk, EncoderChecksRatesUntilItExists)
    {
        SKP_int32 size = 0;
        ASSERT_EQ(SKP_Silk_SDK_Get_Encoder_Size(&size), 0);
        std::vector<std::uint64_t> state(static_cast<std::size_t>(size) / 8 + 1);
        // Left uninitialised on purpose of the check: InitEncoder has to fill it, which the zeros
        // below confirm.
        SKP_SILK_SDK_EncControlStruct status;
        ASSERT_EQ(SKP_Silk_SDK_InitEncoder(state.data(), &status), 0);
        EXPECT_EQ(status.API_sampleRate, 0);
        EXPECT_EQ(status.packetSize, 0);

        // A consistent 16 kHz setup with 320 samples, or 20 ms, per packet. Each call below spoils
        // one value, and the spoilt rate is put back before the next, so that every error has a
        // single cause.
        SKP_SILK_SDK_EncControlStruct ctl{16000, 16000, 320, 20000, 10, 2, 1, 0};
        std::vector<SKP_int16> in(320);
        std::vector<SKP_uint8> out(1024);
        SKP_int16 n = 1024;
        ctl.API_sampleRate = 22050;
        EXPECT_EQ(SKP_Silk_SDK_Encode(state.data(), &ctl, in.data(), 320, out.data(), &n), SKP_SILK_ENC_FS_NOT_SUPPORTED);
        ctl.API_sampleRate = 16000;
        ctl.maxInternalSampleRate = 32000;
        EXPECT_EQ(SKP_Silk_SDK_Encode(state.data(), &ctl, in.data(), 320, out.data(), &n), SKP_SILK_ENC_FS_NOT_SUPPORTED);
        ctl.maxInternalSampleRate = 16000;
        // 240 samples at 16 kHz are 15 ms, which is not a whole number of 10 ms blocks.
        EXPECT_EQ(SKP_Silk_SDK_Encode(state.data(), &ctl, in.data(), 240, out.data(), &n),
                  SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES);
        // n went in as the buffer size, 1024, so zero shows that a refused call reports no output.
        EXPECT_EQ(n, 0);
    }
}
