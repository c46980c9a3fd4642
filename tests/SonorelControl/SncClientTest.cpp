#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "SncFakeController.h"
#include "SonorelControl/SncClient.h"
#include "Support/TempDir.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadSync.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SncTest;
using namespace SonorelControl;

namespace
{
    std::string Utf8(const std::wstring& s) { return Utils::UnicodeToUtf8(s); }

    std::string Text(const AudioDevice& d) { return Utf8(d.m_pjName) + "/" + Utf8(d.m_uiName); }

    // Every call as one line of text, in arrival order.
    class ClientSink : public ISncClientEvents
    {
    public:
        ISncClient* m_client = nullptr;
        // Runs inside each request slot, after the call is recorded.
        boost::function<void()> m_inSlot;

        void OnStateChanged() override { Put("state " + Utf8(m_client->GetTranspState().ToString())); }
        void OnStartStream(const StreamStartData& d) override
        {
            Put("StartStream " + d.m_name + "|" + d.m_localSdp + "|" + d.m_remoteSdp);
        }
        void OnStopStream(const StreamStopData& d) override { Put("StopStream " + d.m_name); }
        void OnGlobalStateChanged(const GlobalState& d) override
        {
            Put("GlobalState " + Flag(d.m_muted) + " " + Flag(d.m_micTrackiinkEnabled));
        }
        void OnSendDtmf(const DtmfData& d) override { Put("SendDtmf " + d.m_streamName + " " + d.m_digits); }
        void OnCreateDtmfPlayer(const DtmfPlayer& d) override
        {
            Put("DtmfPlayer " + d.m_name + " " + d.m_dtmf + " " + Flag(d.m_withOffset));
        }
        void OnSetDtmfDetector(const DtmfDetector& d) override { Put("DtmfDetector " + d.m_name + " " + Flag(d.m_start)); }
        void OnSetAudioDevice(const SetAudioDeviceRequest& d) override
        {
            Put("SetAudioDevice " + Text(d.m_microphone) + " " + Text(d.m_speaker));
        }
        void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& d) override { Put("SpkLevel " + std::to_string(d.m_level)); }
        void OnSetMicDigitalLevel(const SetMicDigitalLevel& d) override { Put("MicLevel " + std::to_string(d.m_level)); }
        void OnSetDevVolume(const DevVolume& d) override
        {
            std::ostringstream s;
            s << "DevVolume " << d.m_deviceType << " " << Utf8(d.m_deviceName) << " " << d.m_deviceVolume;
            Put(s.str());
        }
        void OnEnableMicTracking(const MicLevelTrackingEnable& d) override { Put("MicTracking " + Flag(d.m_enable)); }
        void OnAgcEnable(const AgcCtrl& d) override { Put("Agc " + Flag(d.m_enable)); }
        void OnPlayFile(const TestAudioDev&) override { Put("PlayFile"); }
        void OnSpkMp3(const SpkMp3Binary& d) override
        {
            Put("SpkMp3 " + (d.m_data.IsEmpty() ? std::string()
                                                 : std::string(reinterpret_cast<const char*>(d.m_data.Data()),
                                                               d.m_data.Size())));
        }

        boost::optional<std::string> Next(unsigned timeoutMs = c_waitMs) { return m_events.Get(timeoutMs); }

    private:
        static std::string Flag(bool v) { return v ? "1" : "0"; }

        void Put(const std::string& e)
        {
            m_events.Put(e);
            if (m_inSlot && e.rfind("state ", 0) != 0) m_inSlot();
        }

