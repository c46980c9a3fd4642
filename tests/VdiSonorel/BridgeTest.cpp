// The conference bridge on the test device: slot wiring by connection rule, the slot limit,
// the microphone level, the capture check, and ports at other rates and frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pjmedia.h>

#include "MediaFixture.h"
#include "ToneCheck.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "PjShared/MediaHandling.h"
#include "Support/PjRxStream.h"
#include "Support/EssDeath.h"
#include "VdiSonorel/PjBridgePort.h"
#include "VdiSonorel/PjMediaPort.h"
#include "VdiSonorel/PjSndPort.h"

using namespace VdiSonorelTest;
using PjShared::PjPortConnectionRule;
using VdiSonorel::PjConf;
using VdiSonorel::PjSndPort;

namespace
{
    using Edges = std::set<std::pair<int, int>>;  // {source, sink}

    Edges ConfEdges(pjmedia_conf* conf)
    {
        Edges edges;
        unsigned ids[32];
        unsigned count = 32;
        EXPECT_EQ(pjmedia_conf_enum_ports(conf, ids, &count), PJ_SUCCESS);
        for (unsigned i = 0; i < count; ++i)
        {
            pjmedia_conf_port_info info;
            EXPECT_EQ(pjmedia_conf_get_port_info(conf, ids[i], &info), PJ_SUCCESS);
            for (unsigned l = 0; l < info.listener_cnt; ++l)
                edges.insert({static_cast<int>(ids[i]), static_cast<int>(info.listener_slots[l])});
        }
        return edges;
    }

    // A bridge of its own on the test device: sound port, conference and null ports.
    struct BridgeOnDevice
    {
        explicit BridgeOnDevice(MediaOnThread& m) : media(m)
        {
            media.Run([&] {
                pool = pjmedia_endpt_create_pool(media.Media().Endpoint(), "bridgeTest", 4096, 1024);
                snd = std::make_unique<PjSndPort>(pool, true, TestSndIndex(), TestSndIndex());
                conf = std::make_unique<PjConf>(*snd);
            });
        }
        ~BridgeOnDevice()
        {
            media.Run([&] {
                for (auto it = slots.rbegin(); it != slots.rend(); ++it) conf->RemovePort(*it);
                snd.reset();
                conf.reset();
                for (pjmedia_port* p : ports) pjmedia_port_destroy(p);
                pj_pool_release(pool);
            });
        }
        int Add(std::uint32_t rule)
        {
            int slot = -1;
            media.Run([&] {
                pjmedia_port* p = nullptr;
                const pjmedia_aud_param& a = snd->Param().base;
                pjmedia_null_port_create(pool, a.clock_rate, 1, a.samples_per_frame, 16, &p);
                ports.push_back(p);
                slot = conf->AddPort(*p, PjPortConnectionRule(rule));
                slots.push_back(slot);
            });
            return slot;
        }

        int Add(pjmedia_port& p, std::uint32_t rule)
        {
            int slot = -1;
            media.Run([&] { slot = conf->AddPort(p, PjPortConnectionRule(rule)); });
            slots.push_back(slot);
            return slot;
        }
        // The device stops pulling the bridge: the test ticks it by hand.
        void Unclock()
        {
            media.Run([&] { ASSERT_EQ(pjmedia_snd_port_disconnect(snd->Get()), PJ_SUCCESS); });
        }
        // One bridge frame, as the device would play it.
        std::vector<std::int16_t> Tick()
        {
            const unsigned n = snd->Param().base.samples_per_frame;
            std::vector<std::int16_t> out(n);
            pjmedia_frame f{};
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = out.data();
            f.size = n * 2;
            EXPECT_EQ(pjmedia_port_get_frame(pjmedia_conf_get_master_port(conf->Get()), &f), PJ_SUCCESS);
            if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) std::fill(out.begin(), out.end(), 0);
            return out;
        }

        MediaOnThread& media;
        pj_pool_t* pool = nullptr;
        std::unique_ptr<PjSndPort> snd;
        std::unique_ptr<PjConf> conf;
        std::vector<pjmedia_port*> ports;
        std::vector<int> slots;
    };
}

