// Control records: wire layout, codec round trips, command lists, the event enum, defaults
// and the texts the records show in logs.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataTypesSamples.h"
#include "Support/EssDeath.h"

using namespace DataTypesTest;

namespace
{
    struct FieldSpec
    {
        std::string name;
        int code;
        int elemCode = -1;        // vectors: the element's code
        std::string nested = "";  // records: the nested type's name
    };

    bool operator==(const FieldSpec& a, const FieldSpec& b)
    {
        return a.name == b.name && a.code == b.code && a.elemCode == b.elemCode && a.nested == b.nested;
    }

    std::ostream& operator<<(std::ostream& os, const FieldSpec& f)
    {
        return os << f.name << "(" << f.code << "," << f.elemCode << "," << f.nested << ")";
    }

    std::vector<FieldSpec> FieldsOf(const CvMeta::ObjectBase& r)
    {
        std::vector<FieldSpec> res;
        for (const CvMeta::Info::Field& f : r.MetaInfo()->m_fields)
        {
            FieldSpec s{f.m_name, f.m_type.m_type};
            if (f.m_type.m_elemType)
            {
                s.elemCode = f.m_type.m_elemType->m_type;
                if (f.m_type.m_elemType->m_complexType) s.nested = f.m_type.m_elemType->m_complexType->m_name;
            }
            if (f.m_type.m_complexType) s.nested = f.m_type.m_complexType->m_name;
            res.push_back(s);
        }
        return res;
    }

    const std::string c_ns = "SonorelControl::";
}

// The field table of every record type: names, codes and order.
TEST(DataTypesTest, FieldTablesInWireOrder)
{
    const std::string dev = c_ns + "AudioDevice";
    const std::string list = c_ns + "AudioDeviceList";
    const std::map<std::string, std::vector<FieldSpec>> expected = {
        {"AudioDevice", {{"m_pjName", 11}, {"m_uiName", 11}}},
        {"AudioDeviceList", {{"m_devices", 15, 16, dev}, {"m_input", 0}, {"m_default", 3}}},
        {"StreamStartData", {{"m_name", 10}, {"m_localSdp", 10}, {"m_remoteSdp", 10}}},
        {"StreamStopData", {{"m_name", 10}}},
        {"GlobalState", {{"m_muted", 0}, {"m_micTrackiinkEnabled", 0}}},
        {"DtmfData", {{"m_streamName", 10}, {"m_digits", 10}}},
        {"DtmfPlayer", {{"m_name", 10}, {"m_dtmf", 10}, {"m_withOffset", 0}}},
        {"DtmfDetector", {{"m_name", 10}, {"m_start", 0}}},
        {"SetAudioDeviceRequest", {{"m_microphone", 16, -1, dev}, {"m_speaker", 16, -1, dev}}},
        {"SetSpkDigitalLevel", {{"m_level", 3}}},
        {"SetMicDigitalLevel", {{"m_level", 3}}},
        {"DevVolume", {{"m_deviceType", 3}, {"m_deviceName", 11}, {"m_deviceVolume", 8}}},
        {"MicLevelTrackingEnable", {{"m_enable", 0}}},
        {"AgcCtrl", {{"m_enable", 0}}},
        {"TestAudioDev", {{"_", 0}}},
        {"SpkMp3Binary", {{"m_data", 12}}},
        {"Error", {{"m_err", 11}}},
        {"ClientInfo", {{"m_jsonInfo", 11}, {"m_ringtonExists", 0}}},
        {"ClientEvent", {{"m_sender", 10}, {"m_type", 14}, {"m_data", 15, 10}}},
        {"AudioDeviceListUpdate", {{"m_speakers", 16, -1, list}, {"m_microphones", 16, -1, list}}},
        {"MicLevelTracking", {{"m_level", 3}}},
    };

    std::set<std::string> seen;
    ForEachSample([&](const auto& r) {
        const std::string name = r.MetaInfo()->m_name;
        ASSERT_EQ(0u, name.find(c_ns)) << name;
        const std::string shortName = name.substr(c_ns.size());
        SCOPED_TRACE(shortName);
        auto it = expected.find(shortName);
        ASSERT_NE(expected.end(), it);
        EXPECT_EQ(it->second, FieldsOf(r));
        seen.insert(shortName);
    });
    EXPECT_EQ(expected.size(), seen.size());
}

