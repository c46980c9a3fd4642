// Where a call's RTP and RTCP go when others send to its ports: the engine's stream over real
// UDP on loopback, a peer (the remote SDP's address), a stranger and a third source, each a
// pair of plain sockets (RTP, RTCP on the port above).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "VdiSonorel/PjClasses.h"
#include "VdiSonorel/RtpLatchTransport.h"

namespace
{
    using VdiSonorel::RtpLatchStat;

    // Two UDP sockets on 127.0.0.1, RTP on an even port and RTCP on the one above.
    class UdpPair
    {
    public:
        UdpPair()
        {
            for (int tries = 0; tries < 100 && m_rtp < 0; ++tries)
            {
                // The even offset added to 20000 gives ports 20000 to 39998, leaving the odd port
                // above for RTCP. For pid 1001 on the first try the sum is 31031; modulo 20000
                // that is 11031, / 2 * 2 rounds it down to 11030, and the port is 31030. Both
                // tries and s_next grow with each attempt, so the next one starts 4 higher.
                const int port = 20000 + static_cast<int>((::getpid() * 31 + tries * 2 + 2 * (s_next++)) % 20000) / 2 * 2;
                // The RTCP port is tried only once the RTP port is bound, so b stays -1 when a
                // failed.
                const int a = Bind(port), b = a >= 0 ? Bind(port + 1) : -1;
                if (a >= 0 && b >= 0)
                {
                    m_rtp = a;
                    m_rtcp = b;
                    m_port = port;
                }
                else
                {
                    // Half a pair is useless: whichever socket did bind is closed before the next
                    // attempt, or its descriptor would leak and its port stay taken.
                    if (a >= 0) ::close(a);
                    if (b >= 0) ::close(b);
                }
            }
        }
        ~UdpPair()
        {
            if (m_rtp >= 0) ::close(m_rtp);
            if (m_rtcp >= 0) ::close(m_rtcp);
        }
        // The destructor closes the descriptors, so a copy would close them a second time.
        UdpPair(const UdpPair&) = delete;
        UdpPair& operator=(const UdpPair&) = delete;

        // Both descriptors are stored together, so checking the RTP one answers for the pair. It
        // is false when 100 attempts found no free pair.
        bool Ok() const { return m_rtp >= 0; }
        int Port() const { return m_port; }

        void Send(bool rtcp, const std::vector<std::uint8_t>& pkt, int toPort) const
        {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(toPort));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::sendto(rtcp ? m_rtcp : m_rtp, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }

        // Whether a datagram arrives on one of the two within the time (read and dropped).
        bool Arrives(bool rtcp, int ms) const
        {
            // A timeout (0) and a poll error (-1) both count as nothing arrived. One call takes
            // one datagram off the socket, so a second datagram in the queue is still there for
            // the next call.
            pollfd p{rtcp ? m_rtcp : m_rtp, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return false;
            std::uint8_t buf[2048];
            return ::recv(p.fd, buf, sizeof(buf), 0) >= 0;
        }

        void Drain() const
        {
            // The zero timeout makes each check immediate. RTCP is looked at once the RTP queue is
            // empty, and the loop ends when neither socket has anything queued.
            while (Arrives(false, 0) || Arrives(true, 0)) {}
        }

    private:
        static int Bind(int port)
        {
            // A failed socket() needs no branch of its own: bind refuses the invalid descriptor
            // and the result is -1 as for a taken port.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
            ::close(fd);
            return -1;
        }

        // Shared by the pairs of the process, so the fixture's three pairs do not begin their
        // search at the same port.
        static inline unsigned s_next = 0;
        int m_rtp = -1;
        int m_rtcp = -1;
        int m_port = 0;
    };

    // The numeric value also picks the sender's steady SSRC in Run: 0x1000 for Peer, 0x1001 for
    // Stranger and 0x1002 for Third.
    enum class Src
    {
        Peer,
        Stranger,
        Third
    };

