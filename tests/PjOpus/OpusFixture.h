/*
 * Lets a test run Opus audio from samples to samples inside one process. FactoryEnv registers a
 * factory and opens codecs, Encode turns samples into a packet, Receiver::Put parses the packet
 * into a jitter buffer, and Receiver::Get takes one frame out and decodes or conceals it.
 * OpusRxEnv is the shorter way for tests that need only a registered codec and a stream's
 * parameters. Teardown order is the common thread: the endpoint calls into the factory as it shuts
 * down, so it must go while the factory is still there.
 */
#pragma once

// pjlib, an endpoint (Support/PjEnv.h) and our Opus factory registered on it; codecs made through pjmedia's
// codec manager; a receiver that pulls frames as the engine's stream does.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjOpus/OpusCodecFactory.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/PjEnv.h"

namespace PjOpusTest
{
    using Options = std::map<std::string, std::string>;

    inline CvLogV2::Log& TestLog()
    {
        // A local static, built at the first call and kept until the process ends, so it outlives
        // the factories that are given a reference to it.
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "opusTest", CvLogV2::CtorMode::Generator);
        return log;
    }

    using TestSupport::PjEnv;

    inline pjmedia_codec_info OpusInfo(unsigned rate, unsigned channels, unsigned pt)
    {
        pjmedia_codec_info info{};
        info.type = PJMEDIA_TYPE_AUDIO;
        info.pt = pt;
        // The name points at the literal and is not copied, so the description can be passed
        // around freely. The cast is there only because pj_str takes a non-const pointer; the text
        // must not be written to.
        info.encoding_name = pj_str(const_cast<char*>("opus"));
        info.clock_rate = rate;
        info.channel_cnt = channels;
        return info;
    }

    inline std::string Str(const pj_str_t& s)
    {
        // A pj_str_t need not end in a zero byte, so the length has to come from slen.
        return std::string(s.ptr, static_cast<std::size_t>(s.slen));
    }

    inline void SetFmtp(pjmedia_codec_fmtp& fmtp, const std::vector<std::pair<const char*, const char*>>& entries)
    {
        // The old entries are replaced, not added to. Only pointers are stored, so the strings
        // must live as long as the fmtp is used, as literals do, and the list must fit into the
        // param array.
        fmtp.cnt = 0;
        for (const auto& [name, value] : entries)
        {
            fmtp.param[fmtp.cnt].name = pj_str(const_cast<char*>(name));
            fmtp.param[fmtp.cnt].val = pj_str(const_cast<char*>(value));
            ++fmtp.cnt;
        }
    }

    // An endpoint with our factory registered through pjmedia's codec registration, the
    // parameters of a mono Opus stream as a call has them, and the far end's address.
    struct OpusRxEnv
    {
        // The codec object is made before registration runs, since registration is what asks it
        // for its factory. Members are initialised in the order of their declaration, so the
        // endpoint already exists by then.
        OpusRxEnv(unsigned rate, unsigned pt)
            : opus(PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{TestLog(), nullptr, {}})), info(OpusInfo(rate, 1, pt))
        {
            pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
            // The chain stops at the first step that fails and leaves ok false. Nothing is
            // reported here, so a test has to check ok before it uses the parameters.
            ok = opus && pjmedia_codec_register_audio_codecs(env.Endpt(), nullptr) == PJ_SUCCESS &&
                 pjmedia_codec_mgr_get_default_param(env.Mgr(), &info, &param) == PJ_SUCCESS &&
                 pj_sockaddr_init(pj_AF_INET(), &peer, &loop, 4000) == PJ_SUCCESS;
            // The far end is taken to ask for just what we advertise, including useinbandfec=1
            // under the default options.
            param.setting.enc_fmtp = param.setting.dec_fmtp;
        }
        // The codec manager calls the factory's destroy: the endpoint goes first.
        ~OpusRxEnv() { env.DestroyEndpt(); }

        PjEnv env;
        std::unique_ptr<PjOpus::IOpusCodec> opus;
        pjmedia_codec_info info;
        pjmedia_codec_param param{};
        pj_sockaddr peer{};
        bool ok = false;
    };

    class FactoryEnv
    {
    public:
        // The options go through OpusCodecConfig::Read, so a malformed value is fatal here, before
        // any codec exists. The tick function is moved on to the factory; left out, it is empty.
        explicit FactoryEnv(const Options& options = {}, PjOpus::Detail::FecTuner::TickFn tick = {})
            : m_factory(std::make_unique<PjOpus::Detail::OpusCodecFactory>(
                  TestLog(), PjOpus::OpusCodecConfig::Read(options), std::move(tick)))
        {
            EXPECT_EQ(m_factory->Register(m_env.Endpt()), PJ_SUCCESS);
        }
        ~FactoryEnv()
        {
            for (pjmedia_codec* c : m_codecs) Release(c);
            // The codec manager runs the factory's destroy during this call. Deleting the factory
            // first would leave the manager with a dangling pointer and trip the factory's own
            // "g_pCodec == 0" assertion.
            m_env.DestroyEndpt();
            m_factory.reset();
        }

        PjOpus::Detail::OpusCodecFactory& Factory() { return *m_factory; }
        PjEnv& Env() { return m_env; }

        pjmedia_codec_param DefaultParam(const pjmedia_codec_info& info)
        {
            pjmedia_codec_param p{};
            // The structure is copied out, but its fmtp strings remain pointers into storage that
            // the caller does not own.
            EXPECT_EQ(pjmedia_codec_mgr_get_default_param(m_env.Mgr(), &info, &p), PJ_SUCCESS);
            return p;
        }

        // A codec opened as the far end asked: its encoder fmtp is our own decoder fmtp
        // unless given.
        pjmedia_codec* Open(const pjmedia_codec_info& info, bool farEndFec = true)
        {
            pjmedia_codec* c = nullptr;
            EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(m_env.Mgr(), &info, &c), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_codec_init(c, m_env.Pool()), PJ_SUCCESS);
            pjmedia_codec_param p = DefaultParam(info);
            p.setting.enc_fmtp = p.setting.dec_fmtp;
            // This replaces the whole list, so the far end's other wishes, such as
            // maxaveragebitrate, are dropped along with FEC.
            if (!farEndFec) SetFmtp(p.setting.enc_fmtp, {{"useinbandfec", "0"}});
            EXPECT_EQ(pjmedia_codec_open(c, &p), PJ_SUCCESS);
            // Recorded so that Release recognises the codec as one of ours.
            m_codecs.push_back(c);
            return c;
        }

        void Release(pjmedia_codec* c)
        {
            auto it = std::find(m_codecs.begin(), m_codecs.end(), c);
            // A codec that is not in the list is ignored, so releasing the same one twice does no
            // harm.
            if (it == m_codecs.end()) return;
            m_codecs.erase(it);
            // A test may have closed the codec itself. A second close would assert, and so would
            // giving back an open codec, so the state decides.
            if (!PjOpus::Detail::Codec::Self(c, "", false).Closed()) pjmedia_codec_close(c);
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_env.Mgr(), c), PJ_SUCCESS);
        }

    private:
        PjEnv m_env;
        std::unique_ptr<PjOpus::Detail::OpusCodecFactory> m_factory;
        std::vector<pjmedia_codec*> m_codecs;
    };

    // Encodes 20 ms frames with a codec; the packets as bytes.
    inline std::vector<unsigned char> Encode(pjmedia_codec* c, const short* pcm, unsigned samples, unsigned ts = 0)
    {
        std::vector<unsigned char> out(1500);
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<short*>(pcm);
        // The count covers both channels, and each sample is two bytes: 960 mono samples are 1920
        // bytes, 20 ms of stereo 3840.
        in.size = samples * 2;
        in.timestamp.u64 = ts;
        pjmedia_frame o{};
        o.buf = out.data();
        EXPECT_EQ(c->op->encode(c, &in, static_cast<unsigned>(out.size()), &o), PJ_SUCCESS);
        // The buffer is cut from its full 1500 bytes to what the encoder wrote, so the vector's
        // size is the packet's size.
        out.resize(o.size);
        return out;
    }

    // The receive side as the engine's stream drives it: parse into the jitter buffer, then
    // for each 20 ms port frame take one codec frame through the codec's extension record.
    class Receiver
    {
    public:
        enum class Event
        {
            // A frame was handed to the decoder; whether that succeeded is in LastStatus.
            Decoded,
            // The jitter buffer reported a missing frame, and the codec concealed it.
            Recovered,
            // Any other answer of the jitter buffer, such as while it is still filling up. The
            // codec's recover is called then too.
            Prefetch,
        };

        Receiver(PjEnv& env, pjmedia_codec* codec, unsigned frameBytes, unsigned prefetch = 1)
            : m_codec(codec), m_frameBytes(frameBytes), m_jbFrame(1500)
        {
            pj_str_t name = pj_str(const_cast<char*>("jb"));
            // The buffer holds up to 50 frames of 20 ms, each of at most 1500 bytes, the size of
            // m_jbFrame. Its memory comes from the environment's pool, so the receiver must be
            // destroyed before the environment.
            EXPECT_EQ(pjmedia_jbuf_create(env.Pool(), &name, 1500, 20, 50, &m_jb), PJ_SUCCESS);
            // A fixed delay keeps the moment of the first decoded frame independent of how the
            // buffer would adapt.
            EXPECT_EQ(pjmedia_jbuf_set_fixed(m_jb, prefetch), PJ_SUCCESS);
            m_ext = pjmedia_codec_ext_op_hook_for_test(codec);
            EXPECT_NE(m_ext, nullptr);
        }
        ~Receiver() { pjmedia_jbuf_destroy(m_jb); }

        static PjmediaCodecExtendedOp* pjmedia_codec_ext_op_hook_for_test(pjmedia_codec* c)
        {
            return PjOpus::Detail::Codec::GetCodecExtendedOp(c);
        }

        void Put(std::vector<unsigned char>& pkt, int seq, unsigned ts)
        {
            pjmedia_frame frames[16];
            // In: the room in the array; out: the number of frames found in the packet.
            unsigned cnt = 16;
            pj_timestamp t;
            t.u64 = ts;
            ASSERT_EQ(m_codec->op->parse(m_codec, pkt.data(), pkt.size(), &t, &cnt, frames), PJ_SUCCESS);
            // Each frame takes a sequence number of its own. A packet of two frames put at 10
            // fills 10 and 11, so the caller's next packet must be 12.
            for (unsigned i = 0; i < cnt; ++i)
                pjmedia_jbuf_put_frame3(m_jb, frames[i].buf, frames[i].size, frames[i].bit_info,
                                        seq + static_cast<int>(i), static_cast<pj_uint32_t>(frames[i].timestamp.u64),
                                        nullptr);
        }

        // One codec frame into `out` (m_frameBytes / 2 samples).
        Event Get(std::vector<short>& out)
        {
            // Cleared first, so a call that writes nothing reads as silence and not as the
            // previous frame.
            out.assign(m_frameBytes / 2, 0);
            CodecExtJbGet g{};
            g.m_codec = m_codec;
            g.m_jb = m_jb;
            g.m_frame = m_jbFrame.data();
            // Before the call this is the room in m_jbFrame; afterwards it is the size of the
            // frame taken out, which the decoder gets as its input size.
            g.m_size = m_jbFrame.size();
            m_ext->ext_jb_get(&g);

            pjmedia_frame o{};
            o.buf = out.data();
            o.size = m_frameBytes;
            if (g.m_frameType == PJMEDIA_JB_NORMAL_FRAME)
            {
                pjmedia_frame in{};
                in.type = PJMEDIA_FRAME_TYPE_AUDIO;
                in.buf = m_jbFrame.data();
                in.size = g.m_size;
                in.bit_info = g.m_bitInfo;
                CodecExtDecode d{m_codec, &in, m_frameBytes, &o, g.m_seq, g.m_ts, m_jb};
                m_lastStatus = m_ext->ext_decode(&d);
                m_lastSize = o.size;
                return Event::Decoded;
            }
            // Runs for a lost frame and while prefetching alike; only the returned event tells the
            // two apart.
            CodecExtRecover r{m_codec, m_frameBytes, &o, m_jb};
            m_lastStatus = m_ext->ext_recover(&r);
            return g.m_frameType == PJMEDIA_JB_MISSING_FRAME ? Event::Recovered : Event::Prefetch;
        }

        pj_status_t LastStatus() const { return m_lastStatus; }
        // Set by decoding only: after a concealed frame it still holds the size of the last
        // decoded one, whereas LastStatus is updated by both paths.
        pj_size_t LastSize() const { return m_lastSize; }
        pjmedia_jbuf* Jb() const { return m_jb; }

    private:
        // Borrowed: the receiver neither closes nor releases the codec, which must stay open while
        // Put and Get are called.
        pjmedia_codec* m_codec;
        unsigned m_frameBytes;
        std::vector<char> m_jbFrame;
        pjmedia_jbuf* m_jb = nullptr;
        PjmediaCodecExtendedOp* m_ext = nullptr;
        pj_status_t m_lastStatus = PJ_SUCCESS;
        pj_size_t m_lastSize = 0;
    };
}
