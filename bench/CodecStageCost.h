#pragma once

// In-process cost of the call's codec and resampling stages on the benchmark's own frames
// (silence, then the burst): CPU microseconds per 20 ms frame and the delay each adds to the
// burst's onset. Opus: the engine's codec (our pjmedia factory) beside bare libopus; PCMU:
// pjmedia's G.711 codec; resampling: pjmedia's resampler as its conference bridge makes it
// (high quality, large filter) between 8 kHz and the bridge's 48 kHz in 10 ms frames.

#include <chrono>
#include <memory>
#include <vector>

#include <opus/opus.h>
#include <pjlib.h>
#include <pjmedia.h>
#include <pjmedia-codec.h>

#include "BurstSignal.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "OpusReceiveStep.h"
#include "PeerCodec.h"
#include "PjOpus/OpusCodecFactory.h"

namespace CodecStageCost
{
    struct Figures
    {
        double encodeUs = 0;          // the engine's encoder per frame
        double decodeUs = 0;          // the engine's decoder per frame
        double encodeDelayMs = 0;     // the engine's encoder: onset shift after a plain decode
        double decodeDelayMs = 0;     // the engine's decoder: onset shift after a plain encode
        double jbDecodeDelayMs = -1;  // Opus: the stream's jitter buffer and the engine's decode path
        double pjJbDecodeDelayMs = -1;  // Opus: the same jitter buffer and a bare decode (pjmedia's path)
        double pjEncodeUs = 0;        // pjmedia's own part (bare libopus for Opus) per frame
        double pjDecodeUs = 0;
        double peerDelayMs = 0;       // the peer's encoder and decoder: onset shift
        double resampleUs = 0;        // 8 -> 48 kHz and back for 20 ms (PCMU only)
        double resampleDelayMs = 0;   // both ways
    };

    using Clock = std::chrono::steady_clock;
    constexpr int c_frames = 200;

    // Silence, then the burst on frame 30 of 20 ms frames.
    inline std::vector<short> Signal(unsigned rate)
    {
        const unsigned spf = rate / 50;
        std::vector<short> v(static_cast<std::size_t>(spf) * c_frames, 0);
        const std::size_t start = static_cast<std::size_t>(spf) * 30;
        for (std::size_t i = start; i < v.size(); ++i) v[i] = BurstSignal::Sample(static_cast<std::int64_t>(i - start), rate);
        return v;
    }

    // The onset's shift in milliseconds against the original's start at frame 30.
    inline double OnsetShiftMs(const std::vector<short>& out, unsigned rate)
    {
        BurstSignal::OnsetDetector d(rate, 600, 200);
        const int at = d.Feed(out.data(), static_cast<int>(out.size()));
        if (at < 0) return -1;
        return (at - static_cast<double>(rate) / 50 * 30) * 1000.0 / rate;
    }

    inline double UsPer(Clock::duration d, int n)
    {
        return std::chrono::duration<double, std::micro>(d).count() / n;
    }

    struct Endpoint
    {
        Endpoint()
        {
            pj_init();
            pj_log_set_level(0);
            pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
            pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
            pool = pjmedia_endpt_create_pool(endpt, "stagecost", 4000, 4000);
        }
        ~Endpoint()
        {
            pj_pool_release(pool);
            pjmedia_endpt_destroy(endpt);
            pj_caching_pool_destroy(&cp);
            pj_shutdown();
        }
        pj_caching_pool cp;
        pjmedia_endpt* endpt = nullptr;
        pj_pool_t* pool = nullptr;
    };

    // A codec of the endpoint's manager, opened with its default parameters.
    inline pjmedia_codec* OpenCodec(Endpoint& e, const char* name, unsigned rate, int pt)
    {
        pjmedia_codec_info info{};
        info.type = PJMEDIA_TYPE_AUDIO;
        info.pt = static_cast<unsigned>(pt);
        info.encoding_name = pj_str(const_cast<char*>(name));
        info.clock_rate = rate;
        info.channel_cnt = 1;
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(e.endpt);
        pjmedia_codec* codec = nullptr;
        if (pjmedia_codec_mgr_alloc_codec(mgr, &info, &codec) != PJ_SUCCESS) return nullptr;
        pjmedia_codec_param p{};
        pjmedia_codec_mgr_get_default_param(mgr, &info, &p);
        p.setting.enc_fmtp = p.setting.dec_fmtp;
        p.setting.vad = 0;
        pjmedia_codec_init(codec, e.pool);
        if (pjmedia_codec_open(codec, &p) != PJ_SUCCESS) return nullptr;
        return codec;
    }

    inline void CloseCodec(Endpoint& e, pjmedia_codec* codec)
    {
        if (codec == nullptr) return;
        pjmedia_codec_close(codec);
        pjmedia_codec_mgr_dealloc_codec(pjmedia_endpt_get_codec_mgr(e.endpt), codec);
    }

    // Encodes every frame with the codec; the payloads in out.
    inline Clock::duration EncodeAll(pjmedia_codec* codec, const std::vector<short>& pcm, unsigned spf,
                                     std::vector<std::vector<unsigned char>>& out)
    {
        Clock::duration spent{};
        for (unsigned f = 0; f < c_frames; ++f)
        {
            pjmedia_frame in{};
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = const_cast<short*>(pcm.data() + f * spf);
            in.size = spf * 2;
            std::vector<unsigned char> buf(1500);
            pjmedia_frame o{};
            o.buf = buf.data();
            const auto t = Clock::now();
            codec->op->encode(codec, &in, 1500, &o);
            spent += Clock::now() - t;
            buf.resize(o.size);
            out.push_back(buf);
        }
        return spent;
    }

    // The peer's payloads through a jitter buffer in step (one put, one get per frame, two
    // frames held as the engine's Opus benchmark holds them) and a decoder: the engine's path
    // (the codec's parse, its look-ahead proxy and its extension decode) or pjmedia's (the
    // jitter buffer and opus_decode). Returns the onset's shift; CPU per frame in us.
    inline double JbDecodeShift(Endpoint& e, pjmedia_codec* codec, const std::vector<std::vector<unsigned char>>& payloads,
                                bool engine, double& us)
    {
        const unsigned rate = 48000, spf = 960;
        pjmedia_jbuf* jb = nullptr;
        pj_str_t name = pj_str(const_cast<char*>("jb"));
        if (pjmedia_jbuf_create(e.pool, &name, 1500, 20, 50, &jb) != PJ_SUCCESS) return -1;
        pjmedia_jbuf_set_fixed(jb, 2);
        PjmediaCodecExtendedOp* ext = engine ? PjOpus::Detail::Codec::GetCodecExtendedOp(codec) : nullptr;
        int err = 0;
        OpusDecoder* bare = engine ? nullptr : opus_decoder_create(48000, 1, &err);
        std::vector<char> frame(1500);
        std::vector<short> pcm(spf), out;
        Clock::duration spent{};
        for (std::size_t seq = 0; seq < payloads.size(); ++seq)
        {
            std::vector<unsigned char> p = payloads[seq];
            std::fill(pcm.begin(), pcm.end(), short(0));
            const auto t = Clock::now();
            if (engine)
            {
                OpusReceiveStep::Run(codec, ext, jb, p, static_cast<int>(seq), spf, frame, pcm.data());
            }
            else
            {
                pjmedia_jbuf_put_frame3(jb, p.data(), p.size(), 0, static_cast<int>(seq),
                                        static_cast<pj_uint32_t>(seq * spf), nullptr);
                pj_size_t size = frame.size();
                char type = 0;
                pj_uint32_t bit = 0, ts = 0;
                int s = 0;
                pjmedia_jbuf_get_frame3(jb, frame.data(), &size, &type, &bit, &ts, &s);
                if (type == PJMEDIA_JB_NORMAL_FRAME)
                    (void)!opus_decode(bare, reinterpret_cast<unsigned char*>(frame.data()), static_cast<opus_int32>(size),
                                pcm.data(), static_cast<int>(spf), 0);
            }
            spent += Clock::now() - t;
            out.insert(out.end(), pcm.begin(), pcm.end());
        }
        if (bare != nullptr) opus_decoder_destroy(bare);
        pjmedia_jbuf_destroy(jb);
        us = UsPer(spent, static_cast<int>(payloads.size()));
        return OnsetShiftMs(out, rate);
    }

    inline Figures Opus()
    {
        Figures f;
        const unsigned rate = 48000, spf = 960;
        const std::vector<short> pcm = Signal(rate);
        std::vector<std::vector<unsigned char>> peerPayloads;

        // The peer: bare libopus both ways.
        {
            PeerCodec::Codec peer(PeerCodec::Kind::Opus);
            std::vector<short> out;
            Clock::duration enc{}, dec{};
            for (unsigned k = 0; k < c_frames; ++k)
            {
                auto t = Clock::now();
                const auto payload = peer.Encode(pcm.data() + k * spf);
                enc += Clock::now() - t;
                peerPayloads.push_back(payload);
                t = Clock::now();
                const auto d = peer.Decode(payload.data(), payload.size());
                dec += Clock::now() - t;
                out.insert(out.end(), d.begin(), d.end());
            }
            f.peerDelayMs = OnsetShiftMs(out, rate);
            f.pjEncodeUs = UsPer(enc, c_frames);
            f.pjDecodeUs = UsPer(dec, c_frames);
        }

        // The engine's codec: its encoder's payloads decoded by bare libopus give the encoder's
        // delay. The endpoint ends before the factory: its codec manager tells the factory
        // that it is done with it.
        CvLogV2::Log log(CvLogV2::GetRootLog(), "stageCost", CvLogV2::CtorMode::Generator);
        auto factory = std::make_unique<PjOpus::Detail::OpusCodecFactory>(log, PjOpus::OpusCodecConfig());
        auto e = std::make_unique<Endpoint>();
        factory->Register(e->endpt);
        pjmedia_codec* codec = OpenCodec(*e, "opus", rate, 105);
        if (codec != nullptr)
        {
            std::vector<std::vector<unsigned char>> payloads;
            f.encodeUs = UsPer(EncodeAll(codec, pcm, spf, payloads), c_frames);
            PeerCodec::Codec plain(PeerCodec::Kind::Opus);
            std::vector<short> out;
            for (const auto& p : payloads)
            {
                const auto d = plain.Decode(p.data(), p.size());
                out.insert(out.end(), d.begin(), d.end());
            }
            f.encodeDelayMs = OnsetShiftMs(out, rate);
            // Decoding: the engine's path beside pjmedia's, the jitter buffer alike in both.
            double bareUs = 0;
            f.jbDecodeDelayMs = JbDecodeShift(*e, codec, peerPayloads, true, f.decodeUs);
            f.pjJbDecodeDelayMs = JbDecodeShift(*e, codec, peerPayloads, false, bareUs);
            f.pjDecodeUs = bareUs;
            f.decodeDelayMs = f.jbDecodeDelayMs - f.pjJbDecodeDelayMs;
            CloseCodec(*e, codec);
        }
        e.reset();
        factory.reset();
        return f;
    }

    inline Figures Pcmu()
    {
        Figures f;
        const unsigned rate = 8000, spf = 160;
        const std::vector<short> pcm = Signal(rate);
        {
            PeerCodec::Codec peer(PeerCodec::Kind::Pcmu);
            std::vector<short> out;
            for (unsigned k = 0; k < c_frames; ++k)
            {
                const auto payload = peer.Encode(pcm.data() + k * spf);
                const auto d = peer.Decode(payload.data(), payload.size());
                out.insert(out.end(), d.begin(), d.end());
            }
            f.peerDelayMs = OnsetShiftMs(out, rate);
        }
        Endpoint e;
        pjmedia_codec_g711_init(e.endpt);
        pjmedia_codec* codec = OpenCodec(e, "PCMU", rate, 0);
        if (codec != nullptr)
        {
            std::vector<std::vector<unsigned char>> payloads;
            f.encodeUs = UsPer(EncodeAll(codec, pcm, spf, payloads), c_frames);
            Clock::duration dec{};
            std::vector<short> out;
            // pjmedia's G.711 decodes 10 ms frames: its parse cuts each packet in two.
            for (auto& p : payloads)
                for (std::size_t half = 0; half + spf / 2 <= p.size(); half += spf / 2)
                {
                    pjmedia_frame in{};
                    in.type = PJMEDIA_FRAME_TYPE_AUDIO;
                    in.buf = p.data() + half;
                    in.size = spf / 2;
                    std::vector<short> buf(spf / 2);
                    pjmedia_frame o{};
                    o.buf = buf.data();
                    const auto t = Clock::now();
                    codec->op->decode(codec, &in, spf, &o);
                    dec += Clock::now() - t;
                    out.insert(out.end(), buf.begin(), buf.end());
                }
            f.decodeUs = UsPer(dec, c_frames);
            // The shift is the decoder's: its packet loss concealment holds 5 ms back.
            f.decodeDelayMs = OnsetShiftMs(out, rate);
            f.pjEncodeUs = f.encodeUs;   // the engine uses pjmedia's own G.711
            f.pjDecodeUs = f.decodeUs;
            CloseCodec(e, codec);
        }

        // The bridge's resamplers: 10 ms frames, 8 kHz in, 48 kHz out, and back.
        pjmedia_resample* up = nullptr;
        pjmedia_resample* down = nullptr;
        if (pjmedia_resample_create(e.pool, PJ_TRUE, PJ_TRUE, 1, 8000, 48000, 80, &up) == PJ_SUCCESS &&
            pjmedia_resample_create(e.pool, PJ_TRUE, PJ_TRUE, 1, 48000, 8000, 480, &down) == PJ_SUCCESS)
        {
            std::vector<short> mid(480), back(80), out;
            Clock::duration spent{};
            for (std::size_t i = 0; i + 80 <= pcm.size(); i += 80)
            {
                const auto t = Clock::now();
                pjmedia_resample_run(up, pcm.data() + i, mid.data());
                pjmedia_resample_run(down, mid.data(), back.data());
                spent += Clock::now() - t;
                out.insert(out.end(), back.begin(), back.end());
            }
            f.resampleUs = UsPer(spent, c_frames);
            f.resampleDelayMs = OnsetShiftMs(out, rate);
        }
        if (up != nullptr) pjmedia_resample_destroy(up);
        if (down != nullptr) pjmedia_resample_destroy(down);
        return f;
    }
}