    enum class Kind
    {
        RtpSteady,          // PCMU (the call's payload type) with one SSRC
        RtpChangingSsrc,    // PCMU, a new SSRC each packet
        RtpOtherPt,         // payload type 8, which the call did not negotiate, one SSRC
        RtpRandom,          // random headers: payload types, CSRC counts, extension and padding bits, lengths
        RtcpSteady,         // receiver reports with one SSRC
        RtcpRandom,         // RTCP-looking: version 2, packet types 200-207, random SSRCs and bodies
    };

    struct Step
    {
        Src from;
        Kind kind;
        unsigned count;
    };

    // One scenario: the steps run in order on a fresh call, then the call's own RTP must reach
    // rtpTo and its RTCP rtcpTo. The name becomes part of the gtest name, so it has to be unique
    // and made of letters, digits and underscores.
    struct LatchCase
    {
        const char* name;
        std::vector<Step> steps;
        Src rtpTo;
        Src rtcpTo;
    };

    // gtest finds this by argument-dependent lookup when it prints the parameter; without it the
    // struct would be shown as raw bytes.
    void PrintTo(const LatchCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    // The port in the m= line is the RTP port. There is no a=rtcp line, so RTCP is expected on the
    // port above, which is how UdpPair binds its sockets. Payload types 0 and 101 are the ones
    // listed, which makes type 8 a foreign one in the tests.
    std::string Sdp(int port)
    {
        return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio {} RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n",
                           port);
    }

    void Put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v)
    {
        // Network byte order, highest byte first: 0x00001001 is stored as 00 00 10 01.
        for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }

    // The generator has a fixed seed and each test has its own instance, so a case sends the same
    // "random" bytes in each run and a failure can be repeated.
    class Packets
    {
    public:
        std::vector<std::uint8_t> Make(Kind kind, std::uint32_t steadySsrc)
        {
            // One counter serves all kinds and senders. When a step changes the source, the
            // sequence numbers carry on from the previous source instead of starting again.
            ++m_seq;
            switch (kind)
            {
            case Kind::RtpSteady:
            case Kind::RtpChangingSsrc:
            case Kind::RtpOtherPt:
            {
                // A 12-byte header and 160 bytes of PCMU silence (0xff), which is 20 ms at 8000
                // Hz.
                std::vector<std::uint8_t> p(12 + 160, 0xff);
                // Version 2 with no padding, extension or CSRC entries, so the payload begins
                // right after the 12 bytes.
                p[0] = 0x80;
                p[1] = kind == Kind::RtpOtherPt ? 8 : 0;
                p[2] = static_cast<std::uint8_t>(m_seq >> 8);
                p[3] = static_cast<std::uint8_t>(m_seq);
                // The timestamp moves by one frame per sequence number: packet 3 carries 480.
                Put32(p, 4, m_seq * 160u);
                Put32(p, 8, kind == Kind::RtpChangingSsrc ? m_rand() : steadySsrc);
                return p;
            }
            case Kind::RtpRandom:
            {
                // The length runs from 12 to 1412 bytes, so the fixed header is always there.
                std::vector<std::uint8_t> p(12 + m_rand() % 1401);
                for (auto& b : p) b = static_cast<std::uint8_t>(m_rand());
                // The top two bits are forced to version 2 while padding, extension and CSRC count
                // stay random. The header may therefore promise more than the packet holds: a
                // count of 15 asks for 60 bytes after the header, even in a 12-byte packet.
                p[0] = static_cast<std::uint8_t>(0x80 | (p[0] & 0x3f));
                return p;
            }
            case Kind::RtcpSteady:
            {
                // The smallest receiver report, with no report blocks. RTCP gives its length in
                // 32-bit words minus one, so these 8 bytes are 2 words and the field is 1.
                std::vector<std::uint8_t> p(8, 0);
                p[0] = 0x80;
                p[1] = 201;
                p[3] = 1;
                Put32(p, 4, steadySsrc);
                return p;
            }
            case Kind::RtcpRandom:
            {
                // From 8 to 207 bytes. The length field stays random and need not match the real
                // size.
                std::vector<std::uint8_t> p(8 + m_rand() % 200);
                for (auto& b : p) b = static_cast<std::uint8_t>(m_rand());
                p[0] = static_cast<std::uint8_t>(0x80 | (p[0] & 0x3f));
                p[1] = static_cast<std::uint8_t>(200 + m_rand() % 8);
                return p;
            }
            }
            return {};
        }

