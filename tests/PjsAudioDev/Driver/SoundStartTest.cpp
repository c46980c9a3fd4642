// A call's first frames through the system sound factory's audio thread, in real time: a sink
// that takes no audio at first (PulseAudio's null sink, idle before, takes a few frames and
// then nothing for about 100 ms) must not hold the capture that clocks the bridge, or the
// thread works off the capture's backlog in a burst and pulls a call's stream faster than its
// packets come, running the jitter buffer dry just after it started (a concealed frame throws
// speex out of step for the rest of a steady tone). The sound system is scripted (a steady
// capture, a sink idle at first); the bridge, the speex stream and its RTP on 127.0.0.1 are
// pjmedia's, as the engine sets them up, and the far end sends every 20 ms from the stream's
// first packet on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "PjsAudioDev/Linux/SoundBackend.h"
#include "Support/LoopbackSocket.h"
#include "Support/PjSpeexEncoder.h"
#include "Support/PjStreamInfo.h"
#include "Support/RtpPacket.h"

namespace
{
    namespace L = PjsAudioDev::Linux;
    using Clock = std::chrono::steady_clock;
    using std::chrono::microseconds;
    using std::chrono::milliseconds;

    constexpr unsigned c_rate = 16000;
    constexpr unsigned c_frame = 160;                  // 10 ms, the bridge's frame
    constexpr milliseconds c_frameTime{10};
    constexpr unsigned c_sinkFrames = 4;               // the sink's buffer
    constexpr milliseconds c_checked{1000};            // of the stream, from its first pull
    constexpr milliseconds c_senderLateBound{5};       // a far end later than this is not judged
    constexpr milliseconds c_pullGapBound{60};         // between two pulls of the stream

    // A source that has a frame every frame time from its first read on, as a sound server's
    // does: behind, it has the backlog at once.
    class SteadyCapture : public L::ISoundPcm
    {
    public:
        L::ReadResult Read(short* samples, unsigned count, unsigned waitUs) override
        {
            const auto now = Clock::now();
            if (m_frames == 0) m_start = now;
            const auto due = m_start + m_frames * c_frameTime;
            if (due > now)
            {
                if (due - now > microseconds(waitUs))
                {
                    std::this_thread::sleep_for(microseconds(waitUs));
                    return L::ReadResult::TimedOut;
                }
                std::this_thread::sleep_until(due);
            }
            std::fill(samples, samples + count, short(0));
            ++m_frames;
            return L::ReadResult::Read;
        }
        L::WriteResult Write(const short*, unsigned, unsigned) override { return L::WriteResult::Failed; }
        void Flush() override {}

    private:
        Clock::time_point m_start;
        long long m_frames = 0;
    };