// Bytes written from the field tables, not by the encoder: code, then value, per field.
TEST(DataTypesTest, EncodedBytesByHand)
{
    {
        StreamStartData r;
        r.m_name = "s";
        r.m_localSdp = "v=0";
        EXPECT_EQ("0a a1 73 0a a3 76 3d 30 0a a0", EncodeHex(r));
    }
    {
        DtmfPlayer r;
        r.m_name = "p1";
        r.m_dtmf = "12#";
        r.m_withOffset = true;
        EXPECT_EQ("0a a2 70 31 0a a3 31 32 23 00 01", EncodeHex(r));
    }
    {
        // UTF-16 units whatever the size of wchar_t: U+00E9, then U+1F3A7 as a surrogate pair.
        DevVolume r;
        r.m_deviceType = 2;
        r.m_deviceName = L"\u00e9\U0001F3A7";
        r.m_deviceVolume = 0.25f;
        EXPECT_EQ("03 02 0b 03 cc e9 cd d8 3c cd df a7 08 ca 3e 80 00 00", EncodeHex(r));
    }
    {
        // The placeholder still goes on the wire.
        TestAudioDev r;
        EXPECT_EQ("00 00", EncodeHex(r));
    }
    {
        SpkMp3Binary r;
        const std::uint8_t mp3[] = {0xff, 0xfb, 0x90};
        r.m_data = Utils::ByteArray(mp3, 3);
        EXPECT_EQ("0c 03 a3 ff fb 90", EncodeHex(r));
    }
    {
        ClientInfo r;
        r.m_jsonInfo = L"{}";
        r.m_ringtonExists = true;
        EXPECT_EQ("0b 02 7b 7d 00 01", EncodeHex(r));
    }
    {
        ClientEvent r;
        r.m_sender = "p";
        r.m_type = ClientEventType::DtmfOffsPlayCompleted;
        EXPECT_EQ("0a a1 70 0e 01 0f 00", EncodeHex(r));
        r.m_type = ClientEventType::DtmfDetected;
        r.m_data = {"D5"};
        EXPECT_EQ("0a a1 70 0e 02 0f 01 0a a2 44 35", EncodeHex(r));
    }
    {
        // Nested records add no bytes of their own; their fields follow in order.
        AudioDeviceListUpdate r;
        r.m_speakers.m_devices = {Device(L"a", L"B")};
        r.m_speakers.m_default = 0;
        r.m_microphones.m_input = true;
        EXPECT_EQ("0f 01 0b 01 61 0b 01 42 00 00 03 00 "
                  "0f 00 00 01 03 ff",
                  EncodeHex(r));
    }
    {
        MicLevelTracking r;
        r.m_level = 200;
        EXPECT_EQ("03 cc c8", EncodeHex(r));
    }
}

TEST(DataTypesTest, EveryRecordRoundTrips)
{
    ForEachSample([](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        SCOPED_TRACE(r.MetaInfo()->m_name);
        const Utils::ByteArray bytes = Encode(r);
        const boost::shared_ptr<T> back = CvMeta::CvMetaMsgpackSerializer::Deserialize<T>(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(ToHex(bytes), EncodeHex(*back));
        EXPECT_EQ(FieldDump(r), FieldDump(*back));
    });
}

TEST(DataTypesTest, PayloadOfAnotherTypeIsRefused)
{
    DtmfData dtmf;
    dtmf.m_streamName = "call-1";
    dtmf.m_digits = "1";
    // Same leading code (a narrow string), then too few fields.
    EXPECT_THROW(CvMeta::CvMetaMsgpackSerializer::Deserialize<StreamStartData>(Encode(dtmf)), ESS::Exception);
    // Too many fields.
    EXPECT_THROW(CvMeta::CvMetaMsgpackSerializer::Deserialize<StreamStopData>(Encode(dtmf)), ESS::Exception);
    // Another code in front.
    EXPECT_THROW(CvMeta::CvMetaMsgpackSerializer::Deserialize<GlobalState>(Encode(dtmf)), ESS::Exception);
}

TEST(DataTypesTest, CommandListsOrderAndSilentFlag)
{
    struct Entry
    {
        std::string type;
        bool silent;
    };
    const std::vector<Entry> requests = {
        {"StreamStartData", false}, {"StreamStopData", false},  {"GlobalState", false},
        {"DtmfData", false},        {"DtmfPlayer", false},      {"DtmfDetector", false},
        {"SetAudioDeviceRequest", false}, {"SetSpkDigitalLevel", false}, {"SetMicDigitalLevel", false},
        {"DevVolume", false},       {"MicLevelTrackingEnable", false}, {"AgcCtrl", false},
        {"TestAudioDev", false},    {"SpkMp3Binary", false},
    };
    const std::vector<Entry> responses = {
        {"Error", false},     {"ClientInfo", false}, {"ClientEvent", false}, {"AudioDeviceListUpdate", false},
        {"DevVolume", false}, {"MicLevelTracking", true},
    };

    const RequestList reqList;
    const RespList respList;
    const auto check = [](const SnProtocol::CommandList& list, const std::vector<Entry>& entries) {
        ASSERT_EQ(static_cast<std::int32_t>(entries.size()), list.Size());
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            const SnProtocol::CommandId id(static_cast<std::int32_t>(i));
            SCOPED_TRACE(entries[i].type);
            const std::string& name = list.TypeName(id);
            // Type names carry the namespace; the short name ends them.
            EXPECT_EQ(c_ns + entries[i].type, name.substr(name.size() - c_ns.size() - entries[i].type.size()));
            EXPECT_EQ(entries[i].silent, list.IsSilent(id));
            EXPECT_EQ(id, list.TypeToCommand(name));
        }
    };
    EXPECT_TRUE(reqList.IsRequestList());
    EXPECT_FALSE(respList.IsRequestList());
    check(reqList, requests);
    check(respList, responses);

    // One type, two ids; a type of one direction is unknown to the other.
    const std::string devVolume = SnProtocol::RecordTypeName<DevVolume>();
    EXPECT_EQ(SnProtocol::CommandId(9), reqList.TypeToCommand(devVolume));
    EXPECT_EQ(SnProtocol::CommandId(4), respList.TypeToCommand(devVolume));
    EXPECT_TRUE(respList.TypeToCommand(SnProtocol::RecordTypeName<StreamStartData>()).IsBad());
    EXPECT_TRUE(reqList.TypeToCommand(SnProtocol::RecordTypeName<MicLevelTracking>()).IsBad());
    EXPECT_TRUE(reqList.TypeToCommand(SnProtocol::RecordTypeName<AudioDevice>()).IsBad());
}