        Utils::MutexedQueue<std::string> m_events;
    };

    struct RequestCase
    {
        std::int32_t cmd;
        std::string payload;
        std::string expected;
    };

    std::string Mp3Data() { return std::string("ID3\x04\x00", 5) + std::string(300, '\xfb') + "end"; }

    // The fourteen requests, in command order, each with the call it must become.
    std::vector<RequestCase> AllRequests()
    {
        return {
            {0, Fields().Text("s1").Text("v=0 local").Text("v=0 remote").Payload(), "StartStream s1|v=0 local|v=0 remote"},
            {1, Fields().Text("s1").Payload(), "StopStream s1"},
            {2, Fields().Bool(true).Bool(false).Payload(), "GlobalState 1 0"},
            {3, Fields().Text("s1").Text("12#").Payload(), "SendDtmf s1 12#"},
            {4, Fields().Text("p1").Text("5*").Bool(true).Payload(), "DtmfPlayer p1 5* 1"},
            {5, Fields().Text("d1").Bool(true).Payload(), "DtmfDetector d1 1"},
            {6, Fields().Wide(L"hw:0").Wide(L"\u041c\u0438\u043a").Wide(L"hw:1").Wide(L"Speaker").Payload(),
             "SetAudioDevice hw:0/\u041c\u0438\u043a hw:1/Speaker"},
            {7, Fields().Int(-3).Payload(), "SpkLevel -3"},
            {8, Fields().Int(300).Payload(), "MicLevel 300"},
            {9, Fields().Int(1).Wide(L"Mic").Float(0.5f).Payload(), "DevVolume 1 Mic 0.5"},
            {10, Fields().Bool(true).Payload(), "MicTracking 1"},
            {11, Fields().Bool(false).Payload(), "Agc 0"},
            {12, Fields().Bool(false).Payload(), "PlayFile"},
            {13, Fields().Blob(Mp3Data()).Payload(), "SpkMp3 " + Mp3Data()},
        };
    }

    class ClientFixture : public ::testing::Test
    {
    protected:
        ClientFixture() : m_thread("Sonorel", Platform::NormalPriority, true), m_log(CvLogV2::GetRootLog(), "SncClientTest")
        {
            m_log.SetLevel(CvLogV2::LevelMask(16), true);
            m_port = m_listener.Listen();
        }

        ~ClientFixture() override { Destroy(); }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        void Create(const SncTranspSettings* settings, const boost::function<void()>& thenInSameMessage = {})
        {
            On([&] {
                m_client = CreateSncClient(m_log, m_sink, settings);
                m_sink.m_client = m_client.get();
                if (thenInSameMessage) thenInSameMessage();
            });
        }

        void Destroy()
        {
            On([this] {
                m_sink.m_client = nullptr;
                m_client.reset();
            });
        }

        std::unique_ptr<RawSocket> Connect()
        {
            const SncTranspSettings settings = TcpClientArg(CvNet::HostAddr("127.0.0.1", m_port));
            Create(&settings);
            auto peer = m_listener.Accept();
            EXPECT_TRUE(peer);
            EXPECT_EQ("state Connected", m_sink.Next().value_or("none"));
            return peer;
        }

        LogCapture m_logs;
        iCore::MsgThread m_thread;
        CvLogV2::Log m_log;
        RawSocket m_listener;
        int m_port = 0;
        ClientSink m_sink;
        std::unique_ptr<ISncClient> m_client;
    };

    const char* const c_byMarker = "state Disconnected Disconnected by TcpTranspCmd from remote side";
}

TEST_F(ClientFixture, RequestsBecomeCallsInOrderAndTheMarkerEndsTheConnection)
{
    std::string stream;
    for (const RequestCase& r : AllRequests()) stream += Request(r.cmd, r.payload);
    stream += c_marker;

    std::mt19937 rnd(5);
    const struct
    {
        const char* name;
        std::size_t maxWrite;
    } ways[] = {{"all in one write", stream.size()}, {"many small writes", 40}, {"byte by byte", 1}};
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.name);
        auto peer = Connect();
        ASSERT_TRUE(peer);
        for (std::size_t pos = 0; pos < stream.size();)
        {
            const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rnd() % way.maxWrite);
            ASSERT_TRUE(peer->WriteAll(stream.substr(pos, n)));
            pos += n;
        }
        for (const RequestCase& r : AllRequests()) EXPECT_EQ(r.expected, m_sink.Next().value_or("none")) << r.cmd;
        EXPECT_EQ(c_byMarker, m_sink.Next().value_or("none"));
        EXPECT_TRUE(peer->WaitForEnd());
        Destroy();
    }
    // Requests are traced by name; none is silent.
    EXPECT_EQ(3u * 14, m_logs.Containing(L"got cmd").size());
}

