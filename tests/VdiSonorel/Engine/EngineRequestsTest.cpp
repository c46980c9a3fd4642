// The engine program's control requests and device switching as the controller meets them:
// the built engine on a private PulseAudio daemon, a controller over loopback TCP, RTP
// peers on loopback UDP. What the engine logs is read from its standard output.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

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

    // The PCMU samples that reach a loopback peer.
    class RtpPeer
    {
    public:
        RtpPeer() : m_port(m_sock.BindLoopback()) {}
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
                if (!d || d->first.size() < 12 || (static_cast<std::uint8_t>(d->first[1]) & 0x7f) != 0) continue;
                ++packets;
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

    private:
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
