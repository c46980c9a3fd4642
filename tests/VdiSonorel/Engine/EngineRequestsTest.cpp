// The engine program's control requests and device switching as the controller meets them:
// the built engine on a private PulseAudio daemon, a controller over loopback TCP, RTP
// peers on loopback UDP. What the engine logs is read from its standard output.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../ToneCheck.h"
#include "EngineController.h"
#include "EngineProcess.h"
#include "SonorelControl/SncFakeController.h"
#include "Support/ChildProcess.h"
#include "Support/PulseDaemon.h"

namespace
{
    using namespace SncTest;
    using namespace EngineTest;
    using Clock = std::chrono::steady_clock;

    // Device types of DevVolume.
    constexpr std::int32_t c_speakers = 1;
    constexpr std::int32_t c_microphone = 2;

    // The engine logs to its standard output too, and quickly enough to be read back.
    const char* const c_config = "SN_DelayExit = 0\r\nLogToCout = true\r\n";

    // DevVolume's fields: type, device name, volume.
    struct Volume
    {
        std::int32_t type = 0;
        std::wstring name;
        float volume = 0.0f;
    };

    Volume ParseVolume(const std::string& payload)
    {
        Volume v;
        std::size_t off = 0;
        std::vector<msgpack::object_handle> keep;
        auto next = [&]() -> msgpack::object {
            keep.push_back(msgpack::unpack(payload.data(), payload.size(), off));
            return keep.back().get();
        };
        next();
        v.type = next().as<std::int32_t>();
        next();
        const auto n = next().as<std::uint32_t>();
        for (std::uint32_t i = 0; i < n; ++i) v.name.push_back(static_cast<wchar_t>(next().as<std::uint16_t>()));
        next();
        v.volume = next().as<float>();
        return v;
    }

    std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    }

    std::string StartStream(const std::string& name, int peerPort)
    {
        return Request(c_reqStreamStart, Fields().Text(name).Text(Sdp(8100)).Text(Sdp(peerPort)).Payload());
    }

    std::string SetAudioDevice(const std::wstring& mic, const std::wstring& spk)
    {
        return Request(c_reqSetAudioDevice, Fields().Wide(L"").Wide(mic).Wide(L"").Wide(spk).Payload());
    }

    std::string DevVolume(std::int32_t type, const std::wstring& name, float volume)
    {
        return Request(c_reqDevVolume, Fields().Int(type).Wide(name).Float(volume).Payload());
    }

    std::string StartStream(const std::string& name, const std::string& localSdp, const std::string& remoteSdp)
    {
        return Request(c_reqStreamStart, Fields().Text(name).Text(localSdp).Text(remoteSdp).Payload());
    }

    std::string StopStream(const std::string& name)
    {
        return Request(c_reqStreamStop, Fields().Text(name).Payload());
    }

    // An SDP of one audio line: the session's connection line, the media line's protocol and
    // formats, then its attribute lines.
    std::string AudioSdp(int port, const std::string& proto, const std::string& formats, const std::string& attrs,
                         const std::string& conn = "c=IN IP4 127.0.0.1\r\n")
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + conn + "t=0 0\r\nm=audio " + std::to_string(port) +
               " " + proto + " " + formats + "\r\n" + attrs + "a=sendrecv\r\n";
    }

    // The RTP packets of one payload type that reach a loopback peer (PCMU, 0, decoded).
    class RtpPeer
    {
    public:
        explicit RtpPeer(int pt = 0) : m_pt(pt), m_port(m_sock.BindLoopback()) {}
        int Port() const { return m_port; }

        // Receives for ms; the samples of every PCMU packet.
        std::vector<std::int16_t> Receive(int ms)
        {
            std::vector<std::int16_t> pcm;
            const auto end = Clock::now() + std::chrono::milliseconds(ms);
            while (Clock::now() < end)
            {
                pollfd p{m_sock.Fd(), POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0) continue;
                const auto d = m_sock.ReceiveFrom();
                if (!d || d->first.size() < 12) continue;
                ++datagrams;
                if ((static_cast<std::uint8_t>(d->first[1]) & 0x7f) != m_pt) continue;
                ++packets;
                if (m_pt != 0) continue;
                for (std::size_t i = 12; i < d->first.size(); ++i)
                    pcm.push_back(ToneCheck::Ulaw(static_cast<std::uint8_t>(d->first[i])));
            }
            return pcm;
        }
        // Whether RTP comes within the bound.
        bool Comes(int boundMs = c_comeBoundMs)
        {
            const std::size_t before = packets;
            for (int waited = 0; waited < boundMs && packets == before; waited += 100) Receive(100);
            return packets > before;
        }

        std::size_t packets = 0;
        std::size_t datagrams = 0;   // of any kind, RTCP too

    private:
        int m_pt;
        RawSocket m_sock{SOCK_DGRAM};
        int m_port;
    };

    // A microphone the test speaks into, made the default source: a pipe source fed with a
    // 440 Hz tone in real time, 10 ms at a time, so that a stream opened on it has its first
    // frames at once (a sine source's come up to 2 s late). It must outlive the engine: a
    // source that falls silent holds the engine's sound device stop (and exit) for long.
    class ToneMic
    {
    public:
        ToneMic() = default;
        ~ToneMic()
        {
            m_stop = true;
            if (m_thread.joinable()) m_thread.join();
            if (m_fd >= 0) ::close(m_fd);
        }

        bool Start(const TestSupport::PulseDaemon& daemon)
        {
            const std::string fifo = (daemon.Folder() / "tone.fifo").string();
            daemon.Pactl({"load-module", "module-pipe-source", "source_name=tone", "file=" + fifo, "format=s16le",
                          "rate=48000", "channels=1", "source_properties=device.description=ToneMic"});
            daemon.Pactl({"set-default-source", "tone"});
            // Opened for reading too, so that writing on after the daemon's end is no SIGPIPE.
            m_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0) return false;
            m_thread = std::thread([this] {
                std::vector<std::int16_t> frame(480);
                std::uint64_t at = 0;
                auto next = Clock::now();
                while (!m_stop)
                {
                    for (std::int16_t& v : frame)
                        v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(at++) / 48000));
                    // A full pipe drops the frame: the source's clock, not ours, counts.
                    [[maybe_unused]] const ssize_t n = ::write(m_fd, frame.data(), frame.size() * sizeof(std::int16_t));
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
            });
            return true;
        }

    private:
        int m_fd = -1;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    int Peak(const std::vector<std::int16_t>& pcm)
    {
        int peak = 0;
        for (std::int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }

    // The engine on a private daemon, connected and set up: the client information, the
    // device lists and the speaker's volume have come.
    struct Engine
    {
        explicit Engine(const std::vector<std::string>& daemonScript = {}, const std::string& config = c_config)
            : daemon(daemonScript), engine(config)
        {
        }
        ~Engine()
        {
            c.Stop();
            engine.WaitExit(c_exitBoundMs);
        }

        // early: requests written at once after the connection, before the set-up is read.
        ::testing::AssertionResult Start(const std::string& early = std::string())
        {
            daemon.ExportEnvironment();
            engine.Start({"VMware", std::to_string(parent.Pid()), "127.0.0.1:" + std::to_string(c.Port())});
            if (!c.Accept()) return ::testing::AssertionFailure() << "no connection\n" << engine.Output();
            if (!early.empty() && !c.Send(early)) return ::testing::AssertionFailure() << "write failed";
            if (!c.WaitCount(c_respDevVolume, 1))
                return ::testing::AssertionFailure() << "no set-up\n" << engine.Output();
            return ::testing::AssertionSuccess();
        }

        bool Logged(const std::string& text) { return engine.Output().find(text) != std::string::npos; }
        std::size_t CountLogged(const std::string& text)
        {
            const std::string out = engine.Output();
            std::size_t n = 0;
            for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
            return n;
        }
        bool WaitLogged(const std::string& text, int boundMs = c_comeBoundMs)
        {
            return WaitUntil([&] { return Logged(text); }, boundMs);
        }
        // One bound for them all: each is then asked on its own.
        void WaitAllLogged(const std::vector<std::string>& texts)
        {
            WaitUntil([&] { return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return Logged(t); }); },
                      c_comeBoundMs);
        }

        TestSupport::PulseDaemon daemon;
        TestSupport::ChildProcess parent;
        Controller c;
        EngineProcess engine;
    };

