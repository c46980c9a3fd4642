// Clear and to-string processors: golden texts.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "TestRecords.h"

using namespace CvMetaTestRecords;

namespace
{
    template <class T>
    struct One : RecordBase
    {
        T m_v;
        One() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_v);
            CVMETA_INFO_END();
        }
    };

    template <class T>
    std::wstring ValueText(const T& v)
    {
        One<T> r;
        r.m_v = v;
        const std::wstring text = r.ToString();
        const std::wstring head = L"type = " + CvMetaTest::Widen(r.MetaInfo()->m_name) + L": {\n   m_v: ";
        EXPECT_EQ(head, text.substr(0, head.size()));
        const std::wstring tail = L"\n}\n";
        EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
        return text.substr(head.size(), text.size() - head.size() - tail.size());
    }

    struct Overridden : RecordBase
    {
        std::int32_t m_x;
        Overridden() { Clear(); }
        boost::optional<std::wstring> ToStringOverride() const override { return std::wstring(L"<own text>"); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_x);
            CVMETA_INFO_END();
        }
    };

    struct Holder : RecordBase
    {
        Overridden m_inner;
        bool m_after;
        Holder() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_inner);
            CVMETA_FIELD(m_after);
            CVMETA_INFO_END();
        }
    };
}

TEST(ToStringTest, GlobalState)
{
    GlobalState r;
    r.m_muted = true;
    r.m_micTrackiinkEnabled = false;
    EXPECT_EQ(L"type = CvMetaTestRecords::GlobalState: {\n"
              L"   m_muted: true\n"
              L"   m_micTrackiinkEnabled: false\n"
              L"}\n",
              r.ToString());
}

TEST(ToStringTest, ClientEventVectors)
{
    ClientEvent r;
    EXPECT_EQ(L"type = CvMetaTestRecords::ClientEvent: {\n"
              L"   m_sender: \"\"\n"
              L"   m_type: DtmfPlayCompleted\n"
              L"   m_data[0]: [\n"
              L"   ]\n"
              L"}\n",
              r.ToString());
    r.m_sender = "dtmf";
    r.m_type = ClientEventType::DtmfDetected;
    r.m_data = {"1", "#"};
    EXPECT_EQ(L"type = CvMetaTestRecords::ClientEvent: {\n"
              L"   m_sender: \"dtmf\"\n"
              L"   m_type: DtmfDetected\n"
              L"   m_data[2]: [\n"
              L"      \"1\",\n"
              L"      \"#\"\n"
              L"   ]\n"
              L"}\n",
              r.ToString());
}

TEST(ToStringTest, AudioDeviceListUpdateNestedBlocks)
{
    AudioDeviceListUpdate r;
    AudioDevice a, b;
    a.m_pjName = L"pa";
    a.m_uiName = L"Speakers";
    b.m_pjName = L"pb";
    b.m_uiName = L"Headset";
    r.m_speakers.m_devices = {a, b};
    r.m_speakers.m_default = 1;
    r.m_microphones.m_input = true;
    r.m_microphones.m_default = -1;
    EXPECT_EQ(L"type = CvMetaTestRecords::AudioDeviceListUpdate: {\n"
              L"   m_speakers:    {\n"
              L"      m_devices[2]: [\n"
              L"         {\n"
              L"            m_pjName: \"pa\"\n"
              L"            m_uiName: \"Speakers\"\n"
              L"         },\n"
              L"         {\n"
              L"            m_pjName: \"pb\"\n"
              L"            m_uiName: \"Headset\"\n"
              L"         }\n"
              L"      ]\n"
              L"      m_input: false\n"
              L"      m_default: 1\n"
              L"   }\n"
              L"   m_microphones:    {\n"
              L"      m_devices[0]: [\n"
              L"      ]\n"
              L"      m_input: true\n"
              L"      m_default: -1\n"
              L"   }\n"
              L"}\n",
              r.ToString());
}

TEST(ToStringTest, DevVolumeAndStreamStart)
{
    DevVolume v;
    v.m_deviceType = 1;
    v.m_deviceName = L"Mic";
    v.m_deviceVolume = 0.5f;
    EXPECT_EQ(L"type = CvMetaTestRecords::DevVolume: {\n"
              L"   m_deviceType: 1\n"
              L"   m_deviceName: \"Mic\"\n"
              L"   m_deviceVolume: 0.5\n"
              L"}\n",
              v.ToString());
    StreamStartData s;
    s.m_name = "s1";
    EXPECT_EQ(L"type = CvMetaTestRecords::StreamStartData: {\n"
              L"   m_name: \"s1\"\n"
              L"   m_localSdp: \"\"\n"
              L"   m_remoteSdp: \"\"\n"
              L"}\n",
              s.ToString());
    TestAudioDev t;
    EXPECT_EQ(L"type = CvMetaTestRecords::TestAudioDev: {\n   _: false\n}\n", t.ToString());
}

TEST(ToStringTest, ByteArrayTexts)
{
    std::string bytes21;
    for (int i = 0; i < 21; ++i) bytes21 += static_cast<char>(i == 0 ? 0x0a : (i == 1 ? 0xff : i));
    const Utils::ByteArray a21(bytes21);
    EXPECT_EQ(L"[21] \"0a ff 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 ...\"", ValueText(a21));
    const Utils::ByteArray a20(bytes21.substr(0, 20));
    EXPECT_EQ(L"[20] \"0a ff 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 \"", ValueText(a20));
    EXPECT_EQ(L"[0] \"\"", ValueText(Utils::ByteArray()));
    EXPECT_EQ(L"[0] \"\"", ValueText(Utils::ByteArray(0u)));
    SpkMp3Binary m;
    m.m_data = Utils::ByteArray(std::string("\x01\x02\x03"));
    EXPECT_EQ(L"type = CvMetaTestRecords::SpkMp3Binary: {\n   m_data: [3] \"01 02 03 \"\n}\n", m.ToString());
}