// Each list entry decodes its own type's payload into a record of that type.
TEST(DataTypesTest, CommandListsDecodeTheirTypes)
{
    const RequestList reqList;
    const RespList respList;
    const int decoded = ForEachListEntry(reqList, respList, [](const auto& r, const SnProtocol::CommandList& list,
                                                               SnProtocol::CommandId id) {
        using T = std::decay_t<decltype(r)>;
        const SnProtocol::ObjectPtr p = list.Create(id, Encode(r));
        const T* back = dynamic_cast<const T*>(p.get());
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(FieldDump(r), FieldDump(*back));
    });
    EXPECT_EQ(reqList.Size() + respList.Size(), decoded);
}

TEST(DataTypesTest, ClientEventTypeNamesAndValues)
{
    const char* const names[] = {"DtmfPlayCompleted", "DtmfOffsPlayCompleted", "DtmfDetected"};
    const ClientEventType::EnumType values[] = {ClientEventType::DtmfPlayCompleted,
                                                ClientEventType::DtmfOffsPlayCompleted,
                                                ClientEventType::DtmfDetected};
    const CvMeta::SmartEnum::RawEnumInfo& info = ClientEventType::StaticRawInfo();
    ASSERT_EQ(3u, info.count);
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(names[i], info.names[i]);
        const ClientEventType t(values[i]);
        EXPECT_EQ(i, t.GetValueIndex());
        EXPECT_EQ(static_cast<std::int32_t>(i), t.CastToInt());
        EXPECT_EQ(names[i], t.ToString());
        ClientEventType parsed;
        EXPECT_TRUE(parsed.FromString(std::string(names[i]), false));
        EXPECT_EQ(t, parsed);
    }
    EXPECT_EQ(ClientEventType(ClientEventType::DtmfPlayCompleted), ClientEventType());
}

TEST(DataTypesTest, ClientEventTypeIndexOutOfRangeIsFatal)
{
    EXPECT_ESS_ASSERT(
        {
            ClientEventType t;
            t.SetValueIndex(3);
        },
        "RawInfo().IsValidIndex(val)");
}

TEST(DataTypesTest, ClientEventTypeUnknownOnTheWireIsRefused)
{
    ClientEvent r;
    r.m_sender = "p";
    Utils::ByteArray bytes = Encode(r);
    ASSERT_EQ("0a a1 70 0e 00 0f 00", ToHex(bytes));
    bytes.Data()[4] = 3;
    EXPECT_THROW(CvMeta::CvMetaMsgpackSerializer::Deserialize<ClientEvent>(bytes), ESS::Exception);
}

