// libFuzzer target of a call's receive path: a real pjmedia stream (with our patches) of one
// codec the engine offers (PCMU, PCMA, G722, GSM, speex, SILK through pjmedia's wrapper over
// our SILK library, Opus through our factory and its decode extension), fed RTP and RTCP
// datagrams the way pjmedia's UDP transport feeds it, its port frames pulled the way the
// conference bridge pulls them and handed to the in-band DTMF detector.
//
// Input: byte 0 chooses the codec (SONOREL_STREAM_FUZZ_CODEC=<name> fixes it instead, for a
// run over one codec); byte 1 holds options: bit 0 a 10 ms port where the codec has 10 ms
// frames, bit 1 no telephone events, bit 2 the peer refuses Opus FEC. Then operations, each
// a byte whose low 2 bits say what: 0 an RTP datagram from the peer, 1 one from a stranger
// (both a 16-bit little-endian length and the bytes), 2 an RTCP datagram (likewise), 3 pulls
// (1 to 8 port frames, from the byte's upper bits).
//
// SONOREL_STREAM_FUZZ_SEEDS=<folder> writes one seed per codec there (packets of a tone
// encoded with the codec itself), and Opus seeds of every frame layout, of a sender that
// changes it mid-call, of a new sender of another layout behind the old one, and of 2.5 ms
// frames with a gap then 60 ms ones (packets late by up to 20 ms, pulls every 20 ms), speex
// seeds of a short frame and of marker bits (the first packet's, a new sender's first, one
// within a talkspurt), and per codec a seed of packets the stream's start decoded arriving
// again, and exits.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia.h>
#include <pjmedia-codec.h>

#include <random>

#include "CvDsp/DtmfDetector.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "PjOpus/OpusTonePackets.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/PjRxStream.h"
#include "Support/RtpPacket.h"

namespace
{
    struct CodecCase
    {
        const char* name;    // the codec manager's id
        const char* label;   // SONOREL_STREAM_FUZZ_CODEC's value and the seed's name
    };

    const CodecCase c_cases[] = {
        {"PCMU/8000", "pcmu"},       {"PCMA/8000", "pcma"},         {"G722/16000", "g722"},
        {"GSM/8000", "gsm"},         {"speex/8000", "speex8"},      {"speex/16000", "speex16"},
        {"SILK/8000", "silk8"},      {"SILK/16000", "silk16"},      {"opus/16000/1", "opus16"},
        {"opus/48000/1", "opus48"},  {"opus/48000/2", "opus48s"},
    };
    constexpr unsigned c_caseCount = sizeof(c_cases) / sizeof(c_cases[0]);
    constexpr unsigned c_maxOps = 600;

    struct Env
    {
        pj_caching_pool cp;
        pjmedia_endpt* endpt = nullptr;
        std::unique_ptr<CvLogV2::Log> log;
        std::unique_ptr<PjOpus::IOpusCodec> opus;
        pjmedia_codec_info infos[c_caseCount];
        bool found[c_caseCount] = {};
        int forced = -1;

