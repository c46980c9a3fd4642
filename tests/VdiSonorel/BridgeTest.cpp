// The conference bridge on the test device: slot wiring by connection rule, the slot limit,
// the microphone level and the capture check.
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pjmedia.h>

#include "MediaFixture.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "PjShared/MediaHandling.h"
#include "Support/EssDeath.h"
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