    // A sink with room for c_sinkFrames that takes nothing for `idle` after its opening and then
    // plays from its opening's clock on, as a null sink does: at once all it holds, and a frame
    // written behind its clock goes at once.
    class IdleAtFirstSink : public L::ISoundPcm
    {
    public:
        explicit IdleAtFirstSink(milliseconds idle) : m_idle(idle) {}
        L::ReadResult Read(short*, unsigned, unsigned) override { return L::ReadResult::Failed; }
        L::WriteResult Write(const short*, unsigned, unsigned waitUs) override
        {
            const auto deadline = Clock::now() + microseconds(waitUs);
            for (;;)
            {
                const auto now = Clock::now();
                const long long taken = Taken(now);
                if (m_written - taken < static_cast<long long>(c_sinkFrames))
                {
                    ++m_written;
                    return L::WriteResult::Written;
                }
                if (now >= deadline) return L::WriteResult::Dropped;
                std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(1), deadline - now));
            }
        }
        void Flush() override {}

    private:
        long long Taken(Clock::time_point now) const
        {
            if (now < m_open + m_idle) return 0;
            return (now - m_open) / c_frameTime + 1;
        }

        const milliseconds m_idle;
        const Clock::time_point m_open = Clock::now();
        long long m_written = 0;
    };

    // The sink's idle time of the next opening (set before the factory opens a stream).
    std::atomic<int> g_sinkIdleMs{0};

    class ScriptedSound : public L::ISoundBackend
    {
    public:
        const char* DriverName() const override { return "Scripted"; }
        std::vector<L::SoundDevDesc> Devices() override
        {
            L::SoundDevDesc d;
            d.m_name = d.m_id = "Scripted";
            d.m_inputs = d.m_outputs = 1;
            d.m_defaultRate = c_rate;
            return {d};
        }
        std::unique_ptr<L::ISoundPcm> Open(const L::SoundDevDesc&, bool capture, unsigned, unsigned,
                                           std::string&) override
        {
            if (capture) return std::make_unique<SteadyCapture>();
            return std::make_unique<IdleAtFirstSink>(milliseconds(g_sinkIdleMs.load()));
        }
    };

    std::unique_ptr<L::ISoundBackend> MakeScripted() { return std::make_unique<ScriptedSound>(); }
    pjmedia_aud_dev_factory* ScriptedFactory(pj_pool_factory* pf) { return L::CreateSoundDevFactory(pf, &MakeScripted); }

    // The stream's port as the bridge pulls it: the longest time between two pulls from the
    // first on, and the pulls that find the jitter buffer empty once it has returned a frame
    // (each a frame concealed), both in the stream's first c_checked.
    struct CountingPort
    {
        pjmedia_port base;
        pjmedia_port* stream;
        pjmedia_stream* owner;
        Clock::time_point first, last;
        Clock::duration longestGap{0};
        bool started = false;
        int concealed = 0;

        static pj_status_t Get(pjmedia_port* p, pjmedia_frame* f)
        {
            auto* self = reinterpret_cast<CountingPort*>(p);
            const auto now = Clock::now();
            if (self->first == Clock::time_point()) self->first = now;
            if (now - self->first < c_checked)
            {
                if (self->last != Clock::time_point()) self->longestGap = std::max(self->longestGap, now - self->last);
                pjmedia_jb_state jb{};
                pjmedia_stream_get_stat_jbuf(self->owner, &jb);
                if (jb.size > 0) self->started = true;
                else if (self->started) ++self->concealed;
            }
            self->last = now;
            return pjmedia_port_get_frame(self->stream, f);
        }
        static pj_status_t Put(pjmedia_port* p, pjmedia_frame* f)
        {
            return pjmedia_port_put_frame(reinterpret_cast<CountingPort*>(p)->stream, f);
        }
    };

    struct CallResult
    {
        bool heard = false;          // the stream returned frames
        int concealed = 0;           // in its first c_checked
        milliseconds longestGap{0};  // between its pulls, in its first c_checked
        milliseconds senderLate{0};  // the far end's latest packet against its schedule
    };

    class SoundStart : public ::testing::TestWithParam<int>
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            pj_log_set_level(2);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            ASSERT_EQ(pjmedia_endpt_create2(&m_cp.factory, nullptr, 0, &m_endpt), PJ_SUCCESS);
            // The engine's worker polls 10 ms at a time.
            m_poller = std::thread([this] {
                pj_thread_desc desc{};
                pj_thread_t* t = nullptr;
                pj_thread_register("poll", desc, &t);
                while (!m_quit.load())
                {
                    pj_time_val timeout = {0, 10};
                    pj_ioqueue_poll(pjmedia_endpt_get_ioqueue(m_endpt), &timeout);
                }
            });
            ASSERT_EQ(pjmedia_codec_speex_init(m_endpt, 0, -1, -1), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_aud_subsys_init(&m_cp.factory), PJ_SUCCESS);
            pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
            for (unsigned i = 0; i < sys->drv_cnt; ++i)
                if (sys->drv[i].f != nullptr) pjmedia_aud_unregister_factory(sys->drv[i].create);
            ASSERT_EQ(pjmedia_aud_register_factory(&ScriptedFactory), PJ_SUCCESS);
            m_pool = pj_pool_create(&m_cp.factory, "sound-start", 4096, 4096, nullptr);
        }

        void TearDown() override
        {
            pjmedia_aud_unregister_factory(&ScriptedFactory);
            pjmedia_aud_subsys_shutdown();
            m_quit.store(true);
            if (m_poller.joinable()) m_poller.join();
            if (m_pool) pj_pool_release(m_pool);
            if (m_endpt) pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
        }

        // One call: the bridge on a newly started device (the engine makes it for a call's
        // first stream), the stream joined to it, the far end's tone every 20 ms.
        void Call(const std::vector<std::vector<unsigned char>>& packets, CallResult& r)
        {
            TestSupport::LoopbackSocket far(SOCK_DGRAM);
            const int farPort = far.BindLoopback();
            pjmedia_transport* tp = nullptr;
            pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
            pj_status_t st = PJ_EINVAL;
            for (int tries = 0; tries < 50 && st != PJ_SUCCESS; ++tries, m_nextPort += 2)
                st = pjmedia_transport_udp_create3(m_endpt, pj_AF_INET(), "start", &loop, m_nextPort, 0, &tp);
            ASSERT_EQ(st, PJ_SUCCESS);
            TestSupport::PjSpeexEncoder codec(m_endpt, m_pool);
            ASSERT_TRUE(codec.Ok());
            pjmedia_codec_param param = codec.Param();
            pj_sockaddr farAddr;
            pj_sockaddr_in_init(&farAddr.ipv4, &loop, static_cast<pj_uint16_t>(farPort));
            pjmedia_stream_info si = TestSupport::AudioStreamInfo(codec.Info(), param, farAddr, -1);
            pjmedia_stream* stream = nullptr;
            ASSERT_EQ(pjmedia_stream_create(m_endpt, m_pool, &si, tp, nullptr, &stream), PJ_SUCCESS);
            pjmedia_transport_media_create(tp, m_pool, 0, nullptr, 0);
            pjmedia_transport_media_start(tp, m_pool, nullptr, nullptr, 0);
            pjmedia_port* port = nullptr;
            EXPECT_EQ(pjmedia_stream_start(stream), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_stream_get_port(stream, &port), PJ_SUCCESS);
            CountingPort counting{};
            if (port != nullptr)
            {
                counting.base = *port;
                counting.base.get_frame = &CountingPort::Get;
                counting.base.put_frame = &CountingPort::Put;
                counting.base.on_destroy = nullptr;
                counting.stream = port;
                counting.owner = stream;
            }

            pjmedia_snd_port_param sp;
            pjmedia_snd_port_param_default(&sp);
            EXPECT_EQ(pjmedia_aud_dev_default_param(0, &sp.base), PJ_SUCCESS);
            sp.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
            sp.base.samples_per_frame = c_frame;
            sp.options = PJMEDIA_SND_PORT_NO_AUTO_START;
            sp.ec_options = 0;
            pjmedia_snd_port* snd = nullptr;
            pjmedia_conf* conf = nullptr;
            unsigned slot = 0;
            bool added = false;
            boost::optional<std::pair<std::string, int>> first;
            if (port != nullptr && pjmedia_snd_port_create2(m_pool, &sp, &snd) == PJ_SUCCESS)
            {
                EXPECT_EQ(pjmedia_conf_create(m_pool, 4, c_rate, 1, c_frame, 16, PJMEDIA_CONF_NO_DEVICE, &conf),
                          PJ_SUCCESS);
                // The device starts, then the stream joins the bridge, as the engine does for a
                // call's first stream.
                if (conf != nullptr && pjmedia_snd_port_connect(snd, pjmedia_conf_get_master_port(conf)) == PJ_SUCCESS &&
                    pjmedia_aud_stream_start(pjmedia_snd_port_get_snd_stream(snd)) == PJ_SUCCESS)
                {
                    added = pjmedia_conf_add_port(conf, m_pool, &counting.base, nullptr, &slot) == PJ_SUCCESS;
                    EXPECT_TRUE(added);
                    if (added)
                    {
                        pjmedia_conf_connect_port(conf, 0, slot, 0);
                        pjmedia_conf_connect_port(conf, slot, 0, 0);
                        // The far end starts on the stream's first packet (the socket's wait is bounded).
                        first = far.ReceiveFrom();
                    }
                }
            }
            if (first)
            {
                const auto start = Clock::now();
                for (unsigned i = 0; i < packets.size(); ++i)
                {
                    const auto due = start + i * milliseconds(20);
                    std::this_thread::sleep_until(due);
                    r.senderLate = std::max(r.senderLate, std::chrono::duration_cast<milliseconds>(Clock::now() - due));
                    const auto rtp = TestSupport::RtpPacket(si.rx_pt, 100 + i, 1000 + i * 160, 0x5bee, packets[i]);
                    far.SendTo(std::string(rtp.begin(), rtp.end()), first->second);
                }
            }
            if (snd != nullptr)
            {
                pjmedia_snd_port_disconnect(snd);
                pjmedia_snd_port_destroy(snd);
            }
            if (added) pjmedia_conf_remove_port(conf, slot);
            if (conf != nullptr) pjmedia_conf_destroy(conf);
            pjmedia_stream_destroy(stream);
            pjmedia_transport_close(tp);
            ASSERT_TRUE(first) << "the stream sent no RTP";
            // Read once the audio thread that wrote them has ended.
            r.heard = counting.started;
            r.concealed = counting.concealed;
            r.longestGap = std::chrono::duration_cast<milliseconds>(counting.longestGap);
        }

        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
        std::thread m_poller;
        std::atomic<bool> m_quit{false};
        int m_nextPort = 46000;
    };
}