TEST(DataTypesTest, NewRecordsAreEmpty)
{
    // An empty device list has no default device.
    const AudioDeviceList list;
    EXPECT_TRUE(list.m_devices.empty());
    EXPECT_FALSE(list.m_input);
    EXPECT_EQ(-1, list.m_default);

    const AudioDeviceListUpdate update;
    EXPECT_EQ(-1, update.m_speakers.m_default);
    EXPECT_EQ(-1, update.m_microphones.m_default);
    EXPECT_TRUE(update.m_speakers.m_devices.empty());

    const SetAudioDeviceRequest setDevice;
    EXPECT_TRUE(setDevice.m_microphone.m_pjName.empty());
    EXPECT_TRUE(setDevice.m_speaker.m_uiName.empty());

    const DevVolume volume;
    EXPECT_EQ(0, volume.m_deviceType);
    EXPECT_TRUE(volume.m_deviceName.empty());
    EXPECT_EQ(0.0f, volume.m_deviceVolume);

    const ClientEvent event;
    EXPECT_EQ(ClientEventType(ClientEventType::DtmfPlayCompleted), event.m_type);
    EXPECT_TRUE(event.m_data.empty());

    const SpkMp3Binary mp3;
    EXPECT_EQ(0u, mp3.m_data.Size());

    const GlobalState state;
    EXPECT_FALSE(state.m_muted);
    EXPECT_FALSE(state.m_micTrackiinkEnabled);
}

// ---- Texts for logs

TEST(DataTypesTest, Mp3DataShowsOnlyItsSize)
{
    SpkMp3Binary r;
    r.m_data = Mp3Bytes(300);
    EXPECT_EQ(L"type = SonorelControl::SpkMp3Binary: {\n   m_data: [300 bytes]\n}\n", r.ToString());
    r.m_data = Utils::ByteArray();
    EXPECT_EQ(L"type = SonorelControl::SpkMp3Binary: {\n   m_data: [0 bytes]\n}\n", r.ToString());
}

TEST(DataTypesTest, StreamStartTextHidesSrtpKeys)
{
    StreamStartData r;
    r.m_name = "call-1";
    r.m_localSdp = "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY\r\n";
    r.m_remoteSdp = "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:OTHERKEY|2^20";
    EXPECT_EQ(L"type = SonorelControl::StreamStartData: {\n"
              L"   m_name: \"call-1\"\n"
              L"   m_localSdp: \"v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 [hidden: 16 bytes]\r\n\"\n"
              L"   m_remoteSdp: \"a=crypto:2 AES_CM_128_HMAC_SHA1_32 [hidden: 20 bytes]\"\n"
              L"}\n",
              r.ToString());
    // The record itself keeps its keys for the stream.
    EXPECT_EQ("v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY\r\n", r.m_localSdp);
}

TEST(DataTypesTest, SdpTextForLog)
{
    struct Case
    {
        const char* sdp;
        const char* shown;
    };
    const Case cases[] = {
        {"", ""},
        {"v=0\r\nm=audio 8100 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
         "v=0\r\nm=audio 8100 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        // Key, lifetime and MKI go; other lines and line ends stay.
        {"v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n"
         "a=sendrecv\r\n",
         "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 [hidden: 57 bytes]\r\na=sendrecv\r\n"},
        // Several keys and session parameters, bare line ends, no end on the last line.
        {"a=crypto:3 F8_128_HMAC_SHA1_80 inline:KEYONE|2^20|1:4;inline:KEYTWO|2^20|2:4 FEC_ORDER=FEC_SRTP\n"
         "a=crypto:4 AES_CM_128_HMAC_SHA1_32  inline:KEY3",
         "a=crypto:3 F8_128_HMAC_SHA1_80 [hidden: 64 bytes]\n"
         "a=crypto:4 AES_CM_128_HMAC_SHA1_32  [hidden: 11 bytes]"},
        {"A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\r\n", "A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 [hidden: 10 bytes]\r\n"},
        // Malformed lines lose everything from the first token that is not a tag or a suite.
        {"a=crypto:inline:SECRET\n", "a=crypto:[hidden: 13 bytes]\n"},
        {"a=crypto:1 inline:SECRET", "a=crypto:1 [hidden: 13 bytes]"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80", "a=crypto:1 AES_CM_128_HMAC_SHA1_80"},
        {"a=crypto:", "a=crypto:"},
        // The other ways an SDP carries keys.
        {"v=0\r\nk=clear:SECRETKEY\r\nk=base64:U0VDUkVU\r\nK=prompt\r\n",
         "v=0\r\nk=[hidden: 15 bytes]\r\nk=[hidden: 15 bytes]\r\nK=[hidden: 6 bytes]\r\n"},
        {"a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAYAyO\r\n", "a=key-mgmt:mikey [hidden: 30 bytes]\r\n"},
        {"a=key-mgmt:mi/key DATA", "a=key-mgmt:[hidden: 11 bytes]"},
        {"k=", "k="},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sdp);
        EXPECT_EQ(c.shown, SdpTextForLog(c.sdp));
    }
}

// Other records keep the generic text.
TEST(DataTypesTest, OtherRecordsShowAllFields)
{
    DtmfPlayer r;
    r.m_name = "pl";
    r.m_dtmf = "12";
    EXPECT_EQ(FieldDump(r), r.ToString());
}
