// RTP streams end to end: real UDP on loopback between a stream of the engine and a plain
// socket of the test, the stream's audio through the bridge to the clocked test device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exceptions.h"
#include "MediaFixture.h"
#include "PjShared/LogLines.h"
#include "Support/LoopbackSocket.h"
#include "Support/ProgramName.h"
#include "Utils/StringUtils.h"

using namespace VdiSonorelTest;
using ::testing::HasSubstr;

namespace
{
    // Registered during static initialisation, before the tests run. gtest takes ownership and
    // deletes the environment; the variable exists just for the side effect of its initialiser.
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    // The header fields the tests compare, in host byte order. A pt of -1 marks a packet that has
    // not been parsed.
    struct Rtp
    {
        int pt = -1;
        std::uint16_t seq = 0;
        std::uint32_t ts = 0;
        int srcPort = 0;
        std::vector<std::uint8_t> payload;
    };

    // A UDP socket on 127.0.0.1 that plays the far end of a call.
    class FarEnd
    {
    public:
        FarEnd() : m_port(m_sock.BindLoopback()) {}

        int Port() const { return m_port; }

        // The next datagram within timeoutMs.
        boost::optional<Rtp> Receive(int timeoutMs)
        {
            // None means no usable packet: a timeout, a socket error or a datagram shorter than
            // the 12-byte RTP header. A short datagram ends the call at once, even with time left.
            pollfd p{m_sock.Fd(), POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return boost::none;
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(m_sock.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) return boost::none;
            Rtp r;
            // The top bit of this byte is the marker, not part of the type: 0xe5 is type 101 with
            // the marker set.
            r.pt = buf[1] & 0x7f;
            r.seq = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
            r.ts = (std::uint32_t(buf[4]) << 24) | (std::uint32_t(buf[5]) << 16) | (std::uint32_t(buf[6]) << 8) | buf[7];
            r.srcPort = ntohs(from.sin_port);
            // Each CSRC entry takes 4 bytes after the fixed header, so with two of them the
            // payload starts at byte 20.
            const int cc = buf[0] & 0x0f;
            r.payload.assign(buf + 12 + 4 * cc, buf + n);
            return r;
        }

        // Sends 20 ms of one repeated PCMU code from the socket whose port the remote SDP names,
        // so the stream sees it coming from the expected address. The SSRC is constant, which
        // makes successive packets one source; the caller must advance seq by 1 and ts by 160.
        void SendPcmu(int toPort, std::uint16_t seq, std::uint32_t ts, std::uint8_t sample)
        {
            std::uint8_t pkt[12 + 160];
            pkt[0] = 0x80;
            pkt[1] = 0;
            pkt[2] = static_cast<std::uint8_t>(seq >> 8);
            pkt[3] = static_cast<std::uint8_t>(seq);
            for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
            const std::uint32_t ssrc = 0x12345678;
            for (int i = 0; i < 4; ++i) pkt[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
            std::fill(pkt + 12, pkt + sizeof(pkt), sample);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(toPort));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::sendto(m_sock.Fd(), pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }

    private:
        // Must stay above m_port: members are initialised in the order of declaration, and m_port
        // is the result of binding this socket.
        TestSupport::LoopbackSocket m_sock{SOCK_DGRAM};
        int m_port;
    };

    std::string Sdp(int port, bool withEvents)
    {
        return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio {} RTP/AVP 0{}\r\na=rtpmap:0 PCMU/8000\r\n{}a=sendrecv\r\n",
                           port, withEvents ? " 101" : "",
                           withEvents ? "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n" : "");
    }

    // The local SDP always says 8100, whichever port the stream ends up with; the tests read the
    // real one from the log. Both SDPs list telephone-event or neither does.
    SonorelControl::StreamStartData StartData(const std::string& name, int remotePort, bool withEvents = true)
    {
        SonorelControl::StreamStartData d;
        d.m_name = name;
        d.m_localSdp = Sdp(8100, withEvents);
        d.m_remoteSdp = Sdp(remotePort, withEvents);
        return d;
    }