TEST(Bridge, PortsAreWiredByTheirRules)
{
    MediaOnThread m;
    BridgeOnDevice b(m);
    const int a = b.Add(PjPortConnectionRule::c_rtpStream);
    EXPECT_EQ(ConfEdges(b.conf->Get()), (Edges{{0, a}, {a, 0}}));
    const int s = b.Add(PjPortConnectionRule::c_rtpStream);
    const int p = b.Add(PjPortConnectionRule::c_player);
    const int d = b.Add(PjPortConnectionRule::c_dtmfDetector);
    // Streams hear the microphone, each other and the player; the player is heard by all
    // but the detector's microphone side; the detector hears streams and player only.
    const Edges expected{{0, a}, {a, 0}, {0, s}, {s, 0}, {a, s}, {s, a}, {p, 0}, {p, a},
                         {p, s}, {a, d}, {s, d}, {p, d}};
    EXPECT_EQ(ConfEdges(b.conf->Get()), expected);

    const auto& slots = b.conf->Slots();
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(slots[0].m_portId, 0);
    EXPECT_EQ(slots[0].m_rule.m_mask, 10u);

    // Removing keeps the order of the others.
    m.Run([&] { b.conf->RemovePort(s); });
    b.slots.erase(b.slots.begin() + 1);
    std::vector<int> left;
    for (const auto& e : b.conf->Slots()) left.push_back(e.m_portId);
    EXPECT_EQ(left, (std::vector<int>{0, a, p, d}));
}

TEST(Bridge, SixteenSlotsWithTheSoundCard)
{
    MediaOnThread m;
    BridgeOnDevice b(m);
    for (int i = 0; i < 15; ++i) b.Add(PjPortConnectionRule::c_player);
    bool thrown = false;
    m.Run([&] {
        pjmedia_port* p = nullptr;
        const pjmedia_aud_param& a = b.snd->Param().base;
        pjmedia_null_port_create(b.pool, a.clock_rate, 1, a.samples_per_frame, 16, &p);
        b.ports.push_back(p);
        try
        {
            b.conf->AddPort(*p, PjPortConnectionRule(PjPortConnectionRule::c_player));
        }
        catch (const PjShared::PjMediaException&)
        {
            thrown = true;
        }
    });
    EXPECT_TRUE(thrown);
    EXPECT_EQ(b.conf->Slots().size(), 16u);
}

TEST(Bridge, MicLevelIsTheReceiveAdjustmentOfTheSoundCardSlot)
{
    const struct
    {
        float level;
        int adjustment;
    } rows[] = {{0.0f, -128}, {1.0f, 0}, {1.5f, 64}, {0.3f, -89}, {2.0f, 128}};
    for (const auto& r : rows) EXPECT_EQ(VdiSonorel::MicLevelAdjustment(r.level), r.adjustment) << r.level;

    MediaOnThread m;
    BridgeOnDevice b(m);
    m.Run([&] {
        b.conf->SetMicLevel(0.5f);
        pjmedia_conf_port_info info;
        ASSERT_EQ(pjmedia_conf_get_port_info(b.conf->Get(), 0, &info), PJ_SUCCESS);
        EXPECT_EQ(info.rx_adj_level, -64);
        EXPECT_THROW(b.conf->SetMicLevel(-0.5f), PjShared::PjMediaException);
    });
}

TEST(Bridge, DeviceWithoutCaptureOpensForPlaybackOnly)
{
    TestSnd().withCapture = false;
    {
        MediaOnThread m;
        m.Run([&] {
            // The test device alone: the machine's own sound devices leave pjmedia's list.
            pjmedia_aud_unregister_factory(&pjmedia_linux_snd_factory);
            pjmedia_aud_dev_refresh();
            EXPECT_EQ(VdiSonorel::MicCount(), 0u);
        });
        auto bridge = std::unique_ptr<VdiSonorel::IAudioBridge>();
        CvLogV2::Log log(CvLogV2::GetRootLog(), "bridgeNoMic", CvLogV2::CtorMode::Generator);
        m.Run([&] {
            bridge = VdiSonorel::CreateAudioBridge(
                VdiSonorel::AudioBridgeParams{log, m.Media().Endpoint(), TestSndIndex(), PJMEDIA_AUD_INVALID_DEV});
        });
        // The device runs: it plays, and captures nothing.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (TestSnd().playedFrames.load() < 10 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(TestSnd().playedFrames.load(), 10u);
        EXPECT_EQ(TestSnd().capturedFrames.load(), 0u);
        m.Run([&] { bridge.reset(); });
    }
    TestSnd().withCapture = true;
}

namespace
{
    CvLogV2::Log& PortLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "bridgeRates", CvLogV2::CtorMode::Generator);
        return log;
    }

    constexpr double c_tone = 700.0;

    // A player's port at its own rate: a sine in frames of the mp3 player's size (20 ms,
    // cut to whole samples), counting what the bridge pulls.
    struct TonePort
    {
        TonePort(unsigned rate, unsigned spf)
            : second(rate),
              port(PjShared::PjMediaPortParams(
                       PortLog(), PjShared::PjAudioParams{1, rate, 16, spf},
                       [this](const CvDsp::RawFrame<short>& f) {
                           for (unsigned i = 0; i < f.m_count; ++i, ++pulled) f.m_pFrame[i] = second[pulled % second.size()];
                           return true;
                       },
                       PjShared::FrameFn()),
                   "tone")
        {
            // A second holds whole periods: it repeats seamlessly.
            for (unsigned i = 0; i < rate; ++i)
                second[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * c_tone * i / rate));
        }
        std::vector<std::int16_t> second;
        std::uint64_t pulled = 0;
        PjShared::PjMediaPort port;
    };

    // A listening port at its own rate (a detector or a stream's sending side).
    struct HearingPort
    {
        HearingPort(unsigned rate, unsigned spf)
            : port(PjShared::PjMediaPortParams(PortLog(), PjShared::PjAudioParams{1, rate, 16, spf}, PjShared::FrameFn(),
                                               [this](const CvDsp::RawFrame<short>& f) {
                                                   heard.insert(heard.end(), f.m_pFrame, f.m_pFrame + f.m_count);
                                                   return true;
                                               }),
                   "hearing")
        {
        }
        std::vector<std::int16_t> heard;
        PjShared::PjMediaPort port;
    };

    const unsigned c_bridgeRates[] = {16000, 32000, 48000};
    const unsigned c_mp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

    // A player and a listener on a bridge of the device for the given ticks: what the device
    // played in the last 50 of them.
    std::vector<std::int16_t> PlayAndListen(MediaOnThread& m, TonePort& player, HearingPort& listener, unsigned ticks)
    {
        BridgeOnDevice b(m);
        b.Unclock();
        b.Add(player.port.Port(), PjPortConnectionRule::c_player);
        b.Add(listener.port.Port(), PjPortConnectionRule::c_dtmfDetector);
        std::vector<std::int16_t> played;
        m.Run([&] {
            for (unsigned t = 0; t < ticks; ++t)
            {
                const std::vector<std::int16_t> f = b.Tick();
                if (t + 50 >= ticks) played.insert(played.end(), f.begin(), f.end());
            }
        });
        return played;
    }
}

// A player and a listener at each mp3 rate, on the bridge at each rate the engine's device
// runs: every port keeps its own rate (30 s of bridge time take what the port's rate says,
// ahead by less than a port frame and a chunk: 60 ms), and the tone arrives clean at the
// device and at the listener. Rounding 10 ms to whole samples (221 for 220.5, 110 for
// 110.25) is off by more than that within the 30 s.
TEST(Bridge, PortsAtEveryMp3RateKeepTheirRate)
{
    const unsigned ticks = 3000;
    for (unsigned bridgeRate : c_bridgeRates)
    {
        TestSnd().clockRate = bridgeRate;
        MediaOnThread m;
        for (unsigned rate : c_mp3Rates)
        {
            SCOPED_TRACE(testing::Message() << "bridge " << bridgeRate << " Hz, port " << rate << " Hz");
            TonePort player(rate, rate * 20 / 1000);
            HearingPort listener(rate, rate * 20 / 1000);
            {
                const std::vector<std::int16_t> played = PlayAndListen(m, player, listener, ticks);
                const std::uint64_t due = std::uint64_t{ticks} * rate / 100;
                const std::uint64_t slack = rate * 60 / 1000;
                EXPECT_GE(player.pulled, due);
                EXPECT_LT(player.pulled, due + slack);
                EXPECT_LE(listener.heard.size(), due);
                EXPECT_GT(listener.heard.size() + slack, due);
                EXPECT_GT(ToneCheck::ToneShare(played, bridgeRate, c_tone), 0.95);
                ASSERT_GT(listener.heard.size(), rate / 2);
                const std::vector<std::int16_t> tail(listener.heard.end() - rate / 2, listener.heard.end());
                EXPECT_GT(ToneCheck::ToneShare(tail, rate, c_tone), 0.95);
            }
        }
    }
    TestSnd().clockRate = 16000;
}

// Ports whose frames are under a millisecond (the conference sizes its buffers by whole
// milliseconds and divided by zero on them) play and listen at their pace through the adapter.
TEST(Bridge, PortsWithFramesUnderAMillisecondKeepTheirPace)
{
    const unsigned ticks = 300;
    const unsigned rate = 16000;
    for (unsigned spf : {8u, 10u})
    {
        SCOPED_TRACE(testing::Message() << spf << " samples a frame");
        TestSnd().clockRate = rate;
        MediaOnThread m;
        TonePort player(rate, spf);
        HearingPort listener(rate, spf);
        const std::vector<std::int16_t> played = PlayAndListen(m, player, listener, ticks);
        const std::uint64_t due = std::uint64_t{ticks} * rate / 100;
        EXPECT_GE(player.pulled, due);
        EXPECT_LE(player.pulled, due + 2 * rate / 100);
        EXPECT_LE(listener.heard.size(), due);
        EXPECT_GE(listener.heard.size() + 2 * rate / 100, due);
        EXPECT_GT(ToneCheck::ToneShare(played, rate, c_tone), 0.95);
    }
}

// Which ports the conference takes as they are, which join through an adapter (its chunk
// in samples at the port's and at the bridge's rate), and which are refused.
TEST(Bridge, PortsJoinAsTheyAreOrThroughAnAdapter)
{
    const VdiSonorel::BridgeFormat bridge{16000, 1, 160};
    const struct
    {
        const char* name;
        unsigned rate, channels, bits, spf;
        int chunkIn, chunkOut;  // 0: as it is; -1: refused
    } cases[] = {
        {"bridge frame", 16000, 1, 16, 160, 0, 0},
        {"20 ms", 16000, 1, 16, 320, 0, 0},
        {"30 ms", 16000, 1, 16, 480, 0, 0},
        {"5 ms", 16000, 1, 16, 80, 0, 0},
        {"stereo 20 ms", 16000, 2, 16, 640, 0, 0},
        {"frames that do not tile", 16000, 1, 16, 250, 160, 160},
        {"1 ms", 16000, 1, 16, 16, 0, 0},
        {"under a millisecond", 16000, 1, 16, 10, 160, 160},
        {"a sample a frame, which pjmedia's frame time rounds to none", 16000, 1, 16, 1, -1, -1},
        {"stereo under a millisecond", 16000, 2, 16, 20, 160, 160},
        {"22.05 kHz", 22050, 1, 16, 441, 441, 320},
        {"11.025 kHz cut to 220", 11025, 1, 16, 220, 441, 640},
        {"44.1 kHz stereo", 44100, 2, 16, 1764, 441, 160},
        {"8 kHz", 8000, 1, 16, 160, 80, 160},
        {"48 kHz", 48000, 1, 16, 960, 480, 160},
        {"no chunk within 100 ms", 22051, 1, 16, 441, -1, -1},
        {"rate too low", 4000, 1, 16, 80, -1, -1},
        {"rate too high", 384000, 1, 16, 7680, -1, -1},
        {"8-bit", 22050, 1, 8, 441, -1, -1},
        {"no channels", 22050, 0, 16, 441, -1, -1},
        {"frame over a second", 22050, 1, 16, 22100, -1, -1},
        {"frame not whole over channels", 22050, 2, 16, 441, -1, -1},
    };
    MediaOnThread m;
    m.Run([&] {
        pj_pool_t* pool = pjmedia_endpt_create_pool(m.Media().Endpoint(), "bridgePortTest", 1024, 1024);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            pjmedia_port port{};
            const pj_str_t name = pj_str(const_cast<char*>("p"));
            pjmedia_port_info_init(&port.info, &name, 0x1234, c.rate, c.channels, c.bits, c.spf);
            if (c.chunkIn < 0)
            {
                EXPECT_THROW(VdiSonorel::PjBridgePort::For(bridge, port, pool->factory), PjShared::PjMediaException);
                continue;
            }
            const auto adapter = VdiSonorel::PjBridgePort::For(bridge, port, pool->factory);
            EXPECT_EQ(c.chunkIn == 0, adapter == nullptr);
            if (!adapter) continue;
            EXPECT_EQ(static_cast<unsigned>(c.chunkIn), adapter->ChunkIn());
            EXPECT_EQ(static_cast<unsigned>(c.chunkOut), adapter->ChunkOut());
            const pjmedia_audio_format_detail& a = adapter->Port().info.fmt.det.aud;
            EXPECT_EQ(16000u, a.clock_rate);
            EXPECT_EQ(c.channels, a.channel_count);
            EXPECT_EQ(160u * c.channels, PJMEDIA_AFD_SPF(&a));
        }
        pj_pool_release(pool);
    });
}

// Frames without audio stay frames without audio both ways: a source that gives none is
// not mixed, and a port that nobody feeds gets the bridge's heart-beat at its own pace.
TEST(Bridge, AdaptedPortKeepsFramesWithoutAudio)
{
    struct SilentPort
    {
        SilentPort()
        {
            const pj_str_t name = pj_str(const_cast<char*>("silent"));
            pjmedia_port_info_init(&port.info, &name, 0x1234, 22050, 1, 16, 441);
            port.port_data.pdata = this;
            port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                ++static_cast<SilentPort*>(p->port_data.pdata)->gets;
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_SUCCESS;
            };
            port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                auto* self = static_cast<SilentPort*>(p->port_data.pdata);
                ++(f->type == PJMEDIA_FRAME_TYPE_AUDIO ? self->audioPuts : self->emptyPuts);
                return PJ_SUCCESS;
            };
        }
        pjmedia_port port{};
        unsigned gets = 0, audioPuts = 0, emptyPuts = 0;
    } silent;

    TestSnd().clockRate = 48000;
    {
        MediaOnThread m;
        BridgeOnDevice b(m);
        b.Unclock();
        b.Add(silent.port, PjPortConnectionRule::c_player);
        m.Run([&] {
            for (int t = 0; t < 100; ++t)
            {
                const std::vector<std::int16_t> f = b.Tick();
                ASSERT_TRUE(std::all_of(f.begin(), f.end(), [](std::int16_t s) { return s == 0; })) << t;
            }
        });
    }
    TestSnd().clockRate = 16000;
    // 1 s of bridge time: 50 frames of 441 samples each way.
    EXPECT_EQ(50u, silent.gets);
    EXPECT_EQ(0u, silent.audioPuts);
    EXPECT_EQ(50u, silent.emptyPuts);
}

// pjmedia's L16 streams at every rate it registers (44.1 kHz here), joined as the engine
// joins a call's stream and fed a player: each sends at its own pace while the bridge ticks
// (4 s of packets, give or take two). A variant whose packet exceeds pjmedia's MTU (stereo)
// sends nothing, with or without the bridge, and is left out.
TEST(Bridge, L16StreamsKeepTheirPace)
{
    TestSnd().clockRate = 16000;
    MediaOnThread m;
    std::vector<pjmedia_codec_info> infos;
    m.Run([&] {
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(m.Media().Endpoint());
        unsigned count = 16;
        const pjmedia_codec_info* found[16];
        pj_str_t id = pj_str(const_cast<char*>("L16"));
        ASSERT_EQ(pjmedia_codec_mgr_find_codecs_by_id(mgr, &id, &count, found, nullptr), PJ_SUCCESS);
        for (unsigned i = 0; i < count; ++i) infos.push_back(*found[i]);
    });
    ASSERT_FALSE(infos.empty());
    for (const pjmedia_codec_info& info : infos)
    {
        if (info.clock_rate * info.channel_cnt * 2 / 100 + 12 > PJMEDIA_MAX_MTU) continue;
        SCOPED_TRACE(testing::Message() << "L16/" << info.clock_rate << "/" << info.channel_cnt);
        TonePort player(16000, 320);
        pj_pool_t* pool = nullptr;
        std::unique_ptr<TestSupport::RxStream> rx;
        pjmedia_port* streamPort = nullptr;
        unsigned ptimeMs = 0;
        m.Run([&] {
            pool = pjmedia_endpt_create_pool(m.Media().Endpoint(), "l16Test", 4096, 4096);
            pjmedia_codec_param param;
            pjmedia_codec_mgr_get_default_param(pjmedia_endpt_get_codec_mgr(m.Media().Endpoint()), &info, &param);
            ptimeMs = param.info.frm_ptime * param.setting.frm_per_pkt;
            pj_sockaddr peer;
            pj_str_t ip = pj_str(const_cast<char*>("127.0.0.1"));
            pj_sockaddr_init(pj_AF_INET(), &peer, &ip, 4000);
            rx = std::make_unique<TestSupport::RxStream>(m.Media().Endpoint(), pool, info, param, peer, -1);
            ASSERT_EQ(rx->Status(), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_stream_get_port(rx->Stream(), &streamPort), PJ_SUCCESS);
        });
        ASSERT_TRUE(streamPort);
        {
            BridgeOnDevice b(m);
            b.Unclock();
            b.Add(player.port.Port(), PjPortConnectionRule::c_player);
            b.Add(*streamPort, PjPortConnectionRule::c_rtpStream);
            m.Run([&] {
                for (int t = 0; t < 400; ++t) b.Tick();
            });
        }
        EXPECT_NEAR(static_cast<double>(rx->Tp().SentRtp()), 4000.0 / ptimeMs, 2.0);
        m.Run([&] {
            rx.reset();
            pj_pool_release(pool);
        });
    }
}