// A steady far end's frames are played from the first on, none concealed, and the sink that
// took nothing at first was never waited for: whether it starts within a write's wait (its
// frames kept for it) or after (those frames dropped, as they always were).
TEST_P(SoundStart, SteadyFarEndIsNotConcealedWhileTheSinkStarts)
{
    g_sinkIdleMs.store(GetParam());
    TestSupport::PjSpeexEncoder encoder(m_endpt, m_pool);
    ASSERT_TRUE(encoder.Ok());
    std::vector<std::vector<unsigned char>> packets;
    std::vector<short> pcm(TestSupport::PjSpeexEncoder::c_samples);
    for (unsigned f = 0; f < 60; ++f)
    {
        for (unsigned i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<short>(std::lround(3000.0 * std::sin(2.0 * M_PI * 700.0 * (f * pcm.size() + i) / 8000.0)));
        packets.push_back(encoder.Encode(pcm.data()));
        ASSERT_FALSE(packets.back().empty());
    }
    // Calls whose far end the machine held back (the whole program, at times) are not judged;
    // enough are made to judge 5.
    constexpr int c_judged = 5;
    int judged = 0, held = 0, withConcealment = 0;
    std::string figures;
    for (int tries = 0; tries < 2 * c_judged && judged < c_judged; ++tries)
    {
        CallResult r;
        ASSERT_NO_FATAL_FAILURE(Call(packets, r));
        figures += " " + std::to_string(r.concealed) + "/" + std::to_string(r.longestGap.count()) + "/" +
                   std::to_string(r.senderLate.count());
        if (r.senderLate > c_senderLateBound) continue;
        ++judged;
        EXPECT_TRUE(r.heard);
        // The capture brings a frame every 10 ms and the stream's 20 ms frames are pulled every
        // other one; a write that waited on the sink held the pulls 90-100 ms in every call.
        if (r.longestGap >= c_pullGapBound) ++held;
        if (r.concealed > 0) ++withConcealment;
    }
    const std::string what = "calls (frames concealed/longest gap between pulls in ms/far end's lateness in ms):";
    ASSERT_GT(judged, 0) << "the far end never kept its schedule; " << what << figures;
    // A busy machine can hold the audio thread, or the far end's packets on their way in,
    // as long in one call (the playout has 10-20 ms in hand); in two it is the fault.
    EXPECT_LE(held, 1) << what << figures;
    EXPECT_LE(withConcealment, 1) << what << figures;
}

// The sink's idle time from its opening, in ms.
INSTANTIATE_TEST_SUITE_P(SinkIdle, SoundStart, ::testing::Values(130, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });
