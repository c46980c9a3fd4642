// The engine's players, DTMF detectors, test sound and device switch, through the built
// program: a controller written here over loopback TCP, RTP peers on loopback UDP, the
// engine's sound on a private PulseAudio daemon's null devices.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "../ToneCheck.h"
#include "CvDsp/DtmfGenerator.h"
#include "ConnectedEngine.h"
#include "EngineController.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/TempDir.h"

namespace
{
    using namespace SncTest;
    using namespace EngineTest;
    using Clock = std::chrono::steady_clock;

    struct Event
    {
        std::string sender;
        int type = -1;
        std::vector<std::string> data;
    };

    // code 10 sender, code 14 type, code 15 count and the texts.
    Event ParseEvent(const std::string& payload)
    {
        Event e;
        std::size_t off = 0;
        std::vector<msgpack::object_handle> keep;
        auto next = [&]() -> msgpack::object {
            keep.push_back(msgpack::unpack(payload.data(), payload.size(), off));
            return keep.back().get();
        };
        auto text = [&] {
            const msgpack::object o = next();
            return std::string(o.via.str.ptr, o.via.str.size);
        };
        next();
        e.sender = text();
        next();
        e.type = next().as<int>();
        next();
        const auto n = next().as<std::uint32_t>();
        for (std::uint32_t i = 0; i < n; ++i)
        {
            next();
            e.data.push_back(text());
        }
        return e;
    }

    // The controller, reading the engine's events out of the packets it keeps.
    class EventController : public Controller
    {
    public:
        // The first event of the sender and type within the bound.
        boost::optional<Event> WaitEvent(const std::string& sender, int type, int boundMs = 5000)
        {
            boost::optional<Event> found;
            WaitUntil([&] {
                for (const Event& e : Events())
                    if (e.sender == sender && e.type == type) found = e;
                return found.has_value();
            }, boundMs);
            return found;
        }

        // Whether an event of the sender with exactly this data arrives within the bound.
        bool WaitEventData(const std::string& sender, const std::string& data, int boundMs)
        {
            return WaitUntil([&] {
                for (const Event& e : Events())
                    if (e.sender == sender && e.data == std::vector<std::string>{data}) return true;
                return false;
            }, boundMs);
        }
        std::size_t EventCount(const std::string& sender)
        {
            std::size_t n = 0;
            for (const Event& e : Events()) n += e.sender == sender ? 1 : 0;
            return n;
        }

    private:
        std::vector<Event> Events()
        {
            std::vector<Event> events;
            for (const WirePacket& p : Packets(c_respClientEvent)) events.push_back(ParseEvent(p.payload));
            return events;
        }
    };