    private:
        std::mt19937 m_rand{38};
        std::uint32_t m_seq = 0;
    };

    class RtpLatch : public ::testing::TestWithParam<LatchCase>
    {
    protected:
        void SetUp() override
        {
            // Paired with pj_shutdown in TearDown.
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            m_savedLogLevel = pj_log_get_level();
            pj_log_set_level(3);
            // The hook and the log level are process-wide. Both are saved here and put back in
            // TearDown, so tests that run later in the same process find them unchanged.
            m_savedRegHook = pjmedia_audio_codecs_reg_hook;
            pjmedia_audio_codecs_reg_hook = nullptr;
            // The sockets come first because the remote SDP below needs the peer's real port.
            for (const UdpPair* p : {&m_peer, &m_stranger, &m_third}) ASSERT_TRUE(p->Ok());
            // The order matters: each object is built from references to earlier ones, the stream
            // from the endpoint, the transport and the stream info.
            m_pool = std::make_unique<VdiSonorel::PjCachingPool>();
            m_endpt = std::make_unique<VdiSonorel::PjMediaEndpt>(*m_pool);
            m_codecs = std::make_unique<VdiSonorel::PjCodecs>(*m_endpt);
            m_transp = std::make_unique<VdiSonorel::MediaUdpTransp>(*m_endpt);
            m_info = std::make_unique<VdiSonorel::PjStreamInfo>(m_endpt->Get(), Sdp(8100), Sdp(m_peer.Port()));
            m_stream = std::make_unique<VdiSonorel::PjMediaStream>(*m_endpt, *m_transp, *m_info);
            m_stream->Start();
            // The packets are sent to the ports the transport reports, not to the 8100 written in
            // the local SDP, so the test does not depend on the two being equal.
            m_rtpPort = pj_sockaddr_get_port(&m_transp->Info().sock_info.rtp_addr_name);
            m_rtcpPort = pj_sockaddr_get_port(&m_transp->Info().sock_info.rtcp_addr_name);
        }

        void TearDown() override
        {
            // The reverse of the order in SetUp, so nothing is destroyed while an object built on
            // it is still there. pj_shutdown comes last, after the pool is gone.
            m_stream.reset();
            m_info.reset();
            m_transp.reset();
            m_codecs.reset();
            m_endpt.reset();
            m_pool.reset();
            pjmedia_audio_codecs_reg_hook = m_savedRegHook;
            pj_log_set_level(m_savedLogLevel);
            pj_shutdown();
        }

        const UdpPair& Of(Src s) const { return s == Src::Peer ? m_peer : s == Src::Stranger ? m_stranger : m_third; }

        // Asks the stream for its transport, so the counters are those of the transport that
        // carries this call.
        RtpLatchStat Stat() const { return VdiSonorel::RtpLatchTransportGetStat(pjmedia_stream_get_transport(m_stream->Get())); }

        // Sends in small batches, each handled by the transport before the next (bounded).
        void Run(const Step& step)
        {
            const bool rtcp = step.kind == Kind::RtcpSteady || step.kind == Kind::RtcpRandom;
            // Fixed per sender, so the steady kinds show one SSRC over a whole step and different
            // senders never share one. The changing and random kinds ignore it.
            const std::uint32_t ssrc = 0x1000u + static_cast<std::uint32_t>(step.from);
            for (unsigned i = 0; i < step.count; ++i)
            {
                Of(step.from).Send(rtcp, m_packets.Make(step.kind, ssrc), rtcp ? m_rtcpPort : m_rtpPort);
                ++(rtcp ? m_rtcpSent : m_rtpSent);
                // Waits after every eighth packet and after the last: 20 packets give waits after
                // 8, 16 and 20. Small batches keep the socket's receive buffer from overflowing,
                // and the last wait keeps the order between steps, on which a latch by the first
                // sender depends.
                if (i % 8 == 7 || i + 1 == step.count) WaitHandled();
            }
        }

