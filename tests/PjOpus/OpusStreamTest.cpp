#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"

namespace
{
    using namespace PjOpusTest;

    // One side of a call: a UDP transport on loopback and a pjmedia stream over it.
    struct Side
    {
        pjmedia_transport* tp = nullptr;
        pjmedia_stream* stream = nullptr;
        pjmedia_port* port = nullptr;
        pj_sockaddr addr;
    };

    struct StreamRow
    {
        unsigned rate;
        unsigned channels;
        unsigned pt;
    };

    class OpusStream : public testing::TestWithParam<StreamRow>
    {
    };

    // Audio goes both ways between two pjmedia streams on loopback, through our factory, the
    // stream's decode extension and the negotiated payload type.
    TEST_P(OpusStream, CarriesAudioBothWays)
    {
        const StreamRow row = GetParam();
        PjEnv env;
        auto opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{TestLog(), nullptr, {}});
        ASSERT_TRUE(opus);
        ASSERT_EQ(pjmedia_codec_register_audio_codecs(env.Endpt(), nullptr), PJ_SUCCESS);

        const pjmedia_codec_info info = OpusInfo(row.rate, row.channels, row.pt);
        pjmedia_codec_param param{};
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(env.Mgr(), &info, &param), PJ_SUCCESS);
        param.setting.enc_fmtp = param.setting.dec_fmtp;

        Side sides[2];
        pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
        for (Side& s : sides)
        {
            // A free even port pair on loopback (RTP and RTCP), tried from a spread start.
            static int next = 20000 + (static_cast<int>(getpid()) % 2000) * 10;
            pj_status_t st = PJ_EINVAL;
            for (int tries = 0; tries < 50 && st != PJ_SUCCESS; ++tries, next += 2)
                st = pjmedia_transport_udp_create3(env.Endpt(), pj_AF_INET(), "opus", &loop, next, 0, &s.tp);
            ASSERT_EQ(st, PJ_SUCCESS);
            pjmedia_transport_info ti;
            pjmedia_transport_info_init(&ti);
            ASSERT_EQ(pjmedia_transport_get_info(s.tp, &ti), PJ_SUCCESS);
            pj_sockaddr_cp(&s.addr, &ti.sock_info.rtp_addr_name);
        }
        for (int i = 0; i < 2; ++i)
        {
            pjmedia_stream_info si;
            pj_bzero(&si, sizeof(si));
            si.type = PJMEDIA_TYPE_AUDIO;
            si.proto = PJMEDIA_TP_PROTO_RTP_AVP;
            si.dir = PJMEDIA_DIR_ENCODING_DECODING;
            pj_sockaddr_cp(&si.rem_addr, &sides[1 - i].addr);
            si.fmt = info;
            si.param = &param;
            si.tx_pt = si.rx_pt = row.pt;
            si.tx_event_pt = si.rx_event_pt = -1;
            si.ssrc = 1000 + static_cast<unsigned>(i);
            si.jb_init = si.jb_min_pre = si.jb_max_pre = si.jb_max = -1;
            ASSERT_EQ(pjmedia_stream_create(env.Endpt(), env.Pool(), &si, sides[i].tp, nullptr, &sides[i].stream),
                      PJ_SUCCESS);
            // The transport passes packets on only once its media session has started (a
            // stream that starts it itself makes this a repeat, which the transport allows).
            pjmedia_transport_media_create(sides[i].tp, env.Pool(), 0, nullptr, 0);
            pjmedia_transport_media_start(sides[i].tp, env.Pool(), nullptr, nullptr, 0);
            ASSERT_EQ(pjmedia_stream_start(sides[i].stream), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_stream_get_port(sides[i].stream, &sides[i].port), PJ_SUCCESS);
        }

        const unsigned spf = row.rate / 50 * row.channels;
        const double hz[2] = {440.0, 660.0};
        std::vector<short> received[2];
        const int frames = 150;
        for (int f = 0; f < frames; ++f)
        {
            for (int i = 0; i < 2; ++i)
            {
                auto mono = TestSupport::Tone(row.rate, hz[i], static_cast<std::size_t>(frames) * row.rate / 50);
                std::vector<short> pcm(spf);
                for (unsigned k = 0; k < spf; ++k) pcm[k] = mono[f * row.rate / 50 + k / row.channels];
                pjmedia_frame out{};
                out.type = PJMEDIA_FRAME_TYPE_AUDIO;
                out.buf = pcm.data();
                out.size = spf * 2;
                out.timestamp.u64 = static_cast<pj_uint64_t>(f) * spf;
                ASSERT_EQ(pjmedia_port_put_frame(sides[i].port, &out), PJ_SUCCESS);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            for (int i = 0; i < 2; ++i)
            {
                std::vector<short> pcm(spf, 0);
                pjmedia_frame in{};
                in.buf = pcm.data();
                in.size = spf * 2;
                ASSERT_EQ(pjmedia_port_get_frame(sides[i].port, &in), PJ_SUCCESS);
                // Keep the first channel only.
                for (unsigned k = 0; k < spf; k += row.channels) received[i].push_back(pcm[k]);
            }
        }

        for (int i = 0; i < 2; ++i)
        {
            pjmedia_rtcp_stat stat;
            ASSERT_EQ(pjmedia_stream_get_stat(sides[i].stream, &stat), PJ_SUCCESS);
            EXPECT_GT(stat.rx.pkt, 100u) << "side " << i << " tx " << stat.tx.pkt;
            // The second half of the call carries the far side's tone.
            std::vector<short> tail(received[i].begin() + static_cast<long>(received[i].size() / 2), received[i].end());
            EXPECT_NEAR(TestSupport::ZeroCrossingHz(tail, row.rate), hz[1 - i], 15.0) << "side " << i;
        }

        for (Side& s : sides)
        {
            pjmedia_stream_destroy(s.stream);
            pjmedia_transport_close(s.tp);
        }
        env.DestroyEndpt();
    }

    INSTANTIATE_TEST_SUITE_P(PayloadTypes, OpusStream,
                             testing::Values(StreamRow{16000, 1, 104}, StreamRow{48000, 1, 105},
                                             StreamRow{48000, 2, 106}),
                             [](const testing::TestParamInfo<StreamRow>& i) { return "pt" + std::to_string(i.param.pt); });
}