TEST_F(ClientFixture, SentRecordsDecodeOnTheControllerSide)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);

    On([this] {
        Error err;
        err.m_err = L"e";
        m_client->SendError(err);

        ClientInfo info;
        info.m_jsonInfo = L"{\"version\":8,\"os\":\"\u00e9\"}";
        info.m_ringtonExists = true;
        m_client->SendClientInfo(info);

        ClientEvent ev;
        ev.m_sender = "d1";
        ev.m_type = ClientEventType::DtmfDetected;
        ev.m_data = {"5"};
        m_client->SendEvent(ev);

        AudioDeviceListUpdate upd;
        AudioDevice dev;
        dev.m_pjName = L"p";
        dev.m_uiName = L"u";
        upd.m_speakers.m_devices = {dev};
        upd.m_speakers.m_default = 0;
        upd.m_microphones.m_input = true;
        m_client->SendAudioDeviceListUpdate(upd);

        DevVolume vol;
        vol.m_deviceType = 2;
        vol.m_deviceName = L"Spk";
        vol.m_deviceVolume = 0.25f;
        m_client->SendPlatformDevLevelChaned(vol);

        m_client->SendMicTracking(42);
    });

    const struct
    {
        std::int32_t cmd;
        bool silent;
        std::string payload;
    } expected[] = {
        {0, false, Fields().Wide(L"e").Payload()},
        {1, false, Fields().Wide(L"{\"version\":8,\"os\":\"\u00e9\"}").Bool(true).Payload()},
        {2, false, Fields().Text("d1").SmartEnum(2).Vector(1).Text("5").Payload()},
        {3, false,
         Fields().Vector(1).Wide(L"p").Wide(L"u").Bool(false).Int(0).Vector(0).Bool(true).Int(-1).Payload()},
        {4, false, Fields().Int(2).Wide(L"Spk").Float(0.25f).Payload()},
        {5, true, Fields().Int(42).Payload()},
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.cmd);
        const boost::optional<WirePacket> p = ReadPacket(*peer);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->crcOk);
        EXPECT_EQ(0, p->header.req);
        EXPECT_EQ(e.silent ? 1 : 0, p->header.silent);
        EXPECT_EQ(e.cmd, p->header.cmd);
        EXPECT_EQ(0, p->header.contextToDispatch);
        EXPECT_EQ(0, p->header.contextToReply);
        EXPECT_EQ(1, p->header.ver);
        EXPECT_EQ(e.payload, p->payload);
        if (e.cmd == 1)
        {
            FieldReader r(p->payload);
            EXPECT_EQ(L"{\"version\":8,\"os\":\"\u00e9\"}", r.Wide());
            EXPECT_TRUE(r.Bool());
            EXPECT_TRUE(r.AtEnd());
        }
    }
    // Every send is traced by its name, the silent one included.
    EXPECT_EQ(1u, m_logs.Containing(L"DoSend SendMicTracking Body:").size());
    EXPECT_EQ(1u, m_logs.Containing(L"DoSend SendClientInfo Body:").size());
}

TEST_F(ClientFixture, SendFromInsideASlotGoesOutBeforeTheNextRequest)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    int level = 0;
    On([&] { m_sink.m_inSlot = [&] { m_client->SendMicTracking(++level); }; });

    ASSERT_TRUE(peer->WriteAll(Request(11, Fields().Bool(true).Payload()) + Request(10, Fields().Bool(false).Payload())));
    EXPECT_EQ("Agc 1", m_sink.Next().value_or("none"));
    EXPECT_EQ("MicTracking 0", m_sink.Next().value_or("none"));
    for (int i = 1; i <= 2; ++i)
    {
        const boost::optional<WirePacket> p = ReadPacket(*peer);
        ASSERT_TRUE(p);
        EXPECT_EQ(5, p->header.cmd);
        EXPECT_EQ(Fields().Int(i).Payload(), p->payload);
    }
}

