// A stranger floods the engine's RTP and RTCP ports while it has a call of every codec it
// offers: the built program with a controller written here over loopback TCP, each call's
// peer a pjmedia stream of this process on loopback UDP sending a tone of its own, the
// engine's sound on a private PulseAudio daemon whose speaker's monitor the test records.

#include <netinet/in.h>
#include <poll.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "../ToneCheck.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "ConnectedEngine.h"
#include "PjOpus/PjOpusCodec.h"
#include "SonorelControl/SncFakeController.h"

namespace
{
    using namespace SncTest;
    using namespace EngineTest;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;

    constexpr int c_floodMs = 8000;
    constexpr int c_afterMs = 2000;
    // The stretch just before the flood whose share of each call's tone is that call's
    // reference; the calls settle for half a second before it.
    constexpr int c_beforeMs = 1000;
    constexpr int c_settleMs = 1500;
    // After the flood each call keeps at least this part of its tone's share before it, also
    // when every call lost it alike (the playback gone), a judgement that the machine's load
    // cannot sway. A call whose tone is gone keeps 1/25000 to
    // 1/100000 of it. A busy machine took SILK at 8 kHz down to 1/8: the engine then conceals
    // a frame every few hundred milliseconds, and after each concealed frame SILK's narrowband
    // decoder needs 10-20 frames to rebuild a steady tone (its pitch predictor and a very
    // sharp LPC resonance start again from the faded concealment), where the other codecs
    // need one or two. With a busy loop on each core besides, when the engine sent as few as
    // a fifth of its packets, calls fell to 1/110 of their share at worst (SILK at 8 kHz to
    // 1/45).
    constexpr double c_keptShare = 1.0 / 1000;
    // Load weakens every call alike, a fault in one call weakens that call: each call's share
    // after the flood over its share before is judged against the median of all calls' in the
    // same run. A call whose tone lost 20 dB kept 1/26 of the median call's share on a quiet
    // machine and 1/42 on a busy one (other tones' products and the codec's noise sit under
    // it); speex, whose tone swells after a concealed frame (below), kept 1/11 of the median's
    // on a busy machine when it had swollen before the flood and not after.
    constexpr double c_keptOfMedian = 1.0 / 20;
    // Before the flood each call's tone stands at least this far above a frequency that no
    // call sends, so that a call that never played fails too. The tones are multiples of
    // 50 Hz, and so is every sum, difference and harmonic of them; this one is not.
    constexpr double c_aboveAbsent = 20;
    constexpr double c_absentHz = 1925;
    constexpr int c_windowMs = PJMEDIA_CODEC_MAX_SILENCE_PERIOD;
    constexpr unsigned c_recordRate = 16000;

    struct Codec
    {
        const char* name;
        int pt;
        const char* rtpmap;
        double toneHz;
    };

    // Every codec the engine offers, each call with a tone the others do not have. Speex's
    // decoder goes astray on a steady tone once it has concealed one lost or late frame: the
    // tone swells for as long as it lasts, to full scale at 700 Hz and above, to about 3.5 times
    // at 400 Hz. At 1000 Hz it took most of the playback from every other call, so speex gets
    // the lowest tone.
    const Codec c_codecs[] = {
        {"pcmu", 0, "PCMU/8000", 1000},     {"pcma", 8, "PCMA/8000", 550},     {"g722", 9, "G722/8000", 700},
        {"gsm", 3, "GSM/8000", 850},        {"speex", 97, "speex/8000", 400},  {"silk8", 98, "SILK/8000", 1150},
        {"silk16", 99, "SILK/16000", 1300}, {"opus", 105, "opus/48000", 1450},
    };

    std::string Sdp(const Codec& c, int port)
    {
        const std::string pt = std::to_string(c.pt);
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + c.rtpmap + "\r\na=sendrecv\r\n";
    }

    sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // A UDP port of 127.0.0.1 bound by the caller, whose neighbour above is free too (RTP and
    // RTCP); below the system's range of ports for unbound sockets.
    int BindPair(int& fd)
    {
        static int next = 0;
        for (int tries = 0; tries < 500; ++tries)
        {
            const int port = 20000 + ((static_cast<int>(::getpid()) * 13 + 2 * next++) % 12000) / 2 * 2;
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            const int above = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = Loopback(port), b = Loopback(port + 1);
            const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                            ::bind(above, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0;
            ::close(above);
            if (ok) return port;
            ::close(fd);
        }
        fd = -1;
        return -1;
    }

    // The ends of the engine's log files, for a failure's message.
    std::string EngineLogs(const boost::filesystem::path& dir)
    {
        namespace fs = boost::filesystem;
        std::string out;
        boost::system::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        {
            if (!fs::is_regular_file(it->path()) || it->path().string().find("log") == std::string::npos) continue;
            std::ifstream f(it->path().string());
            std::vector<std::string> lines;
            for (std::string l; std::getline(f, l);) lines.push_back(l);
            out += "---- " + it->path().string() + "\n";
            for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        }
        return out;
    }

    // A tone at the engine's microphone: on the null source's silence, the codecs' silence
    // detectors would hold back most of its RTP.
    const std::vector<std::string> c_sineMic = {
        "load-module module-sine-source source_name=sine rate=16000 frequency=1700 "
        "source_properties=device.description=SineMic",
        "set-default-source sine"};

    // pjlib, an endpoint, every codec the engine has. The peers' sockets are polled on the
    // thread that sends their frames: pjmedia's stream builds and sends RTCP reports both from
    // its sending side and from its receiving side, in one buffer and without a lock of its own.
    class PeerMedia
    {
    public:
        PeerMedia()
        {
            static CvLogV2::Log log(CvLogV2::GetRootLog(), "RtpFloodPeer", CvLogV2::CtorMode::Generator);
            // The factory sets the registration hook, so it comes before the registration.
            m_opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{log, nullptr, {}});
            pj_log_set_level(1);
            m_ok = pj_init() == PJ_SUCCESS;
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            m_ok = m_ok && pjmedia_endpt_create(&m_cp.factory, nullptr, 0, &m_endpt) == PJ_SUCCESS;
            m_ok = m_ok && pjmedia_codec_register_audio_codecs(m_endpt, nullptr) == PJ_SUCCESS;
        }
        ~PeerMedia()
        {
            if (m_endpt) pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
            m_opus.reset();
        }
        bool Ok() const { return m_ok; }
        pjmedia_endpt* Endpt() const { return m_endpt; }

        // Handles the peers' socket events for the time given.
        void Poll(milliseconds ms)
        {
            const auto end = Clock::now() + ms;
            for (auto now = Clock::now(); now < end; now = Clock::now())
            {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
                pj_time_val timeout{0, static_cast<long>(left / 1000)};
                pj_ioqueue_poll(pjmedia_endpt_get_ioqueue(m_endpt), &timeout);
            }
        }

    private:
        std::unique_ptr<PjOpus::IOpusCodec> m_opus;
        bool m_ok = false;
        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
    };

    // One call's far end: a pjmedia stream on 127.0.0.1 sending its codec's tone.
    class Peer
    {
    public:
        Peer(const Codec& codec, pjmedia_endpt* endpt) : m_codec(codec), m_endpt(endpt)
        {
            m_pool = pjmedia_endpt_create_pool(endpt, codec.name, 4096, 4096);
            m_port = BindPair(m_probe);
        }
        ~Peer()
        {
            if (m_stream) pjmedia_stream_destroy(m_stream);
            if (m_tp) pjmedia_transport_close(m_tp);
            if (m_probe >= 0) ::close(m_probe);
            pj_pool_release(m_pool);
        }

        int Port() const { return m_port; }
        const Codec& Of() const { return m_codec; }