        Env()
        {
            if (pj_init() != PJ_SUCCESS) std::abort();
            pj_log_set_level(0);
            pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
            if (pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) != PJ_SUCCESS) std::abort();
            log = std::make_unique<CvLogV2::Log>(CvLogV2::GetRootLog(), "fuzz", CvLogV2::CtorMode::Generator);
            opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{*log, nullptr, {}});
            if (!opus || pjmedia_codec_register_audio_codecs(endpt, nullptr) != PJ_SUCCESS) std::abort();
            pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
            for (unsigned i = 0; i < c_caseCount; ++i)
            {
                unsigned count = 1;
                const pjmedia_codec_info* info[1];
                pj_str_t id = pj_str(const_cast<char*>(c_cases[i].name));
                found[i] = pjmedia_codec_mgr_find_codecs_by_id(mgr, &id, &count, info, nullptr) == PJ_SUCCESS &&
                           count == 1;
                if (found[i]) infos[i] = *info[0];
            }
            if (const char* name = std::getenv("SONOREL_STREAM_FUZZ_CODEC"))
            {
                for (unsigned i = 0; i < c_caseCount; ++i)
                    if (std::strcmp(name, c_cases[i].label) == 0) forced = static_cast<int>(i);
                if (forced < 0 || !found[forced])
                {
                    std::fprintf(stderr, "no codec '%s'\n", name);
                    std::exit(2);
                }
            }
        }
    };

    Env& TheEnv()
    {
        static Env* env = new Env;    // lives to the process's end
        return *env;
    }

    pj_sockaddr Addr(const char* ip, pj_uint16_t port)
    {
        pj_sockaddr a;
        pj_str_t s = pj_str(const_cast<char*>(ip));
        pj_sockaddr_init(pj_AF_INET(), &a, &s, port);
        return a;
    }

    // The stream's codec parameters as a call would have them.
    pjmedia_codec_param Param(Env& env, const pjmedia_codec_info& info, std::uint8_t options)
    {
        pjmedia_codec_param param;
        pj_bzero(&param, sizeof(param));
        pjmedia_codec_mgr_get_default_param(pjmedia_endpt_get_codec_mgr(env.endpt), &info, &param);
        param.setting.enc_fmtp = param.setting.dec_fmtp;
        if ((options & 1) && param.info.frm_ptime == 10) param.setting.frm_per_pkt = 1;
        if ((options & 4) && param.setting.enc_fmtp.cnt > 0 &&
            pj_strcmp2(&param.setting.enc_fmtp.param[0].name, "useinbandfec") == 0)
            param.setting.enc_fmtp.param[0].val = pj_str(const_cast<char*>("0"));
        return param;
    }

    unsigned Take16(const std::uint8_t*& data, std::size_t& size)
    {
        if (size < 2) return 0;
        const unsigned v = data[0] | (data[1] << 8);
        data += 2;
        size -= 2;
        return v;
    }

    void WriteSeeds(Env& env, const char* folder);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Env& env = TheEnv();
    if (const char* folder = std::getenv("SONOREL_STREAM_FUZZ_SEEDS"))
    {
        WriteSeeds(env, folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Env& env = TheEnv();
    if (size < 2) return 0;
    const unsigned which = env.forced >= 0 ? static_cast<unsigned>(env.forced) : data[0] % c_caseCount;
    const std::uint8_t options = data[1];
    data += 2;
    size -= 2;
    if (!env.found[which]) return 0;

    const pj_sockaddr peer = Addr("127.0.0.1", 4000);
    const pj_sockaddr stranger = Addr("127.0.0.1", 5000);
    pj_pool_t* pool = pjmedia_endpt_create_pool(env.endpt, "fuzz", 4000, 4000);
    {
        const pjmedia_codec_param param = Param(env, env.infos[which], options);
        TestSupport::RxStream rx(env.endpt, pool, env.infos[which], param, peer, (options & 2) ? -1 : 120);
        if (rx.Status() != PJ_SUCCESS) __builtin_trap();
        // The in-band detectors hear what the bridge hears (both key grids).
        CvDsp::DtmfDetector keypad(CvDsp::DtmfDetectorProfile{8, 8, -26, false, 8000});
        CvDsp::DtmfDetector special(CvDsp::DtmfDetectorProfile{8, 8, -26, true, 8000});
        std::vector<short> pcm;
        const std::size_t portBytes = rx.PortSamples() * sizeof(short);

        for (unsigned ops = 0; size > 0 && ops < c_maxOps; ++ops)
        {
            const std::uint8_t op = *data++;
            --size;
            switch (op & 3)
            {
            case 0:
            case 1:
            case 2:
            {
                std::size_t len = Take16(data, size);
                if (len > size) len = size;
                if ((op & 3) == 2)
                    rx.Rtcp(data, len);
                else
                    rx.Rtp(data, len, (op & 3) == 0 ? peer : stranger);
                data += len;
                size -= len;
                break;
            }
            default:
                for (unsigned n = 1 + ((op >> 2) & 7); n > 0; --n)
                {
                    const pjmedia_frame f = rx.Pull(pcm);
                    // A pull always succeeds and never claims more than the port frame.
                    if (rx.LastPull() != PJ_SUCCESS || f.size > portBytes) __builtin_trap();
                    if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) continue;
                    for (std::size_t i = 0; i < f.size / sizeof(short); ++i)
                    {
                        keypad.AddSample(pcm[i]);
                        special.AddSample(pcm[i]);
                    }
                    keypad.PopDetected();
                    special.PopDetected();
                }
                break;
            }
        }
    }
    pj_pool_release(pool);
    return 0;
}