TEST_F(ClientFixture, MalformedPacketEndsTheConnectionNotTheProcess)
{
    const std::string agc = Fields().Bool(true).Payload();
    HeaderFields response;
    response.req = 0;
    response.cmd = 1;
    HeaderFields version2;
    version2.cmd = 11;
    version2.ver = 2;
    HeaderFields agcHeader;
    agcHeader.cmd = 11;
    const struct
    {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"checksum", Header(agcHeader, 2, 1) + agc, "CRC code mismatch"},
        {"a response sent to the engine", Packet(response, Fields().Wide(L"{}").Bool(false).Payload()),
         "Bad req/resp in packet"},
        {"version 2", Packet(version2, agc), "Bad version 2"},
        {"command past the list", Request(14, agc), "bad command"},
        {"negative command", Request(-1, agc), "bad command"},
        {"byte left over", Request(11, agc + std::string(1, '\0')), "left unused"},
        {"wrong field type", Request(11, Fields().Int(1).Payload()), "Another type expected"},
        {"announces far too much", Header(agcHeader, 0x7fffffff) + agc, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto peer = Connect();
        ASSERT_TRUE(peer);
        // A good request first, in the same write: it is handled before the bad one.
        ASSERT_TRUE(peer->WriteAll(Request(11, agc) + c.bytes + Request(11, agc)));
        EXPECT_EQ("Agc 1", m_sink.Next().value_or("none"));
        const std::string state = m_sink.Next().value_or("none");
        EXPECT_EQ(0u, state.rfind("state FatalError bad incoming data: ", 0)) << state;
        EXPECT_NE(std::string::npos, state.find(c.reason)) << state;
        EXPECT_TRUE(peer->WaitForEnd());
        EXPECT_FALSE(m_sink.Next(50));

        On([this] { m_client->SendMicTracking(1); });
        Destroy();
    }
    EXPECT_EQ(std::size(cases), m_logs.Containing(L"'SendMicTracking' is ignored due to empty protocol").size());
}

TEST_F(ClientFixture, DisconnectSendsTheMarker)
{
    auto peer = Connect();
    ASSERT_TRUE(peer);
    On([this] { m_client->Disconnect(); });
    EXPECT_EQ(c_marker, peer->ReadExactly(c_marker.size()));

    TranspStateInfo st;
    On([&] { st = m_client->GetTranspState(); });
    EXPECT_EQ(L"Connected", st.ToString());

    // Requests still arrive until the controller closes.
    ASSERT_TRUE(peer->WriteAll(Request(12, Fields().Bool(false).Payload())));
    EXPECT_EQ("PlayFile", m_sink.Next().value_or("none"));
    peer->Close();
    EXPECT_EQ("state FatalError sock error: End of file", m_sink.Next().value_or("none"));
}

TEST_F(ClientFixture, NotConnectedStates)
{
    {
        SCOPED_TRACE("refused, with a send before the connection is up");
        m_listener.Close();
        const SncTranspSettings settings = TcpClientArg(CvNet::HostAddr("127.0.0.1", m_port));
        Create(&settings, [this] { m_client->SendClientInfo(ClientInfo()); });
        EXPECT_EQ("state FatalError sock error: Connection refused", m_sink.Next().value_or("none"));
        EXPECT_EQ(1u, m_logs.Containing(L"'SendClientInfo' is ignored due to empty protocol").size());
        Destroy();
    }

    const SncTranspSettings blank, text = std::string("127.0.0.1:1");
    for (const SncTranspSettings* settings : {static_cast<const SncTranspSettings*>(nullptr), &blank, &text})
    {
        SCOPED_TRACE(settings ? settings->which() : -1);
        bool toldEarly = true;
        Create(settings, [&] { toldEarly = m_sink.Next(0).has_value(); });
        // Told in a later message, never from inside the creation.
        EXPECT_FALSE(toldEarly);
        EXPECT_EQ("state FatalError Transport is null", m_sink.Next().value_or("none"));
        On([this] {
            m_client->Disconnect();
            m_client->SendMicTracking(3);
        });
        Destroy();
    }
    EXPECT_EQ(3u, m_logs.Containing(L"Transport is null").size());
    EXPECT_EQ(3u, m_logs.Containing(L"'SendMicTracking' is ignored due to empty protocol").size());
}