    // A port of 0.0.0.0 taken by a plain socket of the test.
    class TakenPort
    {
    public:
        // Holds the port until destruction. Binding to INADDR_ANY makes it collide with a later
        // bind of the same port on any local address.
        explicit TakenPort(int port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        ~TakenPort() { ::close(m_fd); }
        bool Ok() const { return m_ok; }

    private:
        int m_fd;
        bool m_ok = false;
    };

    // The probe socket is closed on return, so the answer holds for that moment and the port is
    // left as it was.
    bool PortFree(int port)
    {
        TakenPort p(port);
        return p.Ok();
    }

    // The stream's transport line names its RTP and RTCP ports.
    bool TransportLine(const PjSharedTest::LogLines& lines, const std::string& name, int rtp)
    {
        // Exactly one such line must exist, with RTCP on the port above RTP: for 8102 it must
        // contain ":8102, RTCP " and ":8103".
        const auto l = lines.With("Stream '" + name + "' transport RTP ");
        return l.size() == 1 && l[0].find(":" + std::to_string(rtp) + ", RTCP ") != std::string::npos &&
               l[0].find(":" + std::to_string(rtp + 1)) != std::string::npos;
    }

    // Polls every 10 ms. The check after the deadline catches a condition that became true during
    // the last sleep, and gives one try even with a timeout of 0.
    template <class F>
    bool WaitUntil(F f, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
}

TEST(RtpStream, PcmuOutDtmfOutAndPcmuInToTheDevice)
{
    // Declared before the media object, so it exists during that object's whole life, start and
    // teardown included.
    PjSharedTest::LogLines lines;
    MediaOnThread m;
    FarEnd far;
    m.Run([&] { m.Media().StartStream(StartData("call1", far.Port())); });
    ASSERT_EQ(m.Media().StreamCount(), 1u) << "stream not added";
    EXPECT_EQ(lines.Count("Info|AddStream 'call1'"), 1u);
    const auto started = lines.With("StreamStarted 'call1' stream-info from SDP: ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_THAT(started[0], HasSubstr("Codec PCMU/8000 (ch = 1; pt = 0; AUDIO); PT out 0; PT in 0; PT event out 101"));
    EXPECT_THAT(started[0], HasSubstr("SSRC 0x"));
    EXPECT_EQ(lines.Count("Stream 'call1' transport RTP "), 1u);
    EXPECT_EQ(lines.Count(":8100, RTCP "), 1u);
    EXPECT_FALSE(PortFree(8101)) << "RTCP port not bound";

    // Payload type 0 from port 8100, one 20 ms frame per packet.
    std::vector<Rtp> got;
    while (got.size() < 10)
    {
        auto r = far.Receive(2000);
        ASSERT_TRUE(r) << "no RTP after " << got.size() << " packets";
        got.push_back(*r);
    }
    for (std::size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].pt, 0);
        EXPECT_EQ(got[i].srcPort, 8100);
        EXPECT_EQ(got[i].payload.size(), 160u);
        if (i > 0)
        {
            // The subtraction is modulo 2^32, so it also holds when the timestamp wraps: from
            // 4294967200 to 64 is still 160.
            EXPECT_EQ(got[i].ts - got[i - 1].ts, 160u);
        }
    }

    // RFC 2833: events 1, 2, 11 in order, each ending with end packets.
    SonorelControl::DtmfData dtmf;
    dtmf.m_streamName = "call1";
    dtmf.m_digits = "12#";
    m.Run([&] { m.Media().SendDtmf(dtmf); });
    std::vector<int> events;
    std::set<int> ended;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends when three different events have finished or after 5 s. A receive that times out just
    // goes round again.
    while (ended.size() < 3 && std::chrono::steady_clock::now() < end)
    {
        auto r = far.Receive(500);
        // Audio packets keep arriving between the events and are passed over. An event payload has
        // 4 bytes: the first is the event number, and the top bit of the second marks its end.
        if (!r || r->pt != 101 || r->payload.size() < 4) continue;
        const int ev = r->payload[0];
        // An event is repeated over many packets, so a number is noted only when it differs from
        // the last one. The same digit twice in a row would show up once, which is why the digits
        // here differ; '#' is event 11.
        if (events.empty() || events.back() != ev) events.push_back(ev);
        if (r->payload[1] & 0x80) ended.insert(ev);
    }
    EXPECT_EQ(events, (std::vector<int>{1, 2, 11}));
    EXPECT_EQ(ended, (std::set<int>{1, 2, 11}));