namespace
{
    void Put16(std::vector<std::uint8_t>& v, unsigned x)
    {
        v.push_back(static_cast<std::uint8_t>(x));
        v.push_back(static_cast<std::uint8_t>(x >> 8));
    }

    // An operation of a seed that carries a datagram (0 RTP from the peer, 2 RTCP): its length
    // and bytes.
    void PutDatagram(std::vector<std::uint8_t>& seed, std::uint8_t op, const std::uint8_t* data, std::size_t size)
    {
        seed.push_back(op);
        Put16(seed, static_cast<unsigned>(size));
        seed.insert(seed.end(), data, data + size);
    }

    void PutRtp(std::vector<std::uint8_t>& seed, const std::vector<unsigned char>& pkt)
    {
        PutDatagram(seed, 0, pkt.data(), pkt.size());
    }

    void WriteSeed(const char* folder, const std::string& name, const std::vector<std::uint8_t>& seed)
    {
        const std::string path = std::string(folder) + "/" + name + ".bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                    static_cast<std::streamsize>(seed.size()));
    }

    // Opus packets of the segments' layouts from the peer, each late by up to 20 ms (in
    // order), and a pull every 20 ms between them.
    std::vector<std::uint8_t> OpusLayoutSeed(unsigned caseIndex, unsigned pt,
                                             const std::vector<PjOpusTest::Segment>& segments)
    {
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(caseIndex), 0};
        PjOpusTest::TonePackets tone;
        std::mt19937 gen(11);
        std::uniform_int_distribution<unsigned> jitter(0, 20000);
        unsigned sendUs = 0, lastUs = 0, pullUs = 7000, seq = 300;
        std::uint32_t ts = 0xFFFFF000u;    // wraps during the call
        std::uint32_t ssrc = 0xCAFE;
        for (const PjOpusTest::Segment& s : segments)
        {
            ts += static_cast<std::uint32_t>(s.tsJump);
            if (s.newSender)
            {
                ssrc += 0x1111;
                seq += 20000;
            }
            for (unsigned at = 0; at < s.ms * 1000; at += s.frameUs * s.frames)
            {
                const auto payload = tone.Next(s);
                if (!s.lost)
                {
                    lastUs = std::max(lastUs, sendUs + jitter(gen));
                    for (; pullUs <= lastUs; pullUs += 20000) seed.push_back(3);
                    const auto pkt = TestSupport::RtpPacket(pt, seq & 0xFFFF, ts, ssrc, payload);
                    PutRtp(seed, pkt);
                }
                ++seq;
                sendUs += s.frameUs * s.frames;
                ts += s.frameUs * s.frames * 48 / 1000;
            }
        }
        seed.push_back(3 | (7 << 2));
        return seed;
    }

    void WriteOpusLayoutSeeds(Env& env, const char* folder)
    {
        using PjOpusTest::Segment;
        struct Layout
        {
            const char* name;
            std::vector<Segment> segments;
        };
        const Layout layouts[] = {
            {"f2500us", {{2500, 1, 300}}},         {"f5ms", {{5000, 1, 300}}},
            {"f10ms", {{10000, 1, 400}}},          {"f40ms_silk", {{40000, 1, 600, true}}},
            {"f60ms_silk", {{60000, 1, 600, true}}}, {"p120ms_of_20ms", {{20000, 6, 720}}},
            {"p120ms_of_2500us", {{2500, 48, 480}}},
            {"changes", {{20000, 1, 200}, {10000, 1, 200}, {2500, 1, 100}, {60000, 1, 360, true}, {5000, 4, 200},
                         {20000, 6, 240}, {10000, 1, 200}}},
            // A new sender with frames of another duration and a timestamp behind the old one.
            {"source_change_behind",
             {{20000, 1, 300}, {.frameUs = 10000, .frames = 1, .ms = 400, .tsJump = -100000000, .newSender = true}}},
            // Two 2.5 ms packets 199 frames apart, then 60 ms frames.
            {"gap_2500us_then_60ms",
             {{2500, 1, 1}, {.frameUs = 2500, .frames = 1, .ms = 495, .lost = true}, {2500, 1, 1},
              {60000, 1, 600, true}}},
        };
        for (unsigned c = 0; c < c_caseCount; ++c)
        {
            const std::string label = c_cases[c].label;
            if (!env.found[c] || (label != "opus48" && label != "opus16")) continue;
            for (const Layout& l : layouts)
                WriteSeed(folder, label + "_" + l.name, OpusLayoutSeed(c, env.infos[c].pt, l.segments));
        }
    }

    // Speex packets of the two bytes 70 1C, far shorter than any frame they announce, each
    // followed by a pull.
    void WriteSpeexShortSeeds(Env& env, const char* folder)
    {
        for (unsigned c = 0; c < c_caseCount; ++c)
        {
            const std::string label = c_cases[c].label;
            if (!env.found[c] || label.rfind("speex", 0) != 0) continue;
            const unsigned step = label == "speex8" ? 160 : 320;
            std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(c), 0};
            for (unsigned k = 0; k < 25; ++k)
            {
                const auto pkt = TestSupport::RtpPacket(env.infos[c].pt, 700 + k, 9000 + k * step, 0xCAFE, {0x70, 0x1C});
                PutRtp(seed, pkt);
                seed.push_back(3);
            }
            seed.push_back(3 | (7 << 2));
            WriteSeed(folder, label + "_701c", seed);
        }
    }

    // The tone's speex packets, a pull after each: the first with the marker bit (the decoder
    // began with its sender), from packet 12 a new sender whose first also has it, and the
    // marker again within its talkspurt.
    void WriteSpeexMarkerSeed(const char* folder, unsigned c, unsigned pt, unsigned tsStep,
                              const std::vector<std::vector<unsigned char>>& payloads)
    {
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(c), 0};
        for (unsigned k = 0; k < payloads.size(); ++k)
        {
            const bool second = k >= 12;
            const auto pkt = TestSupport::RtpPacket(pt, second ? 40000 + k : 1000 + k,
                                                    (second ? 900000 : 5000) + k * tsStep, second ? 0xBEEF : 0xCAFE,
                                                    payloads[k], 0, -1, k == 0 || k == 12 || k == 18);
            PutRtp(seed, pkt);
            seed.push_back(3);
        }
        seed.push_back(3 | (7 << 2));
        WriteSeed(folder, std::string(c_cases[c].label) + "_marker", seed);
    }

    // Three of the tone's packets before the first pull (the stream's start decodes them and
    // resets its jitter buffer), then the last and the first of them again, then the rest with
    // a pull after each.
    void WriteStartAgainSeed(const char* folder, unsigned c, unsigned pt, unsigned tsStep,
                             const std::vector<std::vector<unsigned char>>& payloads)
    {
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(c), 0};
        const auto put = [&](unsigned k) {
            PutRtp(seed, TestSupport::RtpPacket(pt, 1000 + k, 5000 + k * tsStep, 0xCAFE, payloads[k]));
        };
        for (unsigned k = 0; k < 3; ++k) put(k);
        seed.push_back(3);
        put(2);
        put(0);
        for (unsigned k = 3; k < payloads.size(); ++k)
        {
            put(k);
            seed.push_back(3);
        }
        WriteSeed(folder, std::string(c_cases[c].label) + "_again", seed);
    }

    // Half a second of a 440 Hz tone in the codec's own packets from the peer, a pull after
    // each, an RTCP receiver report, and a telephone event.
    void WriteSeeds(Env& env, const char* folder)
    {
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(env.endpt);
        pj_pool_t* pool = pjmedia_endpt_create_pool(env.endpt, "seeds", 4000, 4000);
        for (unsigned c = 0; c < c_caseCount; ++c)
        {
            if (!env.found[c]) continue;
            const pjmedia_codec_info& info = env.infos[c];
            pjmedia_codec_param param = Param(env, info, 0);
            pjmedia_codec* codec = nullptr;
            if (pjmedia_codec_mgr_alloc_codec(mgr, &info, &codec) != PJ_SUCCESS) std::abort();
            if (pjmedia_codec_init(codec, pool) != PJ_SUCCESS || pjmedia_codec_open(codec, &param) != PJ_SUCCESS)
                std::abort();

            const unsigned rate = param.info.clock_rate;
            const unsigned ch = param.info.channel_cnt;
            const unsigned spf = rate * param.info.frm_ptime * param.setting.frm_per_pkt / 1000 * ch;
            // RTP timestamps: 48 kHz for Opus, 8 kHz for G722, else the clock rate.
            const std::string name(info.encoding_name.ptr, static_cast<std::size_t>(info.encoding_name.slen));
            const unsigned tsStep = name == "opus" ? 48000 * param.info.frm_ptime * param.setting.frm_per_pkt / 1000
                                  : name == "G722" ? spf / 2
                                                   : spf / ch;

            std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(c), 0};
            std::vector<short> pcm(spf);
            std::vector<std::uint8_t> enc(1500);
            std::vector<std::vector<unsigned char>> payloads;
            unsigned phase = 0;
            for (unsigned k = 0; k < 25; ++k)
            {
                for (unsigned i = 0; i < spf; ++i, ++phase)
                    pcm[i] = static_cast<short>(8000.0 * std::sin(2 * M_PI * 440.0 * (phase / ch) / rate));
                pjmedia_frame in{};
                in.type = PJMEDIA_FRAME_TYPE_AUDIO;
                in.buf = pcm.data();
                in.size = spf * sizeof(short);
                pjmedia_frame out{};
                out.buf = enc.data();
                out.size = enc.size();
                if (pjmedia_codec_encode(codec, &in, static_cast<unsigned>(enc.size()), &out) != PJ_SUCCESS) std::abort();
                payloads.emplace_back(enc.begin(), enc.begin() + static_cast<long>(out.size));
                const auto pkt = TestSupport::RtpPacket(info.pt, 1000 + k, 5000 + k * tsStep, 0xCAFE, payloads.back());
                PutRtp(seed, pkt);
                seed.push_back(3);    // one pull
            }
            // A receiver report of the peer about us: 20% lost.
            const std::uint8_t rr[] = {0x81, 201, 0, 7, 0, 0, 0xCA, 0xFE, 0, 0, 0x12, 0x34, 51, 0, 0, 5,
                                       0, 0, 0x10, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0};
            PutDatagram(seed, 2, rr, sizeof(rr));
            // Key 5 as a telephone event, then its end.
            for (unsigned e = 0; e < 2; ++e)
            {
                const std::vector<unsigned char> ev{5, static_cast<unsigned char>(e ? 0x8A : 0x0A), 0, 160};
                const auto pkt = TestSupport::RtpPacket(120, 1025 + e, 5000 + 25 * tsStep, 0xCAFE, ev);
                PutRtp(seed, pkt);
            }
            seed.push_back(3 | (7 << 2));    // eight pulls

            pjmedia_codec_close(codec);
            pjmedia_codec_mgr_dealloc_codec(mgr, codec);
            WriteSeed(folder, c_cases[c].label, seed);
            if (name == "speex") WriteSpeexMarkerSeed(folder, c, info.pt, tsStep, payloads);
            WriteStartAgainSeed(folder, c, info.pt, tsStep, payloads);
        }
        pj_pool_release(pool);
        WriteOpusLayoutSeeds(env, folder);
        WriteSpeexShortSeeds(env, folder);
    }
}