        // The engine's RTP port, from the first packet it sends to the probe socket.
        int WaitEnginePort()
        {
            pollfd p{m_probe, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return -1;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            char buf[2048];
            if (::recvfrom(m_probe, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return -1;
            return ntohs(from.sin_port);
        }

        // The stream on the probe's port, sending to the engine's.
        bool Start(int enginePort)
        {
            ::close(m_probe);
            m_probe = -1;
            pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
            if (pjmedia_transport_udp_create3(m_endpt, pj_AF_INET(), m_codec.name, &loop, m_port, 0, &m_tp) !=
                PJ_SUCCESS)
                return false;
            pjmedia_sdp_session *local = nullptr, *remote = nullptr;
            std::string l = Sdp(m_codec, m_port), r = Sdp(m_codec, enginePort);
            if (pjmedia_sdp_parse(m_pool, l.data(), l.size(), &local) != PJ_SUCCESS ||
                pjmedia_sdp_parse(m_pool, r.data(), r.size(), &remote) != PJ_SUCCESS)
                return false;
            pjmedia_stream_info si;
            if (pjmedia_stream_info_from_sdp(&si, m_pool, m_endpt, local, remote, 0) != PJ_SUCCESS) return false;
            // A steady tone is what a codec's silence detector takes for background noise.
            if (si.param) si.param->setting.vad = 0;
            if (pjmedia_stream_create(m_endpt, m_pool, &si, m_tp, nullptr, &m_stream) != PJ_SUCCESS) return false;
            pjmedia_transport_media_create(m_tp, m_pool, 0, nullptr, 0);
            pjmedia_transport_media_start(m_tp, m_pool, nullptr, nullptr, 0);
            if (pjmedia_stream_start(m_stream) != PJ_SUCCESS) return false;
            if (pjmedia_stream_get_port(m_stream, &m_media) != PJ_SUCCESS) return false;
            m_tone.resize(PJMEDIA_PIA_SPF(&m_media->info));
            m_frameUs = 1000000.0 * static_cast<double>(m_tone.size()) / PJMEDIA_PIA_SRATE(&m_media->info);
            return true;
        }

        // Sends the frames due by now (its clock starts at the first call).
        void Pump(Clock::time_point now)
        {
            if (m_next == Clock::time_point()) m_next = now;
            const double rate = PJMEDIA_PIA_SRATE(&m_media->info);
            for (int n = 0; m_next <= now && n < 10; ++n)
            {
                // Quiet enough that the engine's playback of all calls does not clip when
                // speex's tone swells (3.5 x 2000 + 7 x 2000): clipping puts intermodulation
                // products on the other calls' tones.
                for (auto& s : m_tone)
                    s = static_cast<pj_int16_t>(2000 * std::sin(2 * M_PI * m_codec.toneHz * static_cast<double>(m_sample++) / rate));
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = m_tone.data();
                f.size = m_tone.size() * sizeof(pj_int16_t);
                f.timestamp.u64 = m_sample;
                pjmedia_port_put_frame(m_media, &f);
                m_next += std::chrono::microseconds(static_cast<long>(m_frameUs));
            }
        }

        // Takes the count of RTP packets from the engine, on the thread that polls the peers.
        void Count()
        {
            pjmedia_rtcp_stat st;
            if (pjmedia_stream_get_stat(m_stream, &st) == PJ_SUCCESS) m_received = st.rx.pkt;
        }

        // RTP packets that came from the engine by the last count.
        unsigned Received() const { return m_received; }

    private:
        Codec m_codec;
        pjmedia_endpt* m_endpt;
        pj_pool_t* m_pool = nullptr;
        int m_probe = -1;
        int m_port = -1;
        pjmedia_transport* m_tp = nullptr;
        pjmedia_stream* m_stream = nullptr;
        pjmedia_port* m_media = nullptr;
        std::vector<pj_int16_t> m_tone;
        double m_frameUs = 20000;
        std::uint64_t m_sample = 0;
        Clock::time_point m_next;
        std::atomic<unsigned> m_received{0};
    };

    // What the engine plays: its speaker's monitor, 10 ms at a time with the time each came.
    class Recorder
    {
    public:
        explicit Recorder(const std::string& server)
        {
            const pa_sample_spec ss{PA_SAMPLE_S16LE, c_recordRate, 1};
            int err = 0;
            // Fragments of 10 ms, so that each read's time is when its sound was played.
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = c_recordRate / 100 * sizeof(std::int16_t);
            m_pa = pa_simple_new(server.c_str(), "RtpFloodEngineTest", PA_STREAM_RECORD, "spk.monitor", "rec", &ss,
                                 nullptr, &attr, &err);
            if (m_pa) m_thread = std::thread([this] { Run(); });
        }
        ~Recorder()
        {
            m_stop = true;
            if (m_thread.joinable()) m_thread.join();
            if (m_pa) pa_simple_free(m_pa);
        }
        bool Ok() const { return m_pa != nullptr; }
        // The median share of the frequency in the stretches of 200 ms (50 ms apart) that came
        // between the two times. A median, as a glitch of the playback spreads its energy over
        // every frequency: in the stretches it spoils, a tone that is gone still shows a share
        // of up to 1/100 of one that plays.
        double MedianShare(double hz, Clock::time_point from, Clock::time_point to)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<double> shares;
            constexpr std::size_t window = 20;
            for (std::size_t i = 0; i + window <= m_chunks.size(); i += 5)
            {
                if (m_chunks[i].first < from || m_chunks[i + window - 1].first > to) continue;
                std::vector<std::int16_t> w;
                for (std::size_t k = i; k < i + window; ++k) w.insert(w.end(), m_chunks[k].second.begin(), m_chunks[k].second.end());
                shares.push_back(ToneCheck::ToneShare(w, c_recordRate, hz));
            }
            if (shares.empty()) return 0;
            std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
            return shares[shares.size() / 2];
        }

    private:
        void Run()
        {
            std::vector<std::int16_t> buf(c_recordRate / 100);
            int err = 0;
            while (!m_stop)
            {
                if (pa_simple_read(m_pa, buf.data(), buf.size() * sizeof(std::int16_t), &err) < 0) return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_chunks.emplace_back(Clock::now(), buf);
            }
        }

        pa_simple* m_pa = nullptr;
        std::thread m_thread;
        std::atomic<bool> m_stop{false};
        std::mutex m_mutex;
        std::vector<std::pair<Clock::time_point, std::vector<std::int16_t>>> m_chunks;
    };

    // The stranger: one socket on another port; hostile RTP to RTP ports, RTCP-looking
    // packets to RTCP ports, and random bytes to both. Counts whatever comes back to it.
    class Stranger
    {
    public:
        Stranger()
        {
            m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = Loopback(0);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        ~Stranger() { ::close(m_fd); }

        // Floods the ports (RTP ports; RTCP on the port above each) for the time.
        void Flood(const std::vector<int>& rtpPorts, int ms)
        {
            const auto end = Clock::now() + milliseconds(ms);
            unsigned length = 0;
            while (Clock::now() < end)
            {
                for (int port : rtpPorts)
                {
                    Send(Rtp(length), port);
                    length = (length + 1) % 1401;
                    Send(Rtcp(), port + 1);
                    Send(Bytes(), (m_rand() & 1) ? port : port + 1);
                }
                Receive();
                std::this_thread::sleep_for(milliseconds(4));
            }
        }

        // Whatever arrived since (RTP or RTCP from the engine).
        unsigned Receive()
        {
            char buf[2048];
            while (::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++m_received;
            return m_received;
        }

    private:
        std::uint8_t Byte() { return static_cast<std::uint8_t>(m_rand()); }

        void Send(const std::vector<std::uint8_t>& p, int port)
        {
            sockaddr_in to = Loopback(port);
            ::sendto(m_fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }

        // Random payload types, sequence and timestamp jumps, CSRC counts, extension and
        // padding bits, and a payload of the given length.
        std::vector<std::uint8_t> Rtp(unsigned payloadLength)
        {
            std::vector<std::uint8_t> p;
            const std::uint8_t b0 = static_cast<std::uint8_t>(0x80 | (Byte() & 0x3f));
            p.push_back(b0);
            p.push_back(Byte());
            m_seq = static_cast<std::uint16_t>(m_seq + ((m_rand() % 4 == 0) ? m_rand() : 1));
            m_ts += (m_rand() % 4 == 0) ? m_rand() : 160;
            p.push_back(static_cast<std::uint8_t>(m_seq >> 8));
            p.push_back(static_cast<std::uint8_t>(m_seq));
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(m_ts >> (24 - 8 * i)));
            for (int i = 0; i < 4; ++i) p.push_back(Byte());
            const unsigned csrcs = (m_rand() % 2) ? (b0 & 0x0f) : 0;
            for (unsigned i = 0; i < 4 * csrcs; ++i) p.push_back(Byte());
            if (b0 & 0x10)
            {
                // The extension's length field says what it likes.
                for (int i = 0; i < 4; ++i) p.push_back(Byte());
            }
            for (unsigned i = 0; i < payloadLength; ++i) p.push_back(Byte());
            if ((b0 & 0x20) && !p.empty()) p.back() = Byte();
            return p;
        }

        std::vector<std::uint8_t> Rtcp()
        {
            std::vector<std::uint8_t> p(4 + m_rand() % 200);
            for (auto& b : p) b = Byte();
            p[0] = static_cast<std::uint8_t>(0x80 | (p[0] & 0x3f));
            p[1] = static_cast<std::uint8_t>(200 + m_rand() % 8);
            return p;
        }

        std::vector<std::uint8_t> Bytes()
        {
            std::vector<std::uint8_t> p(m_rand() % 1401);
            for (auto& b : p) b = Byte();
            return p;
        }

        int m_fd = -1;
        std::mt19937 m_rand{std::random_device{}()};
        std::uint16_t m_seq = 0;
        std::uint32_t m_ts = 0;
        unsigned m_received = 0;
    };
}

// The engine stays up, sends nothing to the stranger, keeps sending to every peer during and
// after the flood, plays every peer's tone after it, and ends normally.
TEST(EngineRtpFlood, NoStrangerTakesOrBreaksACallOfAnyCodec)
{
    EngineTest::ConnectedEngine<> e(c_sineMic);
    if (!e.daemon.Running()) GTEST_SKIP() << e.daemon.SkipReason();
    std::string why;
    ASSERT_TRUE(e.Start(why)) << why;
    PeerMedia media;
    ASSERT_TRUE(media.Ok());

    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<int> enginePorts;
    for (const Codec& c : c_codecs)
    {
        peers.push_back(std::make_unique<Peer>(c, media.Endpt()));
        Peer& p = *peers.back();
        ASSERT_GT(p.Port(), 0);
        ASSERT_TRUE(e.c.Send(Request(0, Fields().Text(c.name).Text(Sdp(c, 8100)).Text(Sdp(c, p.Port())).Payload())));
        const int enginePort = p.WaitEnginePort();
        ASSERT_GT(enginePort, 0) << c.name << " sent no RTP\n" << e.engine->Output() << EngineLogs(e.engine->Folder());
        ASSERT_TRUE(p.Start(enginePort)) << c.name;
        enginePorts.push_back(enginePort);
    }

    Recorder rec(e.daemon.Server());
    ASSERT_TRUE(rec.Ok());
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        pj_thread_desc desc{};
        pj_thread_t* t = nullptr;
        pj_thread_register("pump", desc, &t);
        while (!stop)
        {
            const auto now = Clock::now();
            for (auto& p : peers)
            {
                p->Pump(now);
                p->Count();
            }
            media.Poll(milliseconds(5));
        }
    });
    // The calls settle before the flood.
    std::this_thread::sleep_for(milliseconds(c_settleMs));

    Stranger stranger;
    const auto floodStart = Clock::now();
    std::vector<unsigned> before;
    for (auto& p : peers) before.push_back(p->Received());
    // In each 5 s of the flood and after it, every peer hears from the engine: the codecs'
    // silence detectors (on in the engine) may hold back its RTP for up to pjmedia's longest
    // silence period, 5 s, also without any flood (GSM's and speex's do so with the steady
    // tone at the microphone).
    std::vector<std::vector<unsigned>> counts(peers.size());
    std::thread sampler([&] {
        for (int s = 0; s < (c_floodMs + c_afterMs) / c_windowMs; ++s)
        {
            std::this_thread::sleep_for(milliseconds(c_windowMs));
            for (std::size_t i = 0; i < peers.size(); ++i) counts[i].push_back(peers[i]->Received());
        }
    });
    stranger.Flood(enginePorts, c_floodMs);
    const auto floodEnd = Clock::now();
    std::this_thread::sleep_for(milliseconds(c_afterMs));
    sampler.join();
    const unsigned strangerGot = stranger.Receive();
    const bool engineUp = e.engine->Running();

    EXPECT_TRUE(engineUp) << e.engine->Output();
    EXPECT_EQ(0u, strangerGot) << "packets from the engine reached the stranger";
    const Clock::time_point beforeFrom = floodStart - milliseconds(c_beforeMs);
    const double absent = rec.MedianShare(c_absentHz, beforeFrom, floodStart);
    std::cout << "the share of " << c_absentHz << " Hz, which no call sends, before the flood " << absent << "\n";
    std::vector<double> shareBefore, shareAfter, kept;
    for (auto& p : peers)
    {
        shareBefore.push_back(rec.MedianShare(p->Of().toneHz, beforeFrom, floodStart));
        shareAfter.push_back(rec.MedianShare(p->Of().toneHz, floodEnd, floodEnd + milliseconds(c_afterMs)));
        kept.push_back(shareBefore.back() > 0 ? shareAfter.back() / shareBefore.back() : 0);
    }
    std::vector<double> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    const double medianKept = (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2;
    std::cout << "the median call kept " << medianKept << " of its tone's share\n";
    for (std::size_t i = 0; i < peers.size(); ++i)
    {
        const Codec& c = peers[i]->Of();
        unsigned last = before[i];
        std::cout << c.name << ": RTP from the engine in each window:";
        for (unsigned n : counts[i]) std::cout << " " << n - std::exchange(last, n);
        std::cout << "\n";
        last = before[i];
        for (std::size_t s = 0; s < counts[i].size(); ++s)
        {
            EXPECT_GT(counts[i][s], last) << c.name << ": no RTP to the peer in window " << s + 1 << " of the flood and after\n" << EngineLogs(e.engine->Folder());
            last = counts[i][s];
        }
        const double before = shareBefore[i], after = shareAfter[i];
        std::cout << c.name << ": the tone's share of the playback before the flood " << before << ", after it "
                  << after << " (" << kept[i] << " of the share before, " << kept[i] / medianKept << " of the median's)\n";
        EXPECT_GT(before, c_aboveAbsent * absent)
            << c.name << ": the peer's tone is not in the engine's playback before the flood\n" << e.engine->Output();
        EXPECT_GE(after, c_keptShare * before)
            << c.name << ": the peer's tone is gone from the engine's playback after the flood\n" << e.engine->Output();
        EXPECT_GE(kept[i], c_keptOfMedian * medianKept)
            << c.name << ": the flood weakened this call's tone more than the others' (it kept " << kept[i]
            << " of its share, the median call " << medianKept << ")\n" << e.engine->Output();
    }

    stop = true;
    pump.join();
    for (const Codec& c : c_codecs) EXPECT_TRUE(e.c.Send(Request(1, Fields().Text(c.name).Payload())));
    peers.clear();
}
