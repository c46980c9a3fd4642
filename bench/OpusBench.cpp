// Opus: cost per 20 ms frame of encoding and decoding through our codec instance (encode
// operation; jitter-buffer proxy plus extension decode) beside bare libopus calls with the
// same settings on the same audio.
//   Goal: each path through our codec within 1.1x of the bare calls.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <pjlib.h>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "OpusReceiveStep.h"
#include "PjOpus/OpusCodecFactory.h"

namespace
{
    // Makes a repeatable voice-like signal: a pitch gliding between 100 and 180 Hz with ten
    // harmonics, swelling and fading four times a second.
    std::vector<short> Speech(unsigned rate, unsigned frames)
    {
        // A 50th of a second per frame: at 16000 Hz that is 320 samples, so 250 frames make 80000.
        std::vector<short> v(static_cast<std::size_t>(rate) / 50 * frames);
        double phase = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
        {
            const double t = static_cast<double>(i) / rate;
            // The phase is summed step by step because the pitch changes; computing it from t and
            // the current pitch would make the wave jump.
            phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 0.7 * t)) / rate;
            double s = 0;
            for (int h = 1; h <= 10; ++h) s += std::sin(h * phase) / h;
            // The harmonic weights 1 to 1/10 add up to about 2.93, so the peak stays below 8800
            // and fits a short.
            v[i] = static_cast<short>(3000 * s * std::fabs(std::sin(M_PI * 4 * t)));
        }
        return v;
    }

    // Five seconds of audio, which the benchmarks replay in a circle.
    constexpr unsigned c_frames = 250;

    // One endpoint, our factory and an open codec, as the engine has them.
    struct Engine
    {
        // The steps build on each other: pjlib, the pool factory, the endpoint, our codec factory,
        // then the codec and the jitter buffer. The destructor undoes them.
        explicit Engine(unsigned rate) : m_rate(rate)
        {
            pj_init();
            // Keeps pjlib's log output out of the timings.
            pj_log_set_level(0);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt);
            m_pool = pjmedia_endpt_create_pool(m_endpt, "bench", 4000, 4000);
            m_factory = std::make_unique<PjOpus::Detail::OpusCodecFactory>(m_log, PjOpus::OpusCodecConfig());
            // Has to come before the codec is allocated, as the manager searches the factories
            // registered with it.
            m_factory->Register(m_endpt);
            pjmedia_codec_info info{};
            info.type = PJMEDIA_TYPE_AUDIO;
            // 16000 Hz selects 104 and any other rate 105.
            info.pt = rate == 16000 ? 104 : 105;
            info.encoding_name = pj_str(const_cast<char*>("opus"));
            info.clock_rate = rate;
            info.channel_cnt = 1;
            pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
            pjmedia_codec_mgr_alloc_codec(mgr, &info, &m_codec);
            pjmedia_codec_param p{};
            pjmedia_codec_mgr_get_default_param(mgr, &info, &p);
            // The default decoder parameters are used for the encoder too, so both directions run
            // with the same format settings.
            p.setting.enc_fmtp = p.setting.dec_fmtp;
            pjmedia_codec_init(m_codec, m_pool);
            pjmedia_codec_open(m_codec, &p);
            pj_str_t name = pj_str(const_cast<char*>("jb"));
            // Room for 50 frames of at most 1500 bytes, which at 20 ms each is one second.
            pjmedia_jbuf_create(m_pool, &name, 1500, 20, 50, &m_jb);
            // A fixed depth of 2 frames, 40 ms, turns off adaptation, so the buffer's behaviour
            // does not vary during a run.
            pjmedia_jbuf_set_fixed(m_jb, 2);
        }
        ~Engine()
        {
            // The codec goes back to its manager while the endpoint that owns the manager exists.
            // The factory is freed after the endpoint, which refers to it until then, and the pool
            // factory goes last because the pools came from it.
            pjmedia_jbuf_destroy(m_jb);
            pjmedia_codec_close(m_codec);
            pjmedia_codec_mgr_dealloc_codec(pjmedia_endpt_get_codec_mgr(m_endpt), m_codec);
            pj_pool_release(m_pool);
            pjmedia_endpt_destroy(m_endpt);
            m_factory.reset();
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }

        unsigned m_rate;
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "opusBench", CvLogV2::CtorMode::Generator};
        pj_caching_pool m_cp;
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
        std::unique_ptr<PjOpus::Detail::OpusCodecFactory> m_factory;
        pjmedia_codec* m_codec = nullptr;
        pjmedia_jbuf* m_jb = nullptr;
    };

    // The caller owns the encoder and must destroy it. These settings have to follow those of our
    // codec, or the comparison loses its meaning.
    OpusEncoder* BareEncoder(unsigned rate)
    {
        int err = 0;
        OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(rate), 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(1));
        opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5));
        opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
        // The encoder adds in-band error correction only when it expects loss, so the setting
        // above needs a figure over zero here.
        opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(15));
        opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(e, OPUS_SET_VBR(1));
        return e;
    }

    std::vector<std::vector<unsigned char>> Packets(unsigned rate)
    {
        const auto pcm = Speech(rate, c_frames);
        // One encoder makes all packets, because Opus carries state from frame to frame; they are
        // meant to be decoded in this order.
        OpusEncoder* e = BareEncoder(rate);
        std::vector<std::vector<unsigned char>> out;
        const unsigned spf = rate / 50;
        for (unsigned f = 0; f < c_frames; ++f)
        {
            // Starts at the largest size allowed to the encoder and is then cut to the length it
            // returns.
            std::vector<unsigned char> p(1500);
            p.resize(static_cast<std::size_t>(opus_encode(e, pcm.data() + f * spf, static_cast<int>(spf), p.data(), 1500)));
            out.push_back(p);
        }
        opus_encoder_destroy(e);
        return out;
    }

    void BM_Encode_Bare(benchmark::State& state)
    {
        const unsigned rate = static_cast<unsigned>(state.range(0));
        const unsigned spf = rate / 50;
        const auto pcm = Speech(rate, c_frames);
        OpusEncoder* e = BareEncoder(rate);
        std::vector<unsigned char> out(1500);
        unsigned f = 0;
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(opus_encode(e, pcm.data() + f * spf, static_cast<int>(spf), out.data(), 1500));
            // After frame 249 comes frame 0 again; the encoder's state is kept across the jump.
            f = (f + 1) % c_frames;
        }
        opus_encoder_destroy(e);
    }

    void BM_Encode_Codec(benchmark::State& state)
    {
        const unsigned rate = static_cast<unsigned>(state.range(0));
        const unsigned spf = rate / 50;
        const auto pcm = Speech(rate, c_frames);
        // Built before the timed loop, so setup is not part of the cost.
        Engine eng(rate);
        std::vector<unsigned char> out(1500);
        unsigned f = 0;
        for (auto _ : state)
        {
            pjmedia_frame in{};
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = const_cast<short*>(pcm.data() + f * spf);
            // In bytes, not samples: 320 samples are 640.
            in.size = spf * 2;
            pjmedia_frame o{};
            o.buf = out.data();
            benchmark::DoNotOptimize(eng.m_codec->op->encode(eng.m_codec, &in, 1500, &o));
            f = (f + 1) % c_frames;
        }
    }

    // Bare: the jitter buffer and opus_decode, as pjmedia's own path would do.
    void BM_Decode_Bare(benchmark::State& state)
    {
        const unsigned rate = static_cast<unsigned>(state.range(0));
        const unsigned spf = rate / 50;
        const auto packets = Packets(rate);
        // Used here for its jitter buffer alone; decoding goes to the plain decoder below.
        Engine eng(rate);
        int err = 0;
        OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(rate), 1, &err);
        std::vector<char> frame(1500);
        std::vector<short> out(spf);
        unsigned f = 0;
        int seq = 0;
        for (auto _ : state)
        {
            const auto& p = packets[f];
            pjmedia_jbuf_put_frame3(eng.m_jb, p.data(), p.size(), 0, seq, static_cast<pj_uint32_t>(seq) * spf, nullptr);
            // Goes in as the room in frame and comes back as the packet's length, so it is set
            // anew each round.
            pj_size_t size = frame.size();
            char type = 0;
            pj_uint32_t bit = 0, ts = 0;
            int s = 0;
            pjmedia_jbuf_get_frame3(eng.m_jb, frame.data(), &size, &type, &bit, &ts, &s);
            // While the buffer is still filling to its fixed depth it returns no normal frame, and
            // such a round decodes nothing.
            if (type == PJMEDIA_JB_NORMAL_FRAME)
                benchmark::DoNotOptimize(opus_decode(d, reinterpret_cast<unsigned char*>(frame.data()),
                                                     static_cast<opus_int32>(size), out.data(), static_cast<int>(spf), 0));
            // Keeps rising while f wraps; a repeated number would make the jitter buffer treat the
            // replayed packet as an old one.
            ++seq;
            f = (f + 1) % c_frames;
        }
        opus_decoder_destroy(d);
    }

    // Ours: the codec's parse, the jitter buffer, then the proxy and the extension decode.
    void BM_Decode_CodecProxy(benchmark::State& state)
    {
        const unsigned rate = static_cast<unsigned>(state.range(0));
        const unsigned spf = rate / 50;
        auto packets = Packets(rate);
        Engine eng(rate);
        // Fetched once ahead of the loop, so the lookup is not timed.
        PjmediaCodecExtendedOp* ext = PjOpus::Detail::Codec::GetCodecExtendedOp(eng.m_codec);
        std::vector<char> frame(1500);
        std::vector<short> out(spf);
        unsigned f = 0;
        int seq = 0;
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(
                OpusReceiveStep::Run(eng.m_codec, ext, eng.m_jb, packets[f], seq, spf, frame, out.data()));
            // Grows apart from f for the same reason as in BM_Decode_Bare.
            ++seq;
            f = (f + 1) % c_frames;
        }
    }

    // One iteration handles one 20 ms frame, so the time shown is the cost per frame. Compare
    // Codec with Bare at the same rate to check the goal.
    BENCHMARK(BM_Encode_Bare)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Encode_Codec)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Decode_Bare)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_Decode_CodecProxy)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_MAIN();