    // Loud PCMU sent into port 8100 is played by the device.
    const std::uint64_t before = TestSnd().loudPlayedFrames.load();
    // At most 150 packets 20 ms apart, so about 3 s, with an early exit once the device has played
    // enough.
    bool heard = false;
    for (int i = 0; i < 150 && !heard; ++i)
    {
        // Sequence and timestamp advance like a real 20 ms stream. The code 0x10 decodes to a
        // magnitude of 15996, far above silence.
        far.SendPcmu(8100, static_cast<std::uint16_t>(1000 + i), 5000u + 160u * i, 0x10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Measured against the count taken before sending, so loud frames played earlier do not
        // count; more than 5 new ones are needed.
        heard = TestSnd().loudPlayedFrames.load() > before + 5;
    }
    EXPECT_TRUE(heard);

    m.Run([&] { m.Media().RemoveStream("call1", false); });
    EXPECT_EQ(m.Media().StreamCount(), 0u);
}

TEST(RtpStream, PortsAreEvenPairsFrom8100AndTakenOnesAreSkipped)
{
    PjSharedTest::LogLines lines;
    MediaOnThread m;
    FarEnd far;
    {
        // 8101 taken: the first pair is not free.
        TakenPort rtcp(8101);
        // With 8101 held, 8100 alone could still be bound, but a stream needs both. So "a" gets
        // 8102 and 8103, and "b" gets 8104 and 8105.
        ASSERT_TRUE(rtcp.Ok());
        m.Run([&] { m.Media().StartStream(StartData("a", far.Port())); });
        m.Run([&] { m.Media().StartStream(StartData("b", far.Port())); });
    }
    EXPECT_TRUE(TransportLine(lines, "a", 8102));
    EXPECT_TRUE(TransportLine(lines, "b", 8104));
    // The inner scope has ended and released 8101. The search starts again from the bottom, so "c"
    // gets 8100 instead of carrying on at 8106.
    m.Run([&] { m.Media().StartStream(StartData("c", far.Port())); });
    EXPECT_TRUE(TransportLine(lines, "c", 8100));
    m.Run([&] {
        m.Media().RemoveStream("a", false);
        m.Media().RemoveStream("b", false);
        m.Media().RemoveStream("c", false);
    });
    // pjmedia's I/O queue lets go of a closed socket on its worker thread.
    EXPECT_TRUE(WaitUntil([] { return PortFree(8100) && PortFree(8102) && PortFree(8104); }, 3000));
}

TEST(RtpStream, NoFreePortGivesTheTransportError)
{
    PjSharedTest::LogLines lines;
    std::vector<std::unique_ptr<TakenPort>> taken;
    // Takes the even ports 8100 to 8298, one of each of the 100 pairs. The odd ones can stay free,
    // because a pair without its RTP port is no use.
    for (int port = 8100; port < 8300; port += 2) taken.push_back(std::make_unique<TakenPort>(port));
    MediaOnThread m;
    FarEnd far;
    m.Run([&] { m.Media().StartStream(StartData("full", far.Port())); });
    EXPECT_EQ(m.Media().StreamCount(), 0u);
    EXPECT_EQ(lines.Count("Error|Stream 'full' create error: Unable to create udp media transport!"), 1u)
        << ::testing::PrintToString(lines.With("create error"));
    // A failed first stream does not keep the sound device open.
    EXPECT_EQ(m.Media().Bridge(), nullptr);
    EXPECT_EQ(TestSnd().openStreams.load(), 0);
}

TEST(RtpStream, RequestErrors)
{
    PjSharedTest::LogLines lines;
    FarEnd far;
    {
        // The argument leaves the media without a driver. The scope ends this object before the
        // normal one is made.
        MediaOnThread noDriver(false);
        noDriver.Run([&] { noDriver.Media().StartStream(StartData("x", far.Port())); });
        EXPECT_EQ(lines.Count("Error|Can't run stream x. No driver!"), 1u);
        EXPECT_EQ(noDriver.Media().StreamCount(), 0u);
    }

    MediaOnThread m;
    // Only the local SDP is broken, and the attempt must leave neither a bridge nor an open device
    // behind.
    auto bad = StartData("bad", far.Port());
    bad.m_localSdp = "not an sdp";
    m.Run([&] { m.Media().StartStream(bad); });
    EXPECT_EQ(lines.Count("Error|Stream 'bad' create error: Can't parse SDP, error '"), 1u);
    EXPECT_EQ(m.Media().Bridge(), nullptr);
    EXPECT_EQ(TestSnd().openStreams.load(), 0);

    // Started without telephone-event because the DTMF check at the end of the test needs such a
    // stream.
    m.Run([&] { m.Media().StartStream(StartData("s", far.Port(), false)); });
    ASSERT_EQ(m.Media().StreamCount(), 1u);

    // Runs the call through m.Run and gives the text of the ESS::Exception it throws, or an empty
    // string when it throws none. The exception is caught inside the function passed to Run, and
    // text is read right after, so Run must not return before that function has finished.
    const auto message = [&](const boost::function<void()>& fn) {
        std::string text;
        m.Run([&] {
            try
            {
                fn();
            }
            catch (const ESS::Exception& e)
            {
                text = Utils::UnicodeToUtf8(e.Message());
            }
        });
        return text;
    };
    // A name can be used once at a time; the refused second start leaves the first stream in
    // place.
    EXPECT_EQ(message([&] { m.Media().StartStream(StartData("s", far.Port())); }), "stream already exists");
    EXPECT_EQ(m.Media().StreamCount(), 1u);
    EXPECT_EQ(message([&] { m.Media().RemoveStream("none", false); }), "stream doesn't exist");
    // The flag turns an unknown name from an error into a call that does nothing. The request is
    // logged either way, hence the two lines below.
    EXPECT_EQ(message([&] { m.Media().RemoveStream("none", true); }), "");
    EXPECT_EQ(lines.Count("Info|RemoveStream 'none'"), 2u);
    // The digits are still empty here while the stream exists, so this reaches the check of the
    // digits; the next call has digits but an unknown stream.
    SonorelControl::DtmfData d;
    d.m_streamName = "s";
    EXPECT_EQ(message([&] { m.Media().SendDtmf(d); }), "digits is empty");
    d.m_digits = "1";
    d.m_streamName = "none";
    EXPECT_EQ(message([&] { m.Media().SendDtmf(d); }), "stream doesn't exist");
    // Without telephone-event in the SDP pjmedia refuses the digits: a warning only.
    d.m_streamName = "s";
    EXPECT_EQ(message([&] { m.Media().SendDtmf(d); }), "");
    EXPECT_EQ(lines.Count("Warning|failed to send DTMF: "), 1u);
    m.Run([&] { m.Media().RemoveStream("s", false); });
}

TEST(RtpStream, LastStreamClosesTheDeviceAfter3000ms)
{
    PjSharedTest::LogLines lines;
    MediaOnThread m;
    FarEnd far;
    m.Run([&] { m.Media().StartStream(StartData("one", far.Port())); });
    ASSERT_EQ(TestSnd().openStreams.load(), 1);

    // A new stream within the delay keeps the bridge and its device.
    m.Run([&] { m.Media().RemoveStream("one", false); });
    // 1000 ms and then 2500 ms put the next check 3500 ms after the removal. A close timer of 3000
    // ms that was still pending would have fired by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    m.Run([&] { m.Media().StartStream(StartData("two", far.Port())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lines.Count("going to kill bridge"), 0u);
    EXPECT_EQ(TestSnd().openStreams.load(), 1);
    // One stream created in total shows that the device was kept, not closed and opened again.
    EXPECT_EQ(TestSnd().streamsCreated.load(), 1);

    // Taken before the removal is requested, so the time measured cannot be shorter than the real
    // delay. The limit of 2900 leaves 100 ms of tolerance below 3000.
    const auto removed = std::chrono::steady_clock::now();
    m.Run([&] { m.Media().RemoveStream("two", false); });
    EXPECT_TRUE(lines.WaitFor("Info|going to kill bridge", 6000));
    EXPECT_GE(std::chrono::steady_clock::now() - removed, std::chrono::milliseconds(2900));
    // The log line announces the close, and the device may still be open at that moment, so its
    // count is polled.
    EXPECT_TRUE(WaitUntil([] { return TestSnd().openStreams.load() == 0; }, 2000));
    EXPECT_EQ(m.Media().Bridge(), nullptr);
}

TEST(RtpStream, MuteReceivedBeforeTheBridgeAppliesToTheFirstStream)
{
    PjSharedTest::LogLines lines;
    MediaOnThread m;
    FarEnd far;
    // The test device is shared by the tests of the process, so the sample is set back to 0 at the
    // end.
    TestSnd().micSample = 8000;
    SonorelControl::GlobalState muted;
    muted.m_muted = true;
    m.Run([&] { m.Media().SetGlobalState(muted); });
    // There is no bridge yet to mute. The state must be remembered and applied when the first
    // stream creates one.
    EXPECT_EQ(lines.Count("Warning|Skipped ApplyState mute/unmute"), 1u);
    m.Run([&] { m.Media().StartStream(StartData("m", far.Port())); });

    // PCMU of silence is 0xff (or 0x7f); the microphone's 8000 is far from it.
    const auto loudPackets = [&](int count) {
        int loud = 0;
        for (int i = 0; i < count; ++i)
        {
            auto r = far.Receive(2000);
            if (!r) break;
            // One byte from the middle of the 160 is enough to judge a packet, since the
            // microphone gives a constant sample. Packets of another type or size are not counted
            // as loud.
            if (r->pt == 0 && r->payload.size() == 160 && r->payload[80] != 0xff && r->payload[80] != 0x7f) ++loud;
        }
        return loud;
    };
    loudPackets(10);  // frames captured before the bridge settled
    EXPECT_EQ(loudPackets(20), 0);

    SonorelControl::GlobalState unmuted;
    // A default GlobalState means not muted.
    m.Run([&] { m.Media().SetGlobalState(unmuted); });
    // Ten packets are about 200 ms; this drops those sent while muted that were still queued in
    // the socket.
    loudPackets(10);
    // Allows 5 of the 20 packets to be quiet, as the change does not have to fall on an exact
    // packet.
    EXPECT_GE(loudPackets(20), 15);
    TestSnd().micSample = 0;
    m.Run([&] { m.Media().RemoveStream("m", false); });
}

TEST(PjMediaLog, RepeatedUnderflowIsLoggedOnceAndLinesAreTrimmed)
{
    PjSharedTest::LogLines lines;
    MediaOnThread m;
    m.Run([&] {
        // The ten lines differ only in the number, so they count as repeats: one reaches the log,
        // while the counter checked below still sees all 10.
        for (int i = 0; i < 10; ++i) PJ_LOG(4, ("Master/sound", "Underflow, buf_cnt=%d, will generate 1 frame", i));
        PJ_LOG(4, ("tester", "line with a line feed\n"));
    });
    EXPECT_EQ(lines.Count("PJSIP"), 0u);  // the node name is not in the text
    EXPECT_EQ(lines.With("Info|Master/sound Underflow, buf_cnt=").size(), 1u);
    EXPECT_EQ(m.Media().SndUnderflowCount(), 10);
    EXPECT_EQ(lines.With("Info|tester line with a line feed").size(), 1u);
    // The line feed at the end of the message must be cut, or one message would break the log line
    // in two.
    EXPECT_EQ(lines.Count("line feed\n"), 0u);
}