TEST_F(ClientFixture, LogsShowNamesAndSizesNotKeysOrBinaries)
{
    const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const std::string sdp = "v=0\r\nm=audio 8100 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key +
                            "|2^20|1:4\r\n";
    std::string mp3(4000, '\0');
    for (std::size_t i = 0; i < mp3.size(); ++i) mp3[i] = static_cast<char>(i * 13 + 7);

    auto peer = Connect();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->WriteAll(Request(0, Fields().Text("s1").Text(sdp).Text(sdp).Payload()) +
                               Request(13, Fields().Blob(mp3).Payload())));
    // The engine gets the full texts and bytes.
    EXPECT_EQ("StartStream s1|" + sdp + "|" + sdp, m_sink.Next().value_or("none"));
    EXPECT_EQ("SpkMp3 " + mp3, m_sink.Next().value_or("none"));

    const std::vector<std::wstring> traced = m_logs.Containing(L"got cmd");
    ASSERT_EQ(2u, traced.size());
    EXPECT_NE(std::wstring::npos, traced[0].find(L"AES_CM_128_HMAC_SHA1_80"));
    EXPECT_NE(std::wstring::npos, traced[1].find(L"4000"));
    EXPECT_LT(traced[1].size(), 1000u);

    // Nowhere in the log: not the key, not the bytes from the middle of the file.
    const Utils::ByteArray middle(mp3.data() + 2000, 16);
    const std::wstring middleHex = Utils::LocaleStringToUnicode(middle.ToString());
    for (const std::wstring& t : m_logs.Texts())
    {
        EXPECT_EQ(std::wstring::npos, t.find(Utils::LocaleStringToUnicode(key))) << Utf8(t);
        EXPECT_EQ(std::wstring::npos, t.find(middleHex)) << Utf8(t);
    }
}

// ---- The setting "SncRemoteServer" of the process configuration

namespace
{
    // Runs in a child process, which may set the process-wide configuration.
    void ConnectWithRemoteServerSetting()
    {
        RawSocket configured;
        const int configuredPort = configured.Listen();
        RawSocket given;
        const int givenPort = given.Listen();

        TestSupport::TempDir dir;
        {
            std::ofstream f((dir.Path() / "config.ini").string(), std::ios::binary);
            f << "SncRemoteServer = 127.0.0.1:" << configuredPort << "\r\n";
        }
        AppUtils::AppConfigParams params;
        params.m_appDir = dir.Path();
        AppUtils::AppConfigInstanceSet(params);

        iCore::MsgThread thread("Sonorel", Platform::NormalPriority, true);
        CvLogV2::Log log(CvLogV2::GetRootLog(), "SncConfigTest");
        ClientSink sink;
        std::unique_ptr<ISncClient> client;
        const SncTranspSettings settings = TcpClientArg(CvNet::HostAddr("127.0.0.1", givenPort));
        iCore::MsgThreadFnBlocked(thread, [&] {
            client = CreateSncClient(log, sink, &settings);
            sink.m_client = client.get();
        });
        const std::unique_ptr<RawSocket> peer = configured.Accept();
        const bool accepted = peer != nullptr;
        const bool connected = sink.Next().value_or("none") == "state Connected";
        std::fprintf(stderr, "%s\n", accepted && connected ? "connected to the configured server" : "not connected");
        std::fflush(stderr);
        ::_exit(accepted && connected ? 0 : 1);
    }
}

TEST(SncClientConfigTest, RemoteServerSettingWinsOverTheGivenAddress)
{
    EXPECT_EXIT(ConnectWithRemoteServerSetting(), ::testing::ExitedWithCode(0), "connected to the configured server");
}
