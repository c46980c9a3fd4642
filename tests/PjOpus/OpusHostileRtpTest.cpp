#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/PjRxStream.h"
#include "Support/RtpPacket.h"

namespace
{
    using namespace PjOpusTest;

    constexpr unsigned c_rate = 16000;
    constexpr unsigned c_pt = 104;
    constexpr unsigned c_ssrc = 0x5150;
    // Opus RTP timestamps run at 48 kHz whatever the codec's rate.
    constexpr unsigned c_tsStep = 960;

    // Where a packet's payload lies in the receive buffer is the sender's choice: a CSRC count
    // and a header extension move it in steps of 4 bytes.
    struct Shift
    {
        unsigned csrcCount;
        int extWords;
    };

    Shift PayloadAt(unsigned offset)
    {
        if (offset - 12 <= 60) return {(offset - 12) / 4, -1};
        return {15, static_cast<int>((offset - 12 - 60 - 4) / 4)};
    }

    struct HostileRow
    {
        const char* name;
        // The packet whose RTP timestamp has non-zero low 16 bits: the payload's offset in
        // the receive buffer (its address's low byte lands in the frame's bit_info).
        unsigned taggedOffset;
        // Packets after it (timestamps with zero low 16 bits): their offset and TOC byte;
        // none when 0.
        unsigned followOffset;
        unsigned char followToc;
    };

    class OpusHostileRtp : public testing::TestWithParam<HostileRow>
    {
    };

    // A stranger's packets steer where payloads lie and what their timestamps say; the
    // stream read a frame time and a sample count from what that put into a frame's
    // bit_info. Whatever they say, the stream fills no more than the port frame, and the
    // call's own audio plays on afterwards.
    TEST_P(OpusHostileRtp, StreamStaysInsideItsBuffersAndPlaysOn)
    {
        const HostileRow row = GetParam();
        OpusRxEnv e(c_rate, c_pt);
        ASSERT_TRUE(e.ok);
        const pj_sockaddr& peer = e.peer;
        {
            auto rx = std::make_unique<TestSupport::RxStream>(e.env.Endpt(), e.env.Pool(), e.info, e.param, peer);
            ASSERT_EQ(rx->Status(), PJ_SUCCESS);
            const unsigned portBytes = rx->PortSamples() * 2;

            int err = 0;
            OpusEncoder* enc = opus_encoder_create(c_rate, 1, OPUS_APPLICATION_VOIP, &err);
            ASSERT_EQ(err, OPUS_OK);
            const auto tone = TestSupport::Tone(c_rate, 440.0, c_rate * 4);
            unsigned toneAt = 0;
            auto tonePacket = [&] {
                std::vector<unsigned char> out(400);
                const int n = opus_encode(enc, tone.data() + toneAt, static_cast<int>(c_rate / 50), out.data(),
                                          static_cast<opus_int32>(out.size()));
                toneAt = (toneAt + c_rate / 50) % (static_cast<unsigned>(tone.size()) - c_rate / 50);
                out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                return out;
            };

            unsigned seq = 100;
            unsigned ts = 0x10000;
            std::vector<short> pcm;
            std::vector<short> heard;
            auto tick = [&](const std::vector<unsigned char>& pkt) {
                rx->Rtp(pkt.data(), pkt.size(), peer);
                const pjmedia_frame f = rx->Pull(pcm);
                ASSERT_EQ(rx->LastPull(), PJ_SUCCESS);
                ASSERT_LE(f.size, portBytes);
                if (f.type == PJMEDIA_FRAME_TYPE_AUDIO) heard.insert(heard.end(), pcm.begin(), pcm.end());
            };

            // The call starts: a few packets of the peer's own.
            for (int i = 0; i < 10; ++i, ++seq, ts += c_tsStep)
                tick(TestSupport::RtpPacket(c_pt, seq, ts, c_ssrc, tonePacket()));

            // The hostile packets, in the call's SSRC and sequence.
            std::vector<unsigned char> garbage(60, 0x5A);
            for (int round = 0; round < 5; ++round)
            {
                ts = (ts | 0xFFFF) + 2;    // low 16 bits non-zero
                std::vector<unsigned char> tagged = garbage;
                tagged[0] = 0x08;          // one 20 ms SILK frame
                const Shift s = PayloadAt(row.taggedOffset);
                tick(TestSupport::RtpPacket(c_pt, seq++, ts, c_ssrc, tagged, s.csrcCount, s.extWords));
                if (row.followOffset == 0) continue;
                for (int i = 0; i < 8; ++i)
                {
                    ts = (ts | 0xFFFF) + 1;    // low 16 bits zero
                    std::vector<unsigned char> follow = garbage;
                    follow[0] = row.followToc;
                    const Shift f = PayloadAt(row.followOffset);
                    tick(TestSupport::RtpPacket(c_pt, seq++, ts, c_ssrc, follow, f.csrcCount, f.extWords));
                }
            }

            // The call goes on: the peer's tone is heard again.
            heard.clear();
            for (int i = 0; i < 100; ++i, ++seq, ts += c_tsStep)
                tick(TestSupport::RtpPacket(c_pt, seq, ts, c_ssrc, tonePacket()));
            opus_encoder_destroy(enc);
            ASSERT_GE(heard.size(), c_rate);
            const std::vector<short> tail(heard.end() - c_rate, heard.end());
            EXPECT_NEAR(TestSupport::ZeroCrossingHz(tail, c_rate), 440.0, 15.0);
        }
    }

    // Offsets are from the receive buffer's 256-byte aligned start: 52 puts 0x34 in a tag
    // (a frame time of 832 ms at 16 kHz, 26,624 bytes of samples), 256 puts 0x00 (0 ms).
    INSTANTIATE_TEST_SUITE_P(
        Packets, OpusHostileRtp,
        testing::Values(HostileRow{"FrameTimeFromTagThen60msFrame", 52, 256, 0x18},
                        HostileRow{"FrameTimeZeroFromTag", 256, 0, 0}),
        [](const testing::TestParamInfo<HostileRow>& i) { return std::string(i.param.name); });
}
