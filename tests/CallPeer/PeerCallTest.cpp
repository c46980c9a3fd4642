#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <pjlib.h>
#include <pjmedia.h>
#include <pjmedia-codec.h>
#include <QString>

#include "CallPeer/PeerSession.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "PjOpus/PjOpusCodec.h"
#include "Support/PjStreamInfo.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"
#include "Utils/MsWave.h"
#include "Utils/MsWaveReader.h"

namespace
{
    constexpr double c_pi = 3.14159265358979323846;

    double ZeroCrossingHz(const std::vector<std::int16_t>& s, unsigned rate)
    {
        std::size_t crossings = 0;
        for (std::size_t i = 1; i < s.size(); ++i)
            if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        return s.size() < 2 ? 0.0 : crossings * static_cast<double>(rate) / (2.0 * static_cast<double>(s.size()));
    }

    std::vector<std::int16_t> ReadWave(const std::string& path, unsigned& rate)
    {
        Utils::MsWaveReader r(QString::fromStdString(path));
        rate = r.Format().SampleRate;
        std::vector<std::int16_t> out;
        for (Utils::MsWaveReader::Iterator it(r, 0); !it.AtEnd(); it.Next())
            out.push_back(static_cast<std::int16_t>(it.Get()));
        return out;
    }

    // A loopback UDP port whose neighbour above is free too (RTP and RTCP).
    int FreePortPair()
    {
        for (int tries = 0; tries < 200; ++tries)
        {
            const int port = 30000 + (static_cast<int>(::getpid()) * 7 + tries * 2) % 20000 / 2 * 2;
            bool free = true;
            for (int p : {port, port + 1})
            {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(p));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                free = free && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                ::close(fd);
            }
            if (free) return port;
        }
        return -1;
    }

    bool PortTaken(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
        ::close(fd);
        return taken;
    }

    CvLogV2::Log& TestLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "callPeerTest", CvLogV2::CtorMode::Generator);
        return log;
    }

    // The engine's side of the call as the engine makes it: a pjmedia stream on a UDP
    // transport, its remote the peer, telephone events on payload type 101.
    class EngineSide
    {
    public:
        EngineSide(const char* codecId, unsigned pt, int peerPort)
        {
            m_opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{TestLog(), nullptr, {}});
            pj_log_set_level(1);
            EXPECT_EQ(pj_init(), PJ_SUCCESS);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            EXPECT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            m_pool = pjmedia_endpt_create_pool(m_endpt, "engineSide", 4096, 4096);
            EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
            pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
            pj_str_t id = pj_str(const_cast<char*>(codecId));
            unsigned count = 1;
            const pjmedia_codec_info* info[1] = {};
            EXPECT_EQ(pjmedia_codec_mgr_find_codecs_by_id(mgr, &id, &count, info, nullptr), PJ_SUCCESS);
            EXPECT_EQ(1u, count);
            m_info = *info[0];
            m_info.pt = pt;
            EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr, info[0], &m_param), PJ_SUCCESS);
            m_param.setting.vad = 0;
            m_param.setting.enc_fmtp = m_param.setting.dec_fmtp;

            pj_str_t loop = pj_str(const_cast<char*>("127.0.0.1"));
            pj_status_t st = PJ_EINVAL;
            for (int tries = 0; tries < 50 && st != PJ_SUCCESS; ++tries)
            {
                m_port = FreePortPair();
                st = pjmedia_transport_udp_create3(m_endpt, pj_AF_INET(), "engine", &loop, m_port, 0, &m_tp);
            }
            EXPECT_EQ(st, PJ_SUCCESS);

            pj_sockaddr peer;
            pj_sockaddr_in_init(&peer.ipv4, &loop, static_cast<pj_uint16_t>(peerPort));
            pjmedia_stream_info si = TestSupport::AudioStreamInfo(m_info, m_param, peer, 101);
            EXPECT_EQ(pjmedia_stream_create(m_endpt, m_pool, &si, m_tp, nullptr, &m_stream), PJ_SUCCESS);
            pjmedia_transport_media_create(m_tp, m_pool, 0, nullptr, 0);
            pjmedia_transport_media_start(m_tp, m_pool, nullptr, nullptr, 0);
            EXPECT_EQ(pjmedia_stream_start(m_stream), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_stream_get_port(m_stream, &m_mport), PJ_SUCCESS);
        }

        ~EngineSide()
        {
            if (m_stream) pjmedia_stream_destroy(m_stream);
            if (m_tp) pjmedia_transport_close(m_tp);
            pj_pool_release(m_pool);
            pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }

        unsigned Rate() const { return m_info.clock_rate; }
        int Port() const { return m_port; }
        pjmedia_port* MediaPort() const { return m_mport; }
        pjmedia_stream* Stream() const { return m_stream; }

    private:
        std::unique_ptr<PjOpus::IOpusCodec> m_opus;
        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
        pjmedia_codec_info m_info{};
        pjmedia_codec_param m_param{};
        pjmedia_transport* m_tp = nullptr;
        pjmedia_stream* m_stream = nullptr;
        pjmedia_port* m_mport = nullptr;
        int m_port = 0;
    };

    struct CallRow
    {
        const char* codec;
        const char* codecId;
        unsigned pt;
    };

    void PrintTo(const CallRow& r, std::ostream* os) { *os << r.codec; }

    class PeerCall : public testing::TestWithParam<CallRow>
    {
    };

    // The peer against the engine's kind of stream: tones go both ways, the stream's
    // telephone events and an in-band key reach the peer's report, and its recording holds
    // the stream's tone.
    TEST_P(PeerCall, CarriesTonesBothWaysAndReportsTheDigits)
    {
        const CallRow row = GetParam();
        TestSupport::TempDir dir;
        const std::string d = dir.Path().string();
        {
            // The far end: 440 Hz at 16 kHz, which the peer converts to the codec's rate.
            Utils::MsWaveWriter w(QString::fromStdString(d + "/far.wav"), Utils::MsWaveBase::CfPcm, 1, 16000);
            for (int i = 0; i < 16000 * 2; ++i)
                w.Add(static_cast<int>(8000 * std::sin(2 * c_pi * 440.0 * i / 16000)));
        }
        const int peerPort = FreePortPair();
        ASSERT_GT(peerPort, 0);

        TestSupport::ProcessResult peer;
        std::thread runner([&] {
            peer = TestSupport::RunProcess(CALLPEER_BIN,
                                           {"--port", std::to_string(peerPort), "--codec", row.codec, "--pt",
                                            std::to_string(row.pt), "--far-end", d + "/far.wav", "--record",
                                            d + "/sent.wav", "--report", d + "/peer.json", "--seconds", "4"},
                                           {}, {}, 30000);
        });
        // Bounded wait for the peer's port.
        for (int i = 0; i < 500 && !PortTaken(peerPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        std::vector<std::int16_t> heard;
        int enginePort = 0;
        {
            EngineSide engine(row.codecId, row.pt, peerPort);
            enginePort = engine.Port();
            const unsigned rate = engine.Rate(), spf = rate / 50;
            const auto start = std::chrono::steady_clock::now();
            // 2.5 s: 1000 Hz, the in-band key "5" (770 + 1336 Hz) for 200 ms at 1.2 s, then
            // RFC 2833 digits from 1.6 s.
            for (unsigned f = 0; f < 125; ++f)
            {
                std::vector<std::int16_t> pcm(spf);
                for (unsigned k = 0; k < spf; ++k)
                {
                    const double t = static_cast<double>(f * spf + k) / rate;
                    const bool key = f >= 60 && f < 70;
                    pcm[k] = static_cast<std::int16_t>(
                        key ? 6000 * (std::sin(2 * c_pi * 770 * t) + std::sin(2 * c_pi * 1336 * t))
                            : (f >= 70 && f < 75 ? 0 : 8000 * std::sin(2 * c_pi * 1000 * t)));
                }
                pjmedia_frame out{};
                out.type = PJMEDIA_FRAME_TYPE_AUDIO;
                out.buf = pcm.data();
                out.size = spf * 2;
                out.timestamp.u64 = static_cast<pj_uint64_t>(f) * spf;
                ASSERT_EQ(pjmedia_port_put_frame(engine.MediaPort(), &out), PJ_SUCCESS);
                if (f == 40)
                {
                    // Someone else on loopback sends a digit: the latched peer drops it.
                    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(static_cast<std::uint16_t>(peerPort));
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    const std::uint8_t pkt[16] = {0x80, 101, 0, 1, 0, 0, 0, 9, 0, 0, 0, 9, 9, 0x80, 0, 160};
                    for (int i = 0; i < 5; ++i)
                        ::sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                    ::close(fd);
                }
                if (f == 80)
                {
                    pj_str_t digits = pj_str(const_cast<char*>("123#"));
                    ASSERT_EQ(pjmedia_stream_dial_dtmf(engine.Stream(), &digits), PJ_SUCCESS);
                }
                std::vector<std::int16_t> in(spf, 0);
                pjmedia_frame fr{};
                fr.buf = in.data();
                fr.size = spf * 2;
                ASSERT_EQ(pjmedia_port_get_frame(engine.MediaPort(), &fr), PJ_SUCCESS);
                if (f >= 75) heard.insert(heard.end(), in.begin(), in.end());
                std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (f + 1)));
            }
            EXPECT_NEAR(ZeroCrossingHz(heard, rate), 440.0, 15.0);
        }
        runner.join();
        ASSERT_EQ(0, peer.exitCode) << peer.err;

        std::ifstream f(d + "/peer.json");
        const nlohmann::json r = nlohmann::json::parse(f);
        EXPECT_EQ("123#", r["rfc2833_digits"]);
        EXPECT_EQ("5", r["inband_digits"]);
        EXPECT_EQ(5, r["foreign_packets"]);
        EXPECT_EQ("time", r["ended_by"]);
        EXPECT_EQ(0, r["lost"]);
        // The stream sends events instead of audio while the digits play.
        EXPECT_GT(r["audio_packets_received"].get<int>(), 60);
        EXPECT_GT(r["event_packets_received"].get<int>(), 12);
        EXPECT_GT(r["packets_sent"].get<int>(), 100);
        EXPECT_FALSE(r["first_packet_ns"].is_null());
        EXPECT_EQ("127.0.0.1:" + std::to_string(enginePort), r["remote"]);

        unsigned rate = 0;
        const std::vector<std::int16_t> sent = ReadWave(d + "/sent.wav", rate);
        EXPECT_EQ(r["clock_rate"].get<unsigned>(), rate);
        ASSERT_GT(sent.size(), rate * 3 / 2);
        // The first second of the stream's signal, past the codec's start-up.
        const std::vector<std::int16_t> tone(sent.begin() + rate / 5, sent.begin() + rate);
        EXPECT_NEAR(ZeroCrossingHz(tone, rate), 1000.0, 15.0);
    }

    INSTANTIATE_TEST_SUITE_P(Codecs, PeerCall,
                             testing::Values(CallRow{"pcmu", "PCMU/8000/1", 0}, CallRow{"opus", "opus/48000/1", 105}),
                             [](const testing::TestParamInfo<CallRow>& i) { return std::string(i.param.codec); });

    // A peer on `port` playing a second of 440 Hz from `dir`, recording and reporting there.
    pid_t StartPeer(const std::string& dir, int port, const char* codec)
    {
        {
            Utils::MsWaveWriter w(QString::fromStdString(dir + "/far.wav"), Utils::MsWaveBase::CfPcm, 1, 8000);
            for (int i = 0; i < 8000; ++i) w.Add(static_cast<int>(4000 * std::sin(2 * c_pi * 440.0 * i / 8000)));
        }
        std::vector<std::string> args = {CALLPEER_BIN, "--port", std::to_string(port), "--codec", codec,
                                         "--far-end", dir + "/far.wav", "--record", dir + "/sent.wav",
                                         "--report", dir + "/peer.json", "--seconds", "60"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // SIGTERM, and the peer's wait status; -1 when it had not ended 10 s later (then killed).
    int EndPeer(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        int status = -1;
        for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) != pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!WIFEXITED(status) && !WIFSIGNALED(status))
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return status;
    }

    // SIGTERM before any packet came: the peer still ends cleanly and writes both files.
    TEST(PeerStop, SigtermEndsTheCallWithItsFiles)
    {
        TestSupport::TempDir dir;
        const std::string d = dir.Path().string();
        const int port = FreePortPair();
        ASSERT_GT(port, 0);
        const pid_t pid = StartPeer(d, port, "opus");
        ASSERT_GE(pid, 0);
        for (int i = 0; i < 500 && !PortTaken(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(PortTaken(port));
        const int status = EndPeer(pid);
        ASSERT_NE(-1, status) << "the peer did not end on SIGTERM";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        std::ifstream f(d + "/peer.json");
        const nlohmann::json r = nlohmann::json::parse(f);
        EXPECT_EQ("signal", r["ended_by"]);
        EXPECT_TRUE(r["first_packet_ns"].is_null());
        EXPECT_EQ("", r["remote"]);
        // A recording with its header and no samples.
        EXPECT_EQ(static_cast<std::uintmax_t>(Utils::MsWaveBase::c_headerSize),
                  boost::filesystem::file_size(d + "/sent.wav"));
    }
}

namespace
{
    // Hand-made PCMU packets from one socket: the peer latches on it and answers there.
    class RawSender
    {
    public:
        explicit RawSender(int port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
        {
            m_to.sin_family = AF_INET;
            m_to.sin_port = htons(static_cast<std::uint16_t>(port));
            m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        ~RawSender() { ::close(m_fd); }
        RawSender(const RawSender&) = delete;
        RawSender& operator=(const RawSender&) = delete;

        void Send(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts)
        {
            std::uint8_t p[12 + 160];
            std::memset(p, 0xff, sizeof(p));
            p[0] = 0x80;
            p[1] = 0;
            const std::uint16_t s = htons(seq);
            const std::uint32_t t = htonl(ts), c = htonl(ssrc);
            std::memcpy(p + 2, &s, 2);
            std::memcpy(p + 4, &t, 4);
            std::memcpy(p + 8, &c, 4);
            ::sendto(m_fd, p, sizeof(p), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
        }

    private:
        int m_fd;
        sockaddr_in m_to{};
    };
}

// Stretches without packets: a stall (the timestamps go on frame by frame) and a rebuilt
// stream (a new source) are gaps; leaving out silent frames (the timestamps moved on by the
// pause) is silence. Bursts of 20 ms packets with 200 ms pauses, on the peer's clock.
TEST(PeerGaps, StallsAndNewSourcesAreGapsSilenceIsMarked)
{
    TestSupport::TempDir dir;
    const std::string d = dir.Path().string();
    {
        Utils::MsWaveWriter w(QString::fromStdString(d + "/far.wav"), Utils::MsWaveBase::CfPcm, 1, 8000);
        for (int i = 0; i < 8000; ++i) w.Add(static_cast<int>(4000 * std::sin(2 * c_pi * 440.0 * i / 8000)));
    }
    const int port = FreePortPair();
    ASSERT_GT(port, 0);
    TestSupport::ProcessResult peer;
    std::thread runner([&] {
        peer = TestSupport::RunProcess(CALLPEER_BIN, {"--port", std::to_string(port), "--codec", "pcmu", "--far-end",
                                                      d + "/far.wav", "--record", d + "/sent.wav", "--report",
                                                      d + "/peer.json", "--seconds", "3"},
                                       {}, {}, 20000);
    });
    for (int i = 0; i < 500 && !PortTaken(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(PortTaken(port));

    struct Pause { std::uint32_t ssrc; std::uint32_t tsStep; bool silence; };
    // After each burst: the next burst's source and its first timestamp step (frames).
    const Pause pauses[] = {
        {1, 1, false},     // stall
        {1, 11, true},     // silent frames left out
        {2, 1, false},     // new source
    };
    RawSender s(port);
    std::uint16_t seq = 0;
    std::uint32_t ts = 0, ssrc = 1;
    auto burst = [&] {
        for (int i = 0; i < 5; ++i)
        {
            s.Send(ssrc, seq++, ts);
            ts += 160;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    burst();
    for (const Pause& p : pauses)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ssrc = p.ssrc;
        ts += (p.tsStep - 1) * 160;
        burst();
    }
    runner.join();
    ASSERT_EQ(0, peer.exitCode) << peer.err;
    std::ifstream f(d + "/peer.json");
    const nlohmann::json r = nlohmann::json::parse(f);
    // A loaded machine may add short gaps inside a burst: only the pauses are looked at.
    std::vector<nlohmann::json> long_gaps;
    for (const nlohmann::json& g : r["gaps"])
        if (g["ms"].get<double>() >= 150.0) long_gaps.push_back(g);
    ASSERT_EQ(3u, long_gaps.size()) << r["gaps"].dump();
    for (std::size_t i = 0; i < 3; ++i)
    {
        const nlohmann::json& g = long_gaps[i];
        EXPECT_EQ(pauses[i].silence, g["silence"].get<bool>()) << i << ": " << g.dump();
        // Bounded below by the pause itself; the scheduler may add to it.
        EXPECT_GE(g["ms"].get<double>(), 195.0) << i;
        EXPECT_LT(g["ms"].get<double>(), 1000.0) << i;
    }
}

// The peer's own timer as the reference for a machine that kept real time: stopped for
// 200 ms in mid-call, it reports one overrun (when the send was due, at least the stop's
// length late), and not the sends that caught up after it.
TEST(PeerTimer, AStopIsOneOverrunOfItsLength)
{
    TestSupport::TempDir dir;
    const std::string d = dir.Path().string();
    const int port = FreePortPair();
    ASSERT_GT(port, 0);
    const pid_t pid = StartPeer(d, port, "pcmu");
    ASSERT_GE(pid, 0);
    for (int i = 0; i < 500 && !PortTaken(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool listening = PortTaken(port);
    std::uint64_t stopNs = 0, contNs = 0;
    if (listening)
    {
        // One packet and the peer sends every 20 ms from then on.
        RawSender(port).Send(1, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopNs = CallPeer::MonotonicNs();
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        contNs = CallPeer::MonotonicNs();
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int status = EndPeer(pid);
    ASSERT_NE(-1, status) << "the peer did not end on SIGTERM";
    ASSERT_TRUE(listening);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream f(d + "/peer.json");
    const nlohmann::json r = nlohmann::json::parse(f);
    // About 40 sends over the 0.8 s, those due in the stop caught up after it; a busy machine
    // may hold the peer past its lag bound, and the sends due then are not made.
    EXPECT_GT(r["timed_sends"].get<std::uint64_t>(), 15u);
    // The send due last before the stop took hold, or first in it, was made after the continue,
    // about 200 ms late; the sends due after it caught up and count for nothing. A busy machine
    // may add overruns of its own, and one that began before the stop runs on into it: the
    // overrun is the one send due before the continue and made after it.
    std::vector<nlohmann::json> inStop;
    for (const nlohmann::json& o : r["timer_overruns"])
    {
        const std::uint64_t due = o["due_ns"].get<std::uint64_t>();
        const double made = static_cast<double>(due) + o["ms"].get<double>() * 1e6;
        if (due < contNs && made >= static_cast<double>(contNs) && o["ms"].get<double>() >= 100.0) inStop.push_back(o);
    }
    ASSERT_EQ(1u, inStop.size()) << r["timer_overruns"].dump();
    EXPECT_LT(inStop[0]["due_ns"].get<std::uint64_t>(), stopNs + 45'000'000) << inStop[0].dump();
    EXPECT_GE(inStop[0]["ms"].get<double>(), 150.0) << inStop[0].dump();
    EXPECT_LT(inStop[0]["ms"].get<double>(), 5000.0) << inStop[0].dump();
}
