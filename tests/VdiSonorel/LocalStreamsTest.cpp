// Players and DTMF detectors as local streams of a PjMedia whose bridge runs on the clocked
// test device: what the controller hears back, what reaches the device, and the errors.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ESS/Exceptions.h"
#include "MediaFixture.h"
#include "PjShared/LogLines.h"
#include "Support/TempDir.h"
#include "VdiSonorel/LocalStream.h"
#include "VdiSonorel/PjPlayer.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

using namespace VdiSonorelTest;
using SonorelControl::ClientEventType;

namespace
{
    class RecordingClient : public NullClient
    {
    public:
        void SendEvent(const SonorelControl::ClientEvent& e) override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(e);
            }
            // On the media thread, inside the player's end: what runs there before the
            // player's own removal, which is queued by then.
            if (m_onEvent) m_onEvent(e);
        }
        std::function<void(const SonorelControl::ClientEvent&)> m_onEvent;
        std::size_t Count(const std::string& sender)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                          [&](const auto& e) { return e.m_sender == sender; }));
        }
        // The events so far, once `count` have come or the bound has passed.
        std::vector<SonorelControl::ClientEvent> Wait(std::size_t count, int boundMs = 5000)
        {
            for (int waited = 0; waited < boundMs; waited += 10)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_events.size() >= count) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }

    private:
        std::mutex m_mutex;
        std::vector<SonorelControl::ClientEvent> m_events;
    };

    // A PjMedia on its own thread whose control client records the events.
    class Media
    {
    public:
        Media()
        {
            TestSnd().ResetCounters();
            Run([&] {
                m_media = std::make_unique<VdiSonorel::PjMedia>(m_log, m_client, nullptr);
                RegisterTestSnd();
                m_media->SetProxyDriver(std::make_unique<TestProxyDriver>());
            });
        }
        ~Media()
        {
            Run([&] { m_media.reset(); });
            m_thread.Stop();
        }
        void Run(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }
        // Queues fn on the media thread and returns at once.
        void Post(const boost::function<void()>& fn) { iCore::MsgThreadFn(m_thread, fn); }
        VdiSonorel::PjMedia& Get() { return *m_media; }
        RecordingClient& Client() { return m_client; }

        bool Has(const std::string& name)
        {
            bool has = false;
            Run([&] { has = m_media->FindStream(name) != nullptr; });
            return has;
        }
        bool WaitGone(const std::string& name, int boundMs)
        {
            for (int waited = 0; waited < boundMs; waited += 20)
            {
                if (!Has(name)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return !Has(name);
        }

    private:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "mediaTest", CvLogV2::CtorMode::Generator};
        RecordingClient m_client;
        iCore::MsgThread m_thread{"Sonorel", Platform::NormalPriority, true};
        std::unique_ptr<VdiSonorel::PjMedia> m_media;
    };

    SonorelControl::DtmfPlayer Player(const std::string& name, const std::string& keys, bool offset)
    {
        SonorelControl::DtmfPlayer p;
        p.m_name = name;
        p.m_dtmf = keys;
        p.m_withOffset = offset;
        return p;
    }

    SonorelControl::DtmfDetector Detector(const std::string& name, bool start)
    {
        SonorelControl::DtmfDetector d;
        d.m_name = name;
        d.m_start = start;
        return d;
    }

    // A player's keys reach a detector through the bridge; the detector reports them with
    // the grid's letter, the player its end with the kind of completion.
    TEST(LocalStreams, DetectorHearsThePlayerAndBothReport)
    {
        const struct
        {
            const char* keys;
            bool offset;
            const char* detected;
            ClientEventType completed;
        } cases[] = {
            {"5", false, "D5", ClientEventType::DtmfPlayCompleted},
            {"5", true, "M5", ClientEventType::DtmfOffsPlayCompleted},
            // Not keys: dropped before the generator, the rest still plays.
            {"x5\x01", false, "D5", ClientEventType::DtmfPlayCompleted},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.detected);
            PjSharedTest::LogLines lines;
            Media m;
            m.Run([&] { m.Get().SetDtmfDetector(Detector("det", true)); });
            m.Run([&] { m.Get().CreateDtmfPlayer(Player("p1", c.keys, c.offset)); });
            const auto events = m.Client().Wait(2);
            ASSERT_EQ(2u, events.size());
            bool detected = false, completed = false;
            for (const auto& e : events)
            {
                if (e.m_type == ClientEventType::DtmfDetected)
                {
                    detected = true;
                    EXPECT_EQ("det", e.m_sender);
                    EXPECT_EQ(std::vector<std::string>{c.detected}, e.m_data);
                }
                else
                {
                    completed = true;
                    EXPECT_EQ(c.completed, e.m_type);
                    EXPECT_EQ("p1", e.m_sender);
                    EXPECT_TRUE(e.m_data.empty());
                }
            }
            EXPECT_TRUE(detected && completed);
            EXPECT_TRUE(m.WaitGone("p1", 2000)) << "a finished player removes its stream";
            EXPECT_TRUE(m.Has("det"));
            EXPECT_EQ(1u, lines.Count("Info|Player PjPlayer (1760 samples): OK"));
            m.Run([&] { m.Get().SetDtmfDetector(Detector("det", false)); });
            EXPECT_FALSE(m.Has("det"));
        }
    }

    TEST(LocalStreams, RequestErrors)
    {
        PjSharedTest::LogLines lines;
        Media m;
        auto error = [&](const std::function<void()>& fn) {
            std::wstring text;
            m.Run([&] {
                try
                {
                    fn();
                }
                catch (const ESS::Exception& e)
                {
                    text = e.Message();
                }
            });
            return text;
        };
        EXPECT_EQ(L"stream doesn't exist", error([&] { m.Get().SetDtmfDetector(Detector("never", false)); }));
        m.Run([&] { m.Get().SetDtmfDetector(Detector("d", true)); });
        EXPECT_EQ(L"stream already exists", error([&] { m.Get().SetDtmfDetector(Detector("d", true)); }));
        EXPECT_EQ(L"stream already exists", error([&] { m.Get().CreateDtmfPlayer(Player("d", "1", false)); }));
        SonorelControl::DtmfData dtmf;
        dtmf.m_streamName = "d";
        dtmf.m_digits = "1";
        EXPECT_EQ(L"GetStream is not implemented for special streams", error([&] { m.Get().SendDtmf(dtmf); }));
        m.Run([&] {
            auto* local = dynamic_cast<VdiSonorel::LocalStream*>(m.Get().FindStream("d"));
            ASSERT_NE(nullptr, local);
            EXPECT_EQ("d", local->Name());
        });
        // The silence player: a second start is refused, a stop without one only logs.
        m.Run([&] { m.Get().EnableSilencePlayer(true); });
        EXPECT_EQ(L"stream already exists", error([&] { m.Get().EnableSilencePlayer(true); }));
        m.Run([&] { m.Get().EnableSilencePlayer(false); });
        EXPECT_EQ(L"", error([&] { m.Get().EnableSilencePlayer(false); }));
        EXPECT_EQ(2u, lines.Count("Info|Stop SilencePlayer"));
    }

    // A device switch carries on the DTMF players with the keys not yet begun and the
    // running detectors.
    TEST(LocalStreams, SavedForADeviceSwitch)
    {
        Media m;
        m.Run([&] {
            m.Get().SetDtmfDetector(Detector("det", true));
            m.Get().CreateDtmfPlayer(Player("p", "123", true));
            m.Get().EnableSilencePlayer(true);
        });
        // The first key lasts 220 ms: pulled meanwhile, it is begun and not carried on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        VdiSonorel::PjMedia::LocalStreams saved;
        m.Run([&] { saved = m.Get().SaveLocalStreams(); });
        EXPECT_EQ(std::vector<std::string>{"det"}, saved.m_dtmfDetectors);
        ASSERT_EQ(1u, saved.m_dtmfPlayers.size());
        EXPECT_EQ("p", saved.m_dtmfPlayers[0].m_name);
        EXPECT_EQ("23", saved.m_dtmfPlayers[0].m_dtmf);
        EXPECT_TRUE(saved.m_dtmfPlayers[0].m_withOffset);
    }

    // A player that has ended and reported it, whose removal is still queued when a device
    // switch saves the players, is over: made again it would report the same request twice.
    TEST(LocalStreams, PlayerThatReportedItsEndIsNotCarriedOn)
    {
        Media m;
        VdiSonorel::PjMedia::LocalStreams saved;
        bool savedOnce = false;
        m.Client().m_onEvent = [&](const SonorelControl::ClientEvent& e) {
            if (e.m_sender != "p" || savedOnce) return;
            savedOnce = true;
            saved = m.Get().SaveLocalStreams();
        };
        m.Run([&] { m.Get().CreateDtmfPlayer(Player("p", "1", false)); });
        ASSERT_EQ(1u, m.Client().Wait(1).size());
        ASSERT_TRUE(m.WaitGone("p", 2000));
        // The switch makes again what it saved.
        m.Run([&] {
            m.Client().m_onEvent = nullptr;
            for (const SonorelControl::DtmfPlayer& p : saved.m_dtmfPlayers) m.Get().CreateDtmfPlayer(p);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(1u, m.Client().Count("p")) << "one completion per request";
        EXPECT_TRUE(saved.m_dtmfPlayers.empty());
    }

    // The player of a stream (media thread), or null.
    const void* PlayerOf(VdiSonorel::PjMedia& media, const std::string& name)
    {
        auto* local = dynamic_cast<VdiSonorel::LocalStream*>(media.FindStream(name));
        return local ? local->Object<PjShared::PjPlayer>() : nullptr;
    }

    // Hands memory freed so far back to the allocator at once. The address sanitizer holds
    // freed blocks back for a long time, so that a new object would never take a freed
    // object's address; after this the next object of the same size on this thread does.
    void RecycleFreedMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_purge_allocator();
#endif
    }

    // The queued removal of a finished player takes only that player's stream: a new player
    // that took the name between the old one's end and that removal, at the same address,
    // plays on to its own end.
    TEST(LocalStreams, FinishedPlayerRemovesOnlyItsOwnStream)
    {
        Media m;
        const void* first = nullptr;
        const void* second = nullptr;
        m.Run([&] {
            m.Get().CreateDtmfPlayer(Player("p", "1", false));
            first = PlayerOf(m.Get(), "p");
        });
        // The media thread is held while the key (220 ms) plays out: the player's end waits
        // in the queue, and the replacement is queued behind it, ahead of the removal that
        // the end queues.
        m.Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        m.Post([&] {
            m.Get().RemoveStream("p", false);
            RecycleFreedMemory();
            m.Get().CreateDtmfPlayer(Player("p", "1234", false));
            second = PlayerOf(m.Get(), "p");
        });
        ASSERT_EQ(1u, m.Client().Wait(1).size());
        // Four keys take 880 ms: well after the first player's removal has run.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(m.Has("p")) << "the new player was removed by the old one's end";
        EXPECT_EQ(first, second) << "the new player did not take the old one's address: the case is not shown";
        EXPECT_EQ(2u, m.Client().Wait(2).size());
        EXPECT_TRUE(m.WaitGone("p", 2000));
    }

    // A sound device that refuses to open when a local player needs it: the request is
    // refused with a log line, nothing is left behind, and the media side goes on (a DTMF
    // player used to end the engine with every call).
    TEST(LocalStreams, PlayersOnADeviceThatRefusesToOpen)
    {
        const struct
        {
            const char* stream;
            std::function<void(VdiSonorel::PjMedia&)> request;
        } cases[] = {
            {"TestSpkPlayer", [](VdiSonorel::PjMedia& media) { media.PlayTestSpk(L"/nonexistent/TestSpk.mp3"); }},
            {"p", [](VdiSonorel::PjMedia& media) { media.CreateDtmfPlayer(Player("p", "12", false)); }},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.stream);
            PjSharedTest::LogLines lines;
            Media m;
            TestSnd().refuseOpen = true;
            bool threw = false;
            m.Run([&] {
                try
                {
                    c.request(m.Get());
                }
                catch (const std::exception&)
                {
                    threw = true;
                }
            });
            TestSnd().refuseOpen = false;
            EXPECT_FALSE(threw);
            EXPECT_FALSE(m.Has(c.stream));
            EXPECT_EQ(1u, lines.Count(std::string("Error|Stream '") + c.stream + "' create error: "));
            m.Run([&] { m.Get().SetDtmfDetector(Detector("det", true)); });
            EXPECT_TRUE(m.Has("det"));
            m.Run([&] { m.Get().SetDtmfDetector(Detector("det", false)); });
            m.Run([&] { m.Get().CreateDtmfPlayer(Player("after", "1", false)); });
            EXPECT_TRUE(m.Has("after"));
        }
    }

    // lame's own rate choice would change the file's rate.
    std::string ResampleKhz(int rate)
    {
        std::ostringstream s;
        s << rate / 1000.0;
        return s.str();
    }

    bool MakeMp3(const boost::filesystem::path& mp3, int rate, int channels)
    {
        const std::string wav = mp3.string() + ".wav";
        const std::string synth = channels == 1 ? "sine 440" : "sine 440 sine 660";
        const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 16 '" + wav + "' synth 0.6 " + synth + " vol 0.5 && lame --quiet -b 128 --resample " + ResampleKhz(rate) + " '" + wav +
                                "' '" + mp3.string() + "'";
        return std::system(cmd.c_str()) == 0;
    }

    // Files at every mp3 rate, mono and stereo, play through the bridge at each rate of the
    // engine's device and end on their own; a file the decoder refuses is deleted and no
    // stream is made.
    TEST(LocalStreams, TestSoundPlaysMp3Files)
    {
        if (std::system("command -v sox >/dev/null && command -v lame >/dev/null") != 0)
            GTEST_SKIP() << "sox or lame missing";
        TestSupport::TempDir dir;
        const struct
        {
            const char* file;
            int rate;
            int channels;
            unsigned bridgeRate;
        } cases[] = {
            {"8k.mp3", 8000, 1, 16000},         {"11k.mp3", 11025, 1, 16000},    {"12k.mp3", 12000, 1, 32000},
            {"16k.mp3", 16000, 1, 48000},       {"22k.mp3", 22050, 1, 16000},    {"24k.mp3", 24000, 1, 32000},
            {"32k.mp3", 32000, 1, 48000},       {"stereo.mp3", 44100, 2, 16000}, {"48k.mp3", 48000, 1, 32000},
            {"22k-32.mp3", 22050, 1, 32000},    {"22k-48.mp3", 22050, 2, 48000}, {"11k-32.mp3", 11025, 1, 32000},
            {"11k-48.mp3", 11025, 1, 48000},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.file);
            const boost::filesystem::path path = dir.Path() / c.file;
            ASSERT_TRUE(MakeMp3(path, c.rate, c.channels));
            TestSnd().clockRate = c.bridgeRate;
            Media m;
            const std::uint64_t before = TestSnd().loudPlayedFrames.load();
            m.Run([&] { m.Get().PlayTestSpk(path.wstring()); });
            EXPECT_TRUE(m.Has("TestSpkPlayer"));
            EXPECT_TRUE(m.WaitGone("TestSpkPlayer", 4000)) << "a 0.6 s file ends well before the 5 s limit";
            // 0.6 s of tone: about 60 device frames of 10 ms.
            EXPECT_GT(TestSnd().loudPlayedFrames.load(), before + 30);
            EXPECT_TRUE(boost::filesystem::exists(path));
        }
        TestSnd().clockRate = 16000;

        // A second play within the first one's 5 s keeps its own 5 s.
        {
            const boost::filesystem::path path = dir.Path() / "long.mp3";
            const std::string wav = path.string() + ".wav";
            ASSERT_EQ(0, std::system(("sox -q -n -r 8000 -c 1 -b 16 '" + wav + "' synth 9 sine 440 && lame --quiet '" +
                                      wav + "' '" + path.string() + "'").c_str()));
            Media m;
            m.Run([&] { m.Get().PlayTestSpk(path.wstring()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            m.Run([&] { m.Get().PlayTestSpk(path.wstring()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            EXPECT_TRUE(m.Has("TestSpkPlayer"));
            EXPECT_TRUE(m.WaitGone("TestSpkPlayer", 3500));
        }

        PjSharedTest::LogLines lines;
        const boost::filesystem::path broken = dir.Path() / "broken.mp3";
        std::ofstream(broken.string(), std::ios::binary) << std::string(4096, '\x5a');
        Media m;
        m.Run([&] { m.Get().PlayTestSpk(broken.wstring()); });
        EXPECT_FALSE(m.Has("TestSpkPlayer"));
        EXPECT_FALSE(boost::filesystem::exists(broken));
        EXPECT_EQ(1u, lines.Count("Error|Play file error."));
        EXPECT_EQ(1u, lines.Count("Stream 'TestSpkPlayer' create error"));
    }
}
