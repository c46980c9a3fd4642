/*
 * Sends a tone each way between two pjmedia streams over loopback and checks that each side hears
 * the other's. Each row of the parameter table runs the whole path: codec registration, default
 * parameters, stream start, 150 frames of 20 ms in both directions, then measurements on what came
 * out. Side 0 sends 440 Hz and side 1 sends 660 Hz, so the pitch received tells whose audio it is.
 * Buffers hold interleaved 16-bit samples; the measurements use the first channel alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "Opus/SpeechLike.h"
#include "OpusFixture.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/PjLoopbackStreams.h"

namespace
{
    using namespace PjOpusTest;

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

        TestSupport::PjStreamSide sides[2];
        // Set once per process. The process id spreads the start over 20000 to 39990 in steps of
        // ten, which makes port clashes between test processes running side by side less likely.
        static int next = 20000 + (static_cast<int>(getpid()) % 2000) * 10;
        TestSupport::StartLoopbackStreams(env.Endpt(), env.Pool(), "opus", next, info, param, 1000, sides);
        // An ASSERT inside the helper returns from the helper only, so a failed start has to be
        // caught here, before sides is used.
        ASSERT_FALSE(HasFatalFailure());

        // Samples of a 20 ms frame over all channels: 48000 / 50 * 2 = 1920 for stereo, which is
        // 3840 bytes.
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
                // Indexing one long tone by frame keeps its phase unbroken; k / row.channels puts
                // the same sample in both stereo channels.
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
            // The second half of the call carries the far side's tone. A loaded machine leaves
            // the jitter buffer empty now and then: its silent frames carry no tone, so only
            // audible frames are measured.
            const std::size_t monoSpf = row.rate / 50;
            std::vector<short> tail;
            std::size_t audible = 0;
            for (std::size_t at = received[i].size() / 2; at + monoSpf <= received[i].size(); at += monoSpf)
            {
                double power = 0;
                for (std::size_t k = at; k < at + monoSpf; ++k) power += static_cast<double>(received[i][k]) * received[i][k];
                if (power / monoSpf < 1000.0 * 1000.0) continue;
                tail.insert(tail.end(), received[i].begin() + static_cast<long>(at),
                            received[i].begin() + static_cast<long>(at + monoSpf));
                ++audible;
            }
            EXPECT_GE(audible, 20u) << "side " << i;
            // The tones lie 220 Hz apart, so a side that hears itself fails, while 15 Hz leaves
            // room for phase breaks where skipped frames were cut out.
            EXPECT_NEAR(TestSupport::ZeroCrossingHz(tail, row.rate), hz[1 - i], 15.0) << "side " << i;
        }

        for (TestSupport::PjStreamSide& s : sides)
        {
            pjmedia_stream_destroy(s.stream);
            pjmedia_transport_close(s.tp);
        }
        // Done by hand while opus is still alive: locals go in reverse order, so opus would be
        // destroyed before env.
        env.DestroyEndpt();
    }

    // The payload type alone names a case (pt104), so it must differ between rows: gtest refuses
    // duplicate names.
    INSTANTIATE_TEST_SUITE_P(PayloadTypes, OpusStream,
                             testing::Values(StreamRow{16000, 1, 104}, StreamRow{48000, 1, 105},
                                             StreamRow{48000, 2, 106}),
                             [](const testing::TestParamInfo<StreamRow>& i) { return "pt" + std::to_string(i.param.pt); });
}