        // Compares totals since the start of the test, as the counters are not reset between
        // steps. It gives up quietly after 400 rounds of 5 ms, about 2 s; the test body then
        // asserts the same counts.
        void WaitHandled()
        {
            for (int i = 0; i < 400; ++i)
            {
                const RtpLatchStat s = Stat();
                if (s.m_rtpSeen >= m_rtpSent && s.m_rtcpSeen >= m_rtcpSent) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }

        // A few loud frames through the stream's port: PCMU over RTP to wherever the call sends.
        void SendAudio()
        {
            pjmedia_port* port = m_stream->GetPort();
            // One frame of the port's own size, holding a 440 Hz tone of amplitude 8000.
            std::vector<pj_int16_t> pcm(PJMEDIA_PIA_SPF(&port->info));
            for (std::size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<pj_int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
            for (int i = 0; i < 5; ++i)
            {
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = pcm.data();
                f.size = pcm.size() * sizeof(pj_int16_t);
                // Each frame starts where the last one ended: with 160 samples the timestamps are
                // 0, 160, 320, 480 and 640.
                f.timestamp.u64 = static_cast<pj_uint64_t>(i) * pcm.size();
                ASSERT_EQ(pjmedia_port_put_frame(port, &f), PJ_SUCCESS);
            }
        }

        UdpPair m_peer, m_stranger, m_third;
        Packets m_packets;
        unsigned m_rtpSent = 0, m_rtcpSent = 0;
        int m_rtpPort = 0, m_rtcpPort = 0;
        decltype(pjmedia_audio_codecs_reg_hook) m_savedRegHook = nullptr;
        int m_savedLogLevel = 0;
        std::unique_ptr<VdiSonorel::PjCachingPool> m_pool;
        std::unique_ptr<VdiSonorel::PjMediaEndpt> m_endpt;
        std::unique_ptr<VdiSonorel::PjCodecs> m_codecs;
        std::unique_ptr<VdiSonorel::MediaUdpTransp> m_transp;
        std::unique_ptr<VdiSonorel::PjStreamInfo> m_info;
        std::unique_ptr<VdiSonorel::PjMediaStream> m_stream;
    };

    // Taken from the pjmedia configuration, so the cases follow the threshold of the build. Cases
    // at the exact count and at one less pin it from both sides.
    constexpr unsigned c_rtpProbation = PJMEDIA_RTP_NAT_PROBATION_CNT;
    constexpr unsigned c_rtcpProbation = PJMEDIA_RTCP_NAT_PROBATION_CNT;

    // Multiples such as 5 * c_rtpProbation go well past the threshold, so a case that expects no
    // move cannot pass merely by stopping too early.
    const LatchCase c_cases[] = {
        {"RandomRtpAndRtcpBeforeThePeerMoveNothing",
         {{Src::Stranger, Kind::RtpRandom, 400}, {Src::Stranger, Kind::RtcpRandom, 200}}, Src::Peer, Src::Peer},
        {"ThePayloadTypeWithChangingSsrcsMovesNothing", {{Src::Stranger, Kind::RtpChangingSsrc, 5 * c_rtpProbation}},
         Src::Peer, Src::Peer},
        {"AnotherPayloadTypeWithOneSsrcMovesNothing", {{Src::Stranger, Kind::RtpOtherPt, 5 * c_rtpProbation}},
         Src::Peer, Src::Peer},
        {"OneShortOfTheProbationMovesNothing", {{Src::Stranger, Kind::RtpSteady, c_rtpProbation - 1}}, Src::Peer,
         Src::Peer},
        // A peer behind NAT: RTCP follows to the port above the new RTP address.
        {"ASteadySourceBeforeThePeerTakesRtpAfterTheProbation", {{Src::Stranger, Kind::RtpSteady, c_rtpProbation}},
         Src::Stranger, Src::Stranger},
        {"APacketOfThePeerLatchesTheCall",
         {{Src::Peer, Kind::RtpSteady, 1}, {Src::Stranger, Kind::RtpSteady, 5 * c_rtpProbation}}, Src::Peer,
         Src::Peer},
        {"APeerPacketOfAnotherPayloadTypeDoesNotLatch",
         {{Src::Peer, Kind::RtpOtherPt, 3}, {Src::Stranger, Kind::RtpSteady, c_rtpProbation}}, Src::Stranger,
         Src::Stranger},
        {"TheSwitchedAddressIsLatched",
         {{Src::Stranger, Kind::RtpSteady, c_rtpProbation}, {Src::Third, Kind::RtpSteady, 5 * c_rtpProbation}},
         Src::Stranger, Src::Stranger},
        {"ASteadyRtcpSourceBeforeThePeersRtcpTakesRtcpOnly", {{Src::Stranger, Kind::RtcpSteady, c_rtcpProbation}},
         Src::Peer, Src::Stranger},
        {"OneShortOfTheRtcpProbationMovesNothing", {{Src::Stranger, Kind::RtcpSteady, c_rtcpProbation - 1}},
         Src::Peer, Src::Peer},
        {"RtcpOfThePeerLatchesRtcp",
         {{Src::Peer, Kind::RtcpSteady, 1}, {Src::Stranger, Kind::RtcpSteady, 5 * c_rtcpProbation}}, Src::Peer,
         Src::Peer},
        {"LatchedRtcpStaysWhenRtpSwitches",
         {{Src::Peer, Kind::RtcpSteady, 1}, {Src::Stranger, Kind::RtpSteady, c_rtpProbation}}, Src::Stranger,
         Src::Peer},
        {"AFloodAfterThePeerMovesNothing",
         {{Src::Peer, Kind::RtpSteady, 1},
          {Src::Peer, Kind::RtcpSteady, 1},
          {Src::Stranger, Kind::RtpRandom, 200},
          {Src::Stranger, Kind::RtcpRandom, 100},
          {Src::Stranger, Kind::RtpSteady, 3 * c_rtpProbation},
          {Src::Stranger, Kind::RtcpSteady, 3 * c_rtcpProbation}},
         Src::Peer, Src::Peer},
    };

    const char* Name(Src s)
    {
        return s == Src::Peer ? "peer" : s == Src::Stranger ? "stranger" : "third";
    }
}

TEST_P(RtpLatch, WhereRtpAndRtcpGo)
{
    const LatchCase& c = GetParam();
    for (const Step& s : c.steps) Run(s);
    const RtpLatchStat stat = Stat();
    // A lost packet could make "nothing moved" true for the wrong reason, so the destinations are
    // checked only if the transport counted everything that was sent.
    ASSERT_GE(stat.m_rtpSeen, m_rtpSent) << "not every packet arrived";
    ASSERT_GE(stat.m_rtcpSeen, m_rtcpSent) << "not every packet arrived";
    // The stream has been running since SetUp and may already have sent packets, some to an
    // address used before a switch. They are dropped so that the checks below see what is sent
    // from here on.
    for (const UdpPair* p : {&m_peer, &m_stranger, &m_third}) p->Drain();

    SendAudio();
    // Makes the stream send RTCP now, instead of the test waiting for the regular report.
    ASSERT_EQ(pjmedia_stream_send_rtcp_sdes(m_stream->Get()), PJ_SUCCESS);
    // Both are sent before the calls return: the expected one is waited for (bounded), then
    // the others had their time.
    EXPECT_TRUE(Of(c.rtpTo).Arrives(false, 2000)) << "no RTP at the " << Name(c.rtpTo);
    EXPECT_TRUE(Of(c.rtcpTo).Arrives(true, 2000)) << "no RTCP at the " << Name(c.rtcpTo);
    // Two of the three sources are unexpected for RTP and two for RTCP, so a passing case spends 4
    // waits of 50 ms here, about 200 ms.
    for (Src s : {Src::Peer, Src::Stranger, Src::Third})
    {
        if (s != c.rtpTo) { EXPECT_FALSE(Of(s).Arrives(false, 50)) << "RTP at the " << Name(s); }
        if (s != c.rtcpTo) { EXPECT_FALSE(Of(s).Arrives(true, 50)) << "RTCP at the " << Name(s); }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpLatch, ::testing::ValuesIn(c_cases),
                         [](const ::testing::TestParamInfo<LatchCase>& i) { return std::string(i.param.name); });