    std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    }

    std::string StartStream(const std::string& name, int peerPort)
    {
        // The local SDP's port is what the controller asked for; the engine picks its own.
        return Request(0, Fields().Text(name).Text(Sdp(8100)).Text(Sdp(peerPort)).Payload());
    }

    struct RtpIn
    {
        Clock::time_point at;
        int fromPort;
        std::vector<std::int16_t> pcm;
    };

    // An RTP peer on loopback: receives the engine's PCMU and can send its own.
    class RtpPeer
    {
    public:
        RtpPeer() : m_port(m_sock.BindLoopback()) {}
        int Port() const { return m_port; }

        // For ms: sends the queued samples in 20 ms packets to enginePort (when set) and
        // keeps every PCMU packet that arrives.
        void Pump(int ms, int enginePort = 0)
        {
            const auto end = Clock::now() + std::chrono::milliseconds(ms);
            auto nextSend = Clock::now();
            while (Clock::now() < end)
            {
                if (enginePort && Clock::now() >= nextSend)
                {
                    SendFrame(enginePort);
                    nextSend += std::chrono::milliseconds(20);
                }
                pollfd p{m_sock.Fd(), POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0) continue;
                const auto d = m_sock.ReceiveFrom();
                if (!d || d->first.size() < 12 || (static_cast<std::uint8_t>(d->first[1]) & 0x7f) != 0) continue;
                RtpIn in{Clock::now(), d->second, {}};
                for (std::size_t i = 12; i < d->first.size(); ++i)
                    in.pcm.push_back(ToneCheck::Ulaw(static_cast<std::uint8_t>(d->first[i])));
                received.push_back(in);
            }
        }

        // Pumps until some RTP has come (bounded); false when none came.
        bool PumpUntilRtp(int boundMs = 8000)
        {
            for (int waited = 0; waited < boundMs && received.empty(); waited += 100) Pump(100);
            return !received.empty();
        }

        void Queue(const std::vector<std::int16_t>& samples) { m_out.insert(m_out.end(), samples.begin(), samples.end()); }

        std::vector<RtpIn> received;

    private:
        void SendFrame(int enginePort)
        {
            std::string pkt(12, '\0');
            pkt[0] = static_cast<char>(0x80);
            pkt[1] = 0;
            pkt[2] = static_cast<char>(m_seq >> 8);
            pkt[3] = static_cast<char>(m_seq & 0xff);
            const std::uint32_t ts = m_seq * 160u;
            for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
            pkt[8] = 0x12;
            pkt[11] = 0x34;
            ++m_seq;
            for (int i = 0; i < 160; ++i)
            {
                std::int16_t s = 0;
                if (!m_out.empty())
                {
                    s = m_out.front();
                    m_out.erase(m_out.begin());
                }
                pkt.push_back(static_cast<char>(ToneCheck::ToUlaw(s)));
            }
            m_sock.SendTo(pkt, enginePort);
        }

        RawSocket m_sock{SOCK_DGRAM};
        int m_port;
        std::uint16_t m_seq = 1;
        std::vector<std::int16_t> m_out;
    };

    // Whether some 100 ms stretch of what arrived carries both frequencies.
    // The best share both frequencies reach together in some 100 ms of what arrived.
    double BothTones(const std::vector<RtpIn>& in, double f1, double f2)
    {
        std::vector<std::int16_t> all;
        for (const RtpIn& r : in) all.insert(all.end(), r.pcm.begin(), r.pcm.end());
        double best = 0.0;
        for (std::size_t at = 0; at + 800 <= all.size(); at += 160)
        {
            const std::vector<std::int16_t> w(all.begin() + at, all.begin() + at + 800);
            best = std::max(best, std::min(ToneCheck::ToneShare(w, 8000, f1), ToneCheck::ToneShare(w, 8000, f2)));
        }
        return best;
    }

    std::vector<std::int16_t> KeySamples(const std::string& keys, bool special)
    {
        CvDsp::DtmfGenerator g(CvDsp::DtmfGeneratorProfile{-10, 200, 100, special});
        g.Add(keys);
        std::vector<std::int16_t> out;
        while (g.SamplesLeft() > 0) out.push_back(static_cast<std::int16_t>(g.NextSample()));
        return out;
    }

    // The peer sends the key in-band until the detector reports it (a few tries: the
    // detector's start may come after the first one).
    bool SendKeyUntilDetected(EventController& c, RtpPeer& peer, int enginePort, const std::string& key, bool special,
                              const std::string& expected)
    {
        for (int i = 0; i < 5; ++i)
        {
            peer.Queue(KeySamples(key, special));
            peer.Pump(1000, enginePort);
            if (c.WaitEventData("det", expected, 0)) return true;
        }
        return c.WaitEventData("det", expected, 2000);
    }

    // Whether a UDP port of all addresses can be bound, as the engine binds it.
    bool PortFree(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        return ok;
    }

    using Engine = ConnectedEngine<EventController>;

    // A DTMF player's tones go out on the call's RTP and its end is reported; a detector
    // hears the peer's in-band keys of both grids.
    TEST(EngineMediaPorts, DtmfPlayerAndDetectorOverRtp)
    {
        Engine e;
        std::string skip;
        if (!e.daemon.Running()) GTEST_SKIP() << e.daemon.SkipReason();
        ASSERT_TRUE(e.Start(skip)) << skip;
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        ASSERT_TRUE(peer.PumpUntilRtp()) << e.engine->Output();
        const int enginePort = peer.received.back().fromPort;
        peer.received.clear();

        ASSERT_TRUE(e.c.Send(Request(4, Fields().Text("p1").Text("1").Bool(false).Payload())));
        // Until the player reports its end (bounded), the call's audio is kept.
        for (int i = 0; i < 25 && !e.c.WaitEvent("p1", 0, 0); ++i) peer.Pump(200);
        peer.Pump(100);
        EXPECT_GT(BothTones(peer.received, 697, 1209), 0.3) << "key 1 on the RTP; packets: " << peer.received.size();
        EXPECT_TRUE(e.c.WaitEvent("p1", 0)) << e.engine->Output();

        ASSERT_TRUE(e.c.Send(Request(5, Fields().Text("det").Bool(true).Payload())));
        EXPECT_TRUE(SendKeyUntilDetected(e.c, peer, enginePort, "5", false, "D5")) << e.engine->Output();
        EXPECT_TRUE(SendKeyUntilDetected(e.c, peer, enginePort, "7", true, "M7")) << e.engine->Output();

        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("s1").Payload())));
    }

    // A 440 Hz tone as an mp3 at the rate (lame told the rate, or it picks its own).
    std::string Mp3Bytes(const boost::filesystem::path& dir, double seconds, int rate = 44100, int channels = 2)
    {
        const std::string wav = (dir / "t.wav").string(), mp3 = (dir / "t.mp3").string();
        std::ostringstream khz;
        khz << rate / 1000.0;
        const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" +
                                wav + "' synth " + std::to_string(seconds) + (channels == 2 ? " sine 440 sine 440" : " sine 440") +
                                " vol 0.5 && lame --quiet -b 128 --resample " + khz.str() + " '" + wav + "' '" + mp3 + "'";
        if (std::system(cmd.c_str()) != 0) return std::string();
        std::ifstream f(mp3, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // The end of each 100 ms of the call that carries the test sound's 440 Hz.
    std::vector<Clock::time_point> ToneTimes(const std::vector<RtpIn>& received)
    {
        std::vector<Clock::time_point> toneAt;
        std::vector<std::int16_t> window;
        for (const RtpIn& r : received)
        {
            window.insert(window.end(), r.pcm.begin(), r.pcm.end());
            if (window.size() < 800) continue;
            if (ToneCheck::ToneShare(window, 8000, 440) > 0.5) toneAt.push_back(r.at);
            window.clear();
        }
        return toneAt;
    }

    // A stereo 44.1 kHz test sound sent with SpkMp3Binary plays on TestAudioDev, and for at
    // most 5 s: it is heard in the call, since players go to the calls as well.
    TEST(EngineMediaPorts, TestSoundPlaysForAtMostFiveSeconds)
    {
        TestSupport::TempDir dir;
        const std::string mp3 = Mp3Bytes(dir.Path(), 8.0);
        if (mp3.empty()) GTEST_SKIP() << "sox or lame missing";
        Engine e;
        std::string skip;
        if (!e.daemon.Running()) GTEST_SKIP() << e.daemon.SkipReason();
        ASSERT_TRUE(e.Start(skip)) << skip;
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        ASSERT_TRUE(e.c.Send(Request(13, Fields().Blob(mp3).Payload())));
        ASSERT_TRUE(e.c.Send(Request(12, Fields().Bool(false).Payload())));
        peer.Pump(7500);

        const std::vector<Clock::time_point> toneAt = ToneTimes(peer.received);
        ASSERT_FALSE(toneAt.empty()) << e.engine->Output();
        const auto played = std::chrono::duration_cast<std::chrono::milliseconds>(toneAt.back() - toneAt.front());
        // Decoding runs in real time: a loaded machine may drop some of it, never add.
        EXPECT_GT(played.count(), 1000);
        EXPECT_LT(played.count(), 5300);
        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("s1").Payload())));
    }

    // Ring tones are often made at 22.05 or 11.025 kHz, rates whose 10 ms is no whole number
    // of samples: each plays into the call in turn, and the engine goes on.
    TEST(EngineMediaPorts, TestSoundAtRingToneRates)
    {
        TestSupport::TempDir dir;
        if (Mp3Bytes(dir.Path(), 0.1, 22050, 1).empty()) GTEST_SKIP() << "sox or lame missing";
        Engine e;
        std::string skip;
        if (!e.daemon.Running()) GTEST_SKIP() << e.daemon.SkipReason();
        ASSERT_TRUE(e.Start(skip)) << skip;
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        ASSERT_TRUE(peer.PumpUntilRtp()) << e.engine->Output();
        for (int rate : {22050, 11025})
        {
            SCOPED_TRACE(rate);
            const std::string mp3 = Mp3Bytes(dir.Path(), 1.5, rate, 1);
            ASSERT_FALSE(mp3.empty());
            peer.received.clear();
            ASSERT_TRUE(e.c.Send(Request(13, Fields().Blob(mp3).Payload())));
            ASSERT_TRUE(e.c.Send(Request(12, Fields().Bool(false).Payload())));
            peer.Pump(2000);
            // Most of the 1.5 s.
            EXPECT_GE(ToneTimes(peer.received).size(), 8u) << e.engine->Output();
            ASSERT_TRUE(e.engine->Running()) << e.engine->Output();
        }
        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("s1").Payload())));
    }

    // A device switch with two calls: each keeps its local port, RTP resumes,
    // a running player carries on and a detector still hears the peer.
    TEST(EngineMediaPorts, DeviceSwitchKeepsCallsPlayersAndDetectors)
    {
        Engine e;
        std::string skip;
        if (!e.daemon.Running()) GTEST_SKIP() << e.daemon.SkipReason();
        ASSERT_TRUE(e.Start(skip)) << skip;
        RtpPeer a, b, c;
        // a takes 8100, b 8102; a ends and c takes 8100: the list is b, c.
        ASSERT_TRUE(e.c.Send(StartStream("a", a.Port())));
        ASSERT_TRUE(a.PumpUntilRtp()) << e.engine->Output();
        ASSERT_TRUE(e.c.Send(StartStream("b", b.Port())));
        ASSERT_TRUE(b.PumpUntilRtp()) << e.engine->Output();
        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("a").Payload())));
        // pjmedia lets go of a closed socket on its worker thread.
        const int aPort = a.received.back().fromPort;
        for (int i = 0; i < 50 && !PortFree(aPort); ++i) a.Pump(100);
        ASSERT_TRUE(e.c.Send(StartStream("c", c.Port())));
        ASSERT_TRUE(c.PumpUntilRtp()) << e.engine->Output();
        b.Pump(100);
        // Other programs may hold ports of the range: the order is what matters.
        const int bPort = b.received.back().fromPort, cPort = c.received.back().fromPort;
        EXPECT_EQ(aPort, cPort);
        EXPECT_LT(cPort, bPort) << "the later call has the lower port";

        ASSERT_TRUE(e.c.Send(Request(5, Fields().Text("det").Bool(true).Payload())));
        // On the special grid, so that the detector's "D" events come from the peer alone.
        ASSERT_TRUE(e.c.Send(Request(4, Fields().Text("p").Text("123456789").Bool(true).Payload())));
        b.Pump(300);
        b.received.clear();
        c.received.clear();
        // Names the system does not have: the switch falls back to the defaults.
        ASSERT_TRUE(e.c.Send(Request(6, Fields().Wide(L"").Wide(L"OtherMic").Wide(L"").Wide(L"OtherSpk").Payload())));
        for (int i = 0; i < 10; ++i)
        {
            b.Pump(150);
            c.Pump(150);
        }
        for (RtpPeer* p : {&b, &c})
        {
            ASSERT_FALSE(p->received.empty()) << e.engine->Output();
            EXPECT_EQ(p == &b ? bPort : cPort, p->received.back().fromPort) << "the port of before the switch";
            Clock::time_point last = p->received.front().at;
            long longestGapMs = 0;
            for (const RtpIn& r : p->received)
            {
                longestGapMs = std::max<long>(
                    longestGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(r.at - last).count());
                last = r.at;
            }
            // The switch's own time is a figure for the benchmark; here it only has to end.
            EXPECT_LT(longestGapMs, 5000) << e.engine->Output();
            std::cout << "RTP gap over the device switch: " << longestGapMs << " ms\n";
        }

        // Nine keys of 220 ms: the player ends after the switch, once.
        EXPECT_TRUE(e.c.WaitEvent("p", 1, 5000)) << e.engine->Output();
        EXPECT_TRUE(SendKeyUntilDetected(e.c, c, cPort, "5", false, "D5")) << e.engine->Output();
        EXPECT_EQ(1u, e.c.EventCount("p"));
        ASSERT_TRUE(e.c.Send(Request(5, Fields().Text("det").Bool(false).Payload())));
        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("b").Payload())));
        ASSERT_TRUE(e.c.Send(Request(1, Fields().Text("c").Payload())));
    }
}