#define ENGINE_SKIP_WITHOUT_DAEMON(e) \
    if (!(e).daemon.Running()) GTEST_SKIP() << (e).daemon.SkipReason()

    // Holds every even port of the engine's RTP range (on all addresses, as the engine binds).
    class RtpRangeHeld
    {
    public:
        RtpRangeHeld()
        {
            for (int port = 8100; port < 8300; port += 2)
            {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(port));
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                    m_fds.push_back(fd);
                else
                    ::close(fd);
            }
        }
        ~RtpRangeHeld() { Release(); }
        void Release()
        {
            for (int fd : m_fds) ::close(fd);
            m_fds.clear();
        }

    private:
        std::vector<int> m_fds;
    };

    // A stream whose creation failed (no free port) is not the engine's: the controller's
    // retry under the same name, then a device switch, leave one call running and the
    // engine up.
    TEST(EngineRequests, FailedStreamIsNotRestartedByADeviceSwitch)
    {
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        RtpPeer peer;
        {
            RtpRangeHeld held;
            ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
            ASSERT_TRUE(e.WaitLogged("Stream 's1' create error")) << e.engine.Output();
        }
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        ASSERT_TRUE(peer.Comes()) << e.engine.Output();

        ASSERT_TRUE(e.c.Send(SetAudioDevice(L"OtherMic", L"OtherSpk")));
        // The connection's set-up was the first switch.
        ASSERT_TRUE(WaitUntil([&] { return e.CountLogged("HotSwitchDev complete.") >= 2; }, c_comeBoundMs))
            << e.engine.Output();
        // The call made again once on the new media side. (Its RTP is not waited for: the
        // null microphone's silence may be suppressed.)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(2u, e.CountLogged("AddStream 's1'")) << e.engine.Output();
        EXPECT_TRUE(e.engine.Running()) << e.engine.Output();
        EXPECT_FALSE(e.Logged("Exception while executing")) << e.engine.Output();
        ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("s1").Payload())));
    }

    // Run as root the engine keeps its data in the temporary folder, where any local user
    // can make its folders first. A test sound sent into such a folder must never reach the
    // file a planted link names; in a folder of its own it is kept, private.
    TEST(EngineRequests, TestSoundIsKeptOnlyInADataFolderOfOurOwn)
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the engine keeps its data in the temporary folder as root only";
        namespace fs = boost::filesystem;
        const std::string sound(4416, '\x5a');
        for (const bool planted : {true, false})
        {
            SCOPED_TRACE(planted ? "another user's folder" : "our own folder");
            Engine e;
            ENGINE_SKIP_WITHOUT_DAEMON(e);
            const fs::path data = e.engine.Folder() / "home" / "tmp" / "CvSpVdiModule" / "VMware";
            const fs::path ringtones = data / "download" / "ringtons";
            const fs::path victim = e.engine.Folder() / "victim";
            std::ofstream(victim.string(), std::ios::binary) << "root's own";
            ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
            if (planted)
            {
                fs::create_directories(ringtones);
                for (fs::path f = ringtones; f != data.parent_path().parent_path(); f = f.parent_path())
                    ASSERT_EQ(0, ::chown(f.c_str(), 65534, 65534)) << f;
                fs::create_symlink(victim, ringtones / "TestSpk.mp3");
            }
            ASSERT_TRUE(e.Start());
            ASSERT_TRUE(e.c.Send(Request(13, Fields().Blob(sound).Payload())));
            ASSERT_TRUE(e.WaitLogged("OnSpkMp3 SaveFile as")) << e.engine.Output();

            std::ifstream in(victim.string(), std::ios::binary);
            const std::string kept(std::istreambuf_iterator<char>(in), {});
            EXPECT_TRUE(kept == "root's own") << "the linked file now holds " << kept.size() << " bytes";
            EXPECT_TRUE(fs::is_symlink(ringtones / "TestSpk.mp3") == planted);
            if (planted)
            {
                EXPECT_TRUE(e.Logged("Can`t create path")) << e.engine.Output();
            }
            else
            {
                EXPECT_EQ(sound.size(), fs::file_size(ringtones / "TestSpk.mp3"));
                for (const fs::path& f : {data.parent_path(), data, ringtones})
                    EXPECT_EQ(0700, fs::status(f).permissions() & 0777) << f;
                EXPECT_EQ(0600, fs::status(ringtones / "TestSpk.mp3").permissions() & 0777);
            }
            EXPECT_TRUE(e.engine.Running()) << e.engine.Output();
        }
    }

    // A mute asked for while the media side is not up yet holds for the first call: the
    // microphone (a tone source here) is never heard. Unmuted, the same tone is heard.
    TEST(EngineRequests, MuteAskedBeforeTheMediaSideHoldsForTheFirstCall)
    {
        for (const bool muted : {true, false})
        {
            SCOPED_TRACE(muted ? "muted" : "not muted");
            // Neither echo cancellation nor noise suppression between the tone and the call.
            Engine e({"load-module module-sine-source source_name=tone rate=48000 frequency=440",
                      "set-default-source tone"},
                     std::string(c_config) + "AecAudioDelayMaxMs = 0\r\nNoiseCancellation = false\r\n");
            ENGINE_SKIP_WITHOUT_DAEMON(e);
            ASSERT_TRUE(e.Start(Request(c_reqGlobalState, Fields().Bool(muted).Bool(false).Payload())));
            RtpPeer peer;
            ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
            // Everything the call sends from its start. Muted, the stream's silence
            // suppression may send nothing at all: whatever comes must be silent.
            std::vector<std::int16_t> pcm;
            if (muted)
            {
                ASSERT_TRUE(e.WaitLogged("AddStream 's1'")) << e.engine.Output();
                pcm = peer.Receive(2500);
                EXPECT_EQ(0, Peak(pcm)) << e.engine.Output();
            }
            else
            {
                for (int waited = 0; waited < c_comeBoundMs && pcm.size() < 8000; waited += 100)
                {
                    const std::vector<std::int16_t> more = peer.Receive(100);
                    pcm.insert(pcm.end(), more.begin(), more.end());
                }
                EXPECT_GT(Peak(pcm), 1000) << e.engine.Output();
            }
            ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("s1").Payload())));
        }
    }

    // A muted user stays unheard through device switches: the new media side takes the mute
    // before it makes the calls again, so no frame after the mute carries the microphone's
    // tone, on any call (several: each call made again keeps the ones made before it running
    // on the new side a little longer).
    TEST(EngineRequests, MuteHoldsThroughDeviceSwitches)
    {
        ToneMic tone;
        Engine e({"load-module module-null-sink sink_name=spk2 sink_properties=device.description=OtherSpeaker"},
                 std::string(c_config) + "AecAudioDelayMaxMs = 0\r\nNoiseCancellation = false\r\n");
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(tone.Start(e.daemon));
        ASSERT_TRUE(e.Start());
        constexpr std::size_t c_calls = 4;
        std::vector<std::unique_ptr<RtpPeer>> peers;
        for (std::size_t i = 0; i < c_calls; ++i)
        {
            peers.push_back(std::make_unique<RtpPeer>());
            ASSERT_TRUE(e.c.Send(StartStream("s" + std::to_string(i), peers[i]->Port())));
        }
        // Every call runs (a port another program took just then would fail one).
        ASSERT_TRUE(e.WaitLogged("AddStream 's" + std::to_string(c_calls - 1) + "'")) << e.engine.Output();
        ASSERT_FALSE(e.Logged("create error")) << e.engine.Output();
        // Gathers what each call sends until done() holds (bounded), and 400 ms more.
        const auto gather = [&](const std::function<bool()>& done) {
            std::vector<std::vector<std::int16_t>> sent(c_calls);
            const auto bound = Clock::now() + std::chrono::milliseconds(c_comeBoundMs);
            auto end = bound;
            for (bool seen = false; Clock::now() < end;)
            {
                if (!seen && done())
                {
                    seen = true;
                    end = Clock::now() + std::chrono::milliseconds(400);
                }
                for (std::size_t k = 0; k < c_calls; ++k)
                {
                    const std::vector<std::int16_t> more = peers[k]->Receive(2);
                    sent[k].insert(sent[k].end(), more.begin(), more.end());
                }
            }
            return sent;
        };
        // Unmuted, the tone is heard.
        const auto heard = gather([&] { return peers[0]->packets >= 50; });
        ASSERT_GT(Peak(heard[0]), 1000) << e.engine.Output();

        ASSERT_TRUE(e.c.Send(Request(c_reqGlobalState, Fields().Bool(true).Bool(false).Payload())));
        ASSERT_TRUE(e.WaitLogged("global state is changed, muted: true")) << e.engine.Output();
        // What was on its way before the mute.
        for (auto& peer : peers)
            peer->Receive(100);
        const wchar_t* const speakers[] = {L"OtherSpeaker", L"NullSpeaker", L"OtherSpeaker", L"NullSpeaker"};
        for (std::size_t i = 0; i < std::size(speakers); ++i)
        {
            SCOPED_TRACE(i);
            const std::size_t before = peers[0]->packets;
            ASSERT_TRUE(e.c.Send(SetAudioDevice(L"", speakers[i])));
            // The connection's set-up was the first switch.
            const auto switched = [&] {
                return e.CountLogged("HotSwitchDev complete.") >= i + 2 && peers[0]->packets >= before + 25;
            };
            const auto sent = gather(switched);
            ASSERT_TRUE(switched()) << e.engine.Output();
            for (std::size_t k = 0; k < c_calls; ++k)
                EXPECT_EQ(0, Peak(sent[k])) << "call " << k << "\n" << e.engine.Output();
        }
        EXPECT_EQ(std::size(speakers), e.CountLogged("Restore state muted=true")) << e.engine.Output();
    }

    // DevVolume: a device whose volume was set answers with the speaker's volume 100 ms
    // later, once for a whole burst; a device that cannot be set only logs.
    TEST(EngineRequests, DevVolumeAnswersOncePerBurst)
    {
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        // Whatever the set-up's volume observer still reports comes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t before = e.c.Count(c_respDevVolume);

        std::string burst;
        for (int i = 0; i < 5; ++i) burst += DevVolume(c_microphone, L"NullMic", 0.5f + 0.05f * static_cast<float>(i));
        ASSERT_TRUE(e.c.Send(burst));
        ASSERT_TRUE(e.c.WaitCount(c_respDevVolume, before + 1)) << e.engine.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::vector<WirePacket> answers = e.c.Packets(c_respDevVolume);
        ASSERT_EQ(before + 1, answers.size()) << e.engine.Output();
        const Volume v = ParseVolume(answers.back().payload);
        EXPECT_EQ(c_speakers, v.type);
        EXPECT_EQ(L"NullSpeaker", v.name);
        EXPECT_TRUE(v.volume >= 0.0f && v.volume <= 1.0f) << v.volume;

        ASSERT_TRUE(e.c.Send(DevVolume(c_speakers, L"NoSuchSpeaker", 0.5f)));
        EXPECT_TRUE(e.WaitLogged("SetVolume failed")) << e.engine.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(before + 1, e.c.Count(c_respDevVolume));
    }

    // SetAudioDeviceRequest naming the devices in use switches nothing; other names do, and
    // the switch ends with the speaker's volume.
    TEST(EngineRequests, SetAudioDeviceSkipsTheDevicesInUse)
    {
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        const std::size_t before = e.c.Count(c_respDevVolume);
        ASSERT_TRUE(e.c.Send(SetAudioDevice(L"NullMic", L"NullSpeaker")));
        EXPECT_TRUE(e.WaitLogged("OnSetAudioDevice skipped. Device name is same.")) << e.engine.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(before, e.c.Count(c_respDevVolume));
        EXPECT_FALSE(e.Logged("HotSwitchDev to sys mic:'NullMic'"));

        ASSERT_TRUE(e.c.Send(SetAudioDevice(L"NullMic", L"OtherSpk")));
        EXPECT_TRUE(e.c.WaitCount(c_respDevVolume, before + 1)) << e.engine.Output();
        EXPECT_TRUE(e.Logged("HotSwitchDev to sys mic:'NullMic', spk:'OtherSpk'")) << e.engine.Output();
        EXPECT_EQ(1u, e.c.Count(c_respDeviceLists)) << "a requested switch sends no lists";
    }

    // The digital levels go to pjsua, which the engine never starts: the failed call is
    // logged and the engine carries on.
    TEST(EngineRequests, DigitalLevelsAreLoggedAsFailedCalls)
    {
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        ASSERT_TRUE(e.c.Send(Request(c_reqSpkDigitalLevel, Fields().Int(50).Payload()) +
                             Request(c_reqMicDigitalLevel, Fields().Int(30).Payload())));
        EXPECT_TRUE(e.WaitLogged("PJ call 'pjsua_conf_adjust_tx_level Level:50' failed: ")) << e.engine.Output();
        EXPECT_TRUE(e.WaitLogged("PJ call 'pjsua_conf_adjust_rx_level Level:30' failed: ")) << e.engine.Output();
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        EXPECT_TRUE(peer.Comes()) << e.engine.Output();
        ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("s1").Payload())));
    }

    // A handler run through TryExec that throws ends the engine after the exit delay, with
    // the handler's name and the exception in the log.
    TEST(EngineRequests, FailingHandlerEndsTheEngine)
    {
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("never").Payload())));
        EXPECT_EQ(0, e.engine.WaitExit(c_exitBoundMs)) << e.engine.Output();
        EXPECT_TRUE(e.Logged("Exception while executing 'StopStream': ")) << e.engine.Output();
        EXPECT_TRUE(e.Logged("stream doesn't exist")) << e.engine.Output();
        EXPECT_TRUE(e.Logged("RequestExit selfDestroy=false")) << e.engine.Output();
    }

    // A speaker without a microphone: the server's default source is the speaker's monitor,
    // which is no microphone. The engine offers none, calls without capture, and what the
    // speaker plays (a tone here) never reaches the peer.
    TEST(EngineDevices, SpeakerWithoutMicrophoneCallsWithoutCapture)
    {
        Engine e({"unload-module module-null-source", "load-module module-sine sink=spk frequency=440"});
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_EQ("spk.monitor\n", e.daemon.Pactl({"get-default-source"}));
        ASSERT_TRUE(e.Start());
        EXPECT_TRUE(e.WaitLogged("SetSndDevice: mic- spk-NullSpeaker\n")) << e.engine.Output();
        EXPECT_TRUE(e.WaitLogged("mic is disabled!")) << e.engine.Output();
        EXPECT_FALSE(e.Logged("Monitor of NullSpeaker")) << e.engine.Output();
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        ASSERT_TRUE(e.WaitLogged("AddStream 's1'")) << e.engine.Output();
        EXPECT_EQ(0, Peak(peer.Receive(1500))) << e.engine.Output();
        EXPECT_TRUE(e.engine.Running());
        ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("s1").Payload())));
    }

    // Each name's error line ("Stream '<name>' create error: <error>"); the controller's stop of
    // each is then taken as the stop of a refused stream, and a plain call still runs, the one
    // stream the engine made.
    void ExpectRefusedThenACallRuns(Engine& e, const std::vector<std::pair<std::string, std::string>>& refused)
    {
        std::vector<std::string> errors;
        std::vector<std::string> stops;
        for (const auto& [name, error] : refused)
        {
            errors.push_back("Stream '" + name + "' create error: " + error);
            stops.push_back("StopStream '" + name + "': the stream was refused");
        }
        e.WaitAllLogged(errors);
        for (const std::string& line : errors) EXPECT_TRUE(e.Logged(line)) << line << "\n" << e.engine.Output();
        for (const auto& r : refused) ASSERT_TRUE(e.c.Send(StopStream(r.first)));
        e.WaitAllLogged(stops);
        for (const std::string& line : stops) EXPECT_TRUE(e.Logged(line)) << line << "\n" << e.engine.Output();

        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        EXPECT_TRUE(peer.Comes()) << e.engine.Output();
        EXPECT_TRUE(e.engine.Running()) << e.engine.Output();
        EXPECT_FALSE(e.Logged("Exception while executing")) << e.engine.Output();
        EXPECT_EQ(1u, e.CountLogged("AddStream '")) << e.engine.Output();
        ASSERT_TRUE(e.c.Send(StopStream("s1")));
    }

    // Opus's maxplaybackrate is a hint: a rate our codec does not run at is taken as the
    // next one it does (or its highest), and the call runs; before, the codec's refusal
    // ended the engine.
    TEST(EngineRequests, OpusPlaybackRateHintIsMappedToACodecRate)
    {
        struct Case
        {
            const char* name;
            const char* fmtp;
            const char* codec;   // as the stream information shows it
        };
        const Case cases[] = {
            {"o44", "useinbandfec=1;maxplaybackrate=44100", "Codec opus/48000 (ch = 1; pt = 106"},
            {"o22", "maxplaybackrate=22050;stereo=1", "Codec opus/24000 (ch = 2; pt = 106"},
            {"o96", "maxplaybackrate=96000", "Codec opus/48000 (ch = 1; pt = 106"},
            {"o1", "maxplaybackrate=1", "Codec opus/8000 (ch = 1; pt = 106"},
        };
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        std::vector<std::unique_ptr<RtpPeer>> peers;
        const std::string local = AudioSdp(8100, "RTP/AVP", "106", "a=rtpmap:106 opus/48000/2\r\n"
                                                                  "a=fmtp:106 useinbandfec=1;sprop-stereo=1\r\n");
        for (const Case& c : cases)
        {
            peers.push_back(std::make_unique<RtpPeer>(106));
            const std::string remote = AudioSdp(peers.back()->Port(), "RTP/AVP", "106",
                                                std::string("a=rtpmap:106 opus/48000/2\r\na=fmtp:106 ") + c.fmtp + "\r\n");
            ASSERT_TRUE(e.c.Send(StartStream(c.name, local, remote)));
        }
        std::vector<std::string> added;
        for (const Case& c : cases) added.push_back(std::string("AddStream '") + c.name + "'");
        e.WaitAllLogged(added);
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            ASSERT_TRUE(e.Logged(added[i])) << e.engine.Output();
            EXPECT_TRUE(e.Logged(std::string("StreamStarted '") + cases[i].name + "' stream-info from SDP: ")) << e.engine.Output();
            EXPECT_TRUE(peers[i]->Comes()) << e.engine.Output();
        }
        for (const Case& c : cases) EXPECT_TRUE(e.Logged(c.codec)) << c.codec << "\n" << e.engine.Output();
        EXPECT_TRUE(e.engine.Running()) << e.engine.Output();
        for (const Case& c : cases) ASSERT_TRUE(e.c.Send(StopStream(c.name)));
    }

    // Streams that cannot be made are refused with one error line each and the engine goes
    // on: no common codec, an address family that does not match with a line over 4 KB, a
    // codec that refuses the SDPs' asks. The controller's later stop of a refused name is no
    // stop of nothing, and the next call runs.
    TEST(EngineRequests, RefusedStreamsLeaveTheEngineRunning)
    {
        struct Case
        {
            const char* name;
            std::string local;
            std::string remote;
            const char* error;   // the error line's text after "Stream '<name>' create error: "
        };
        const std::string pcmu = "a=rtpmap:0 PCMU/8000\r\n";
        const std::string longLine = "a=x-note:" + std::string(5000, 'n') + "\r\n";
        const Case cases[] = {
            {"noCodec", Sdp(8100), AudioSdp(4000, "RTP/AVP", "8", "a=rtpmap:8 PCMA/8000\r\n"),
             "stream info creation fail (no common codec: the remote SDP does not list payload type 0)"},
            {"noCodecDynamic", AudioSdp(8100, "RTP/AVP", "106", "a=rtpmap:106 opus/48000/2\r\n"), Sdp(4000),
             "stream info creation fail ("},
            {"ipv6Long", Sdp(8100), AudioSdp(4000, "RTP/AVP", "0", pcmu + longLine, "c=IN IP6 ::1\r\n"),
             "stream info creation fail ("},
            {"noAudio", AudioSdp(0, "RTP/AVP", "0", pcmu), Sdp(4000), "stream info creation fail (no audio stream"},
        };
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        std::vector<std::pair<std::string, std::string>> refused;
        for (const Case& c : cases)
        {
            ASSERT_TRUE(e.c.Send(StartStream(c.name, c.local, c.remote)));
            refused.emplace_back(c.name, c.error);
        }
        ExpectRefusedThenACallRuns(e, refused);
        // The long line's SDP is in the log, its middle cut with a marker.
        EXPECT_TRUE(e.Logged(" bytes->")) << e.engine.Output();
        EXPECT_FALSE(e.Logged(std::string(4000, 'n')));
    }

    // A stream that pjmedia itself fails to create (here the Opus codec refuses to be made,
    // as the debug setting that corrupts a decoded frame does not read as a number) is
    // refused with its line, and the engine goes on with other calls.
    TEST(EngineRequests, StreamThatPjmediaCannotCreateIsRefused)
    {
        Engine e({}, std::string(c_config) + "OpusDecodeCorruptFrameNum = 1x\r\n");
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        const std::string opus = "a=rtpmap:106 opus/48000/2\r\n";
        ASSERT_TRUE(e.c.Send(StartStream("opus", AudioSdp(8100, "RTP/AVP", "106", opus),
                                         AudioSdp(4000, "RTP/AVP", "106", opus))));
        ExpectRefusedThenACallRuns(e, {{"opus", "stream creation fail: "}});
    }

    const std::string c_pcmuMap = "a=rtpmap:0 PCMU/8000\r\n";
    const std::string c_secretCrypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEYSECRETKEYSECRETKEYSECRETKEY12\r\n";
    const std::string c_fingerprint = "a=fingerprint:sha-256 12:34:56:78:9A:BC:DE:F0\r\na=setup:actpass\r\n";

    // A call whose SDPs agreed on encrypted media gets no stream at all (the engine has no
    // SRTP): not one RTP or RTCP datagram in clear, one error line per request, the keys
    // never in the log, and the engine goes on.
    TEST(EngineRequests, EncryptedMediaIsRefused)
    {
        struct Case
        {
            const char* name;
            std::string localProto;
            std::string localAttrs;
            std::string proto;
            std::string attrs;
        };
        const Case cases[] = {
            {"savp", "RTP/AVP", c_pcmuMap, "RTP/SAVP", c_pcmuMap + c_secretCrypto},
            {"savpf", "RTP/AVP", c_pcmuMap, "RTP/SAVPF", c_pcmuMap},
            {"localSavp", "RTP/SAVP", c_pcmuMap + c_secretCrypto, "RTP/AVP", c_pcmuMap},
            {"cryptoTakenUpOnAvp", "RTP/AVP", c_pcmuMap + c_secretCrypto, "RTP/AVP", c_pcmuMap + c_secretCrypto},
            {"dtls", "RTP/AVP", c_pcmuMap, "UDP/TLS/RTP/SAVPF", c_pcmuMap + c_fingerprint},
        };
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        std::vector<std::unique_ptr<RtpPeer>> peers;
        for (const Case& c : cases)
        {
            peers.push_back(std::make_unique<RtpPeer>());
            ASSERT_TRUE(e.c.Send(StartStream(c.name, AudioSdp(8100, c.localProto, "0", c.localAttrs),
                                             AudioSdp(peers.back()->Port(), c.proto, "0", c.attrs))));
        }
        std::vector<std::pair<std::string, std::string>> refused;
        for (const Case& c : cases) refused.emplace_back(c.name, "encrypted media is not supported");
        ExpectRefusedThenACallRuns(e, refused);
        // What a stream made by mistake would have sent in its first two seconds waits in the
        // peers' sockets.
        for (auto& p : peers) p->Receive(2000 / static_cast<int>(peers.size()));
        for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(0u, peers[i]->datagrams) << cases[i].name;
        EXPECT_FALSE(e.Logged("SECRETKEY")) << e.engine.Output();
    }

    // Plain calls that met encryption on the way are played: an offer of keys (ours or the
    // far phone's) answered without them, and a fingerprint of the session's TLS line (BFCP)
    // beside a plain audio line. Before, each was refused as encrypted and the user heard
    // nothing.
    TEST(EngineRequests, PlainCallsThatMetEncryptionAreRun)
    {
        const std::string bfcp = "m=application 9 TCP/TLS/BFCP *\r\na=setup:actpass\r\n";
        auto withSessionFingerprint = [&](int port) {
            return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + c_fingerprint +
                   "m=audio " + std::to_string(port) + " RTP/AVP 0\r\n" + c_pcmuMap + "a=sendrecv\r\n" + bfcp;
        };
        struct Case
        {
            const char* name;
            std::function<std::string(int)> local;
            std::function<std::string(int)> remote;
        };
        const Case cases[] = {
            {"ourKeysDeclined", [&](int p) { return AudioSdp(p, "RTP/AVP", "0", c_pcmuMap + c_secretCrypto); },
             [&](int p) { return AudioSdp(p, "RTP/AVP", "0", c_pcmuMap); }},
            {"theirKeysDeclined", [&](int p) { return AudioSdp(p, "RTP/AVP", "0", c_pcmuMap); },
             [&](int p) { return AudioSdp(p, "RTP/AVP", "0", c_pcmuMap + c_secretCrypto); }},
            {"bfcpFingerprint", withSessionFingerprint, withSessionFingerprint},
        };
        Engine e;
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        for (const Case& c : cases)
        {
            RtpPeer peer;
            ASSERT_TRUE(e.c.Send(StartStream(c.name, c.local(8100), c.remote(peer.Port()))));
            EXPECT_TRUE(peer.Comes()) << c.name << "\n" << e.engine.Output();
            ASSERT_TRUE(e.c.Send(StopStream(c.name)));
        }
        EXPECT_FALSE(e.Logged("encrypted media is not supported")) << e.engine.Output();
        EXPECT_FALSE(e.Logged("SECRETKEY")) << e.engine.Output();
        EXPECT_TRUE(e.engine.Running()) << e.engine.Output();
    }

    // A microphone without any speaker: no driver, every stream refused, until the next
    // switch (a speaker appears) makes the sound side again.
    TEST(EngineDevices, MicOnlyIsRefusedUntilTheNextSwitch)
    {
        Engine e({"unload-module module-null-sink"});
        ENGINE_SKIP_WITHOUT_DAEMON(e);
        ASSERT_TRUE(e.Start());
        EXPECT_TRUE(e.WaitLogged("SetSndDevice: mic-NullMic spk-\n")) << e.engine.Output();
        EXPECT_TRUE(e.WaitLogged("Only mic mode not supported!")) << e.engine.Output();
        RtpPeer peer;
        ASSERT_TRUE(e.c.Send(StartStream("s1", peer.Port())));
        EXPECT_TRUE(e.WaitLogged("Can't run stream s1. No driver!")) << e.engine.Output();
        EXPECT_FALSE(peer.Comes(1000));
        EXPECT_TRUE(e.engine.Running());

        ASSERT_FALSE(e.daemon.Pactl({"load-module", "module-null-sink", "sink_name=spk2",
                                     "sink_properties=device.description=OtherSpeaker"}).empty());
        ASSERT_TRUE(e.c.WaitCount(c_respDeviceLists, 2)) << e.engine.Output();
        ASSERT_TRUE(e.c.WaitCount(c_respDevVolume, 2)) << e.engine.Output();
        ASSERT_TRUE(e.c.Send(StartStream("s2", peer.Port())));
        EXPECT_TRUE(peer.Comes()) << e.engine.Output();
        ASSERT_TRUE(e.c.Send(Request(c_reqStreamStop, Fields().Text("s2").Payload())));
    }
}