TEST(ToStringTest, ValueTexts)
{
    EXPECT_EQ(L"200", ValueText(static_cast<std::uint8_t>(200)));
    EXPECT_EQ(L"-32768", ValueText(static_cast<std::int16_t>(-32768)));
    EXPECT_EQ(L"-9223372036854775808", ValueText(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(L"18446744073709551615", ValueText(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(L"65535", ValueText(static_cast<std::uint16_t>(65535)));
    EXPECT_EQ(L"4294967295", ValueText(static_cast<std::uint32_t>(4294967295u)));
    EXPECT_EQ(L"0.1", ValueText(0.1f));
    EXPECT_EQ(L"1.23457e+06", ValueText(1234567.0));
    EXPECT_EQ(L"1e-05", ValueText(0.00001));
    EXPECT_EQ(L"0.0001", ValueText(0.0001));
    EXPECT_EQ(L"100000", ValueText(100000.0));
    EXPECT_EQ(L"1e+06", ValueText(1000000.0f));
    EXPECT_EQ(L"0", ValueText(0.0));
    EXPECT_EQ(L"-2.5", ValueText(-2.5));
    EXPECT_EQ(L"-7", ValueText(CvMeta::EnumValue(-7)));
    EXPECT_EQ(L"DtmfOffsPlayCompleted", ValueText(ClientEventType(ClientEventType::DtmfOffsPlayCompleted)));
    // Narrow text: byte by byte with sign extension, no code page.
    EXPECT_EQ((std::wstring{L'"', L'a', wchar_t(0xffc3), wchar_t(0xffa9), L'"'}), ValueText(std::string("a\xc3\xa9")));
    EXPECT_EQ((std::wstring{L'"', wchar_t(0x0416), L'"'}), ValueText(std::wstring(1, wchar_t(0x0416))));
}

TEST(ToStringTest, OverrideReplacesTheDump)
{
    Overridden o;
    EXPECT_EQ(L"<own text>", o.ToString());
    Holder h;
    EXPECT_EQ(L"type = " + CvMetaTest::Widen(h.MetaInfo()->m_name) +
                  L": {\n"
                  L"   m_inner: <own text>\n"
                  L"   m_after: false\n"
                  L"}\n",
              h.ToString());
}

TEST(ClearTest, EmptiesEveryKindOfField)
{
    CvMetaTestRecords::AllTypes r;
    r.m_bool = true;
    r.m_u8 = 1;
    r.m_i16 = -1;
    r.m_i32 = 5;
    r.m_i64 = -5;
    r.m_u16 = 7;
    r.m_u32 = 8;
    r.m_u64 = 9;
    r.m_float = -1.5f;
    r.m_double = -0.0;
    r.m_str = std::string(100, 's');
    r.m_wstr = std::wstring(100, L'w');
    r.m_bytes = Utils::ByteArray(10, 1, 16);
    r.m_enum = CvMeta::EnumValue(3);
    r.m_color = CvMetaTestRecords::Color::Blue;
    r.m_strings = {"a", "b"};
    r.m_device.m_pjName = L"x";
    const std::size_t strCap = r.m_str.capacity();
    const std::size_t wstrCap = r.m_wstr.capacity();
    const Utils::ByteArray shared = r.m_bytes;

    r.Clear();
    EXPECT_FALSE(r.m_bool);
    EXPECT_EQ(0, r.m_u8);
    EXPECT_EQ(0, r.m_i16);
    EXPECT_EQ(0, r.m_i32);
    EXPECT_EQ(0, r.m_i64);
    EXPECT_EQ(0u, r.m_u16);
    EXPECT_EQ(0u, r.m_u32);
    EXPECT_EQ(0u, r.m_u64);
    EXPECT_FALSE(std::signbit(r.m_float));
    EXPECT_EQ(0.0f, r.m_float);
    EXPECT_FALSE(std::signbit(r.m_double));
    EXPECT_TRUE(r.m_str.empty());
    EXPECT_EQ(strCap, r.m_str.capacity());
    EXPECT_TRUE(r.m_wstr.empty());
    EXPECT_EQ(wstrCap, r.m_wstr.capacity());
    EXPECT_FALSE(r.m_bytes.IsNull());
    EXPECT_EQ(0u, r.m_bytes.Size());
    EXPECT_EQ(16u, r.m_bytes.Capacity());
    EXPECT_EQ(10u, shared.Size());  // the other holder keeps its bytes
    EXPECT_EQ(1, shared[9]);
    EXPECT_EQ(0, r.m_enum.m_value);
    EXPECT_EQ("Red", r.m_color.ToString());
    EXPECT_TRUE(r.m_strings.empty());
    EXPECT_TRUE(r.m_device.m_pjName.empty());

    Utils::ByteArray null;
    r.m_bytes = null;
    r.Clear();
    EXPECT_TRUE(r.m_bytes.IsNull());
}

TEST(ClearTest, ClearsNestedRecordsAndVectorsOfRecords)
{
    AudioDeviceListUpdate r;
    r.m_speakers.m_devices.resize(3);
    r.m_speakers.m_input = true;
    r.m_microphones.m_default = 4;
    r.Clear();
    EXPECT_TRUE(r.m_speakers.m_devices.empty());
    EXPECT_FALSE(r.m_speakers.m_input);
    EXPECT_EQ(0, r.m_microphones.m_default);
}
