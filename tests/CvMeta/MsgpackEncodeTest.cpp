// Golden byte tables of the msgpack wire form.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "TestHelpers.h"
#include "TestRecords.h"

using namespace CvMetaTestRecords;
using CvMetaTest::Encode;
using CvMetaTest::HexOf;
using CvMetaTest::Repeat;

namespace
{
    // A record with one member of type T.
    template <class T>
    struct One : RecordBase
    {
        T m_v;
        // The value constructor delegates here first, so Clear() has finished before m_v is
        // assigned and cannot overwrite the value under test.
        One() { Clear(); }
        explicit One(const T& v) : One() { m_v = v; }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_v);
            CVMETA_INFO_END();
        }
    };

    struct Empty : RecordBase
    {
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_INFO_END();
        }
    };

    // T is deduced from the argument, so the caller's static_cast or literal suffix picks the
    // member type and with it the leading type byte of the result.
    template <class T>
    std::string EncodeOne(const T& v)
    {
        return Encode(One<T>(v));
    }
}

// ---- The worked examples

TEST(MsgpackEncodeTest, WorkedExampleGlobalState)
{
    // Each member is written as a type byte followed by its value. Both bools carry type 00,
    // giving 00 01 for true and 00 00 for false.
    GlobalState r;
    r.m_muted = true;
    r.m_micTrackiinkEnabled = false;
    EXPECT_EQ("00 01 00 00", Encode(r));
}

TEST(MsgpackEncodeTest, WorkedExampleDevVolume)
{
    // The 13 bytes split into 03 01 for the int, 0b 03 4d 69 63 for the name with its unit count,
    // and 08 ca plus four bytes for the float: 2 + 5 + 6.
    DevVolume r;
    r.m_deviceType = 1;
    r.m_deviceName = L"Mic";
    r.m_deviceVolume = 0.5f;
    Utils::ByteArray out;
    CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
    EXPECT_EQ("03 01 0b 03 4d 69 63 08 ca 3f 00 00 00", CvMetaTest::ToHex(out));
    EXPECT_EQ(13u, out.Size());
}

TEST(MsgpackEncodeTest, WorkedExampleClientEvent)
{
    // The array writes 0f and its count once, then each element with a type byte of its own, so
    // the single "1" becomes 0a a1 31.
    ClientEvent r;
    r.m_sender = "ab";
    r.m_type = ClientEventType::DtmfDetected;
    r.m_data = {"1"};
    EXPECT_EQ("0a a2 61 62 0e 02 0f 01 0a a1 31", Encode(r));
}

TEST(MsgpackEncodeTest, WorkedExampleSetAudioDeviceRequest)
{
    // A nested record adds no marker or length; its members simply follow in line. Unset texts are
    // still written, as 0b 00, so positions never shift.
    SetAudioDeviceRequest r;
    r.m_microphone.m_pjName = L"A";
    EXPECT_EQ("0b 01 41 0b 00 0b 00 0b 00", Encode(r));
}

TEST(MsgpackEncodeTest, WorkedExampleSpkMp3Binary)
{
    // A byte array holds its size twice: first as an integer (03), then in the raw header (a3).
    // With no bytes, only the zero count is written and the raw header is left out.
    SpkMp3Binary r;
    const std::uint8_t bytes[] = {1, 2, 3};
    r.m_data = Utils::ByteArray(bytes, 3);
    EXPECT_EQ("0c 03 a3 01 02 03", Encode(r));
    r.m_data = Utils::ByteArray(0u);
    EXPECT_EQ("0c 00", Encode(r));
    r.m_data = Utils::ByteArray();
    EXPECT_EQ("0c 00", Encode(r));
}

// ---- Edge cases

struct StringCase
{
    std::size_t length;
    const char* header;
};

class MsgpackStringLengthTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(MsgpackStringLengthTest, OldRawHeadersOnly)
{
    // The separating space belongs to the body, so it is dropped for length 0, where the header a0
    // ends the output.
    const StringCase c = GetParam();
    const std::string s = Repeat('x', c.length);
    const std::string body = s.empty() ? "" : " " + HexOf(s);
    EXPECT_EQ(std::string("0a ") + c.header + body, EncodeOne(s));
}

// Lengths sit on both sides of each header change. Up to 31 the length is added to a0, so 31 gives
// bf; from 32 a 16-bit length follows da, and from 65536 a 32-bit length follows db. Lengths 40
// and 255 also show that the newer one-byte-length header d9 is not used.
INSTANTIATE_TEST_SUITE_P(Lengths, MsgpackStringLengthTest,
                         ::testing::Values(StringCase{0, "a0"}, StringCase{1, "a1"}, StringCase{31, "bf"},
                                           StringCase{32, "da 00 20"}, StringCase{40, "da 00 28"},
                                           StringCase{255, "da 00 ff"}, StringCase{256, "da 01 00"},
                                           StringCase{65535, "da ff ff"}, StringCase{65536, "db 00 01 00 00"}));

// The explicit length 4 is needed because construction from the bare literal would stop at the
// embedded zero.
TEST(MsgpackEncodeTest, StringBytesAsStored)
{
    // No conversion, no terminator: UTF-8 bytes and an embedded zero go out unchanged.
    EXPECT_EQ("0a a4 c3 a9 00 7f", EncodeOne(std::string("\xc3\xa9\x00\x7f", 4)));
}

struct IntCase
{
    // Values must fit std::int32_t, since the test casts them to that type before encoding.
    long long value;
    const char* bytes;
};

class MsgpackInt32Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(MsgpackInt32Test, SmallestForm)
{
    EXPECT_EQ(std::string("03 ") + GetParam().bytes, EncodeOne(static_cast<std::int32_t>(GetParam().value)));
}

// Non-negative values take the unsigned forms even though the member is signed: 128 is cc 80, not
// a signed 16-bit form. Negative values down to -32 fit in one byte; -33 needs d0 and its two's
// complement byte, 256 - 33 = 223 = df.
INSTANTIATE_TEST_SUITE_P(
    Bounds, MsgpackInt32Test,
    ::testing::Values(IntCase{0, "00"}, IntCase{1, "01"}, IntCase{127, "7f"}, IntCase{128, "cc 80"},
                      IntCase{255, "cc ff"}, IntCase{256, "cd 01 00"}, IntCase{65535, "cd ff ff"},
                      IntCase{65536, "ce 00 01 00 00"}, IntCase{70000, "ce 00 01 11 70"},
                      IntCase{2147483647, "ce 7f ff ff ff"}, IntCase{-1, "ff"}, IntCase{-32, "e0"},
                      IntCase{-33, "d0 df"}, IntCase{-128, "d0 80"}, IntCase{-129, "d1 ff 7f"},
                      IntCase{-200, "d1 ff 38"}, IntCase{-32768, "d1 80 00"}, IntCase{-32769, "d2 ff ff 7f ff"},
                      IntCase{-2147483648LL, "d2 80 00 00 00"}));

// The type byte follows the declared type while the payload follows the value. So an int64 of -1
// takes one byte after 04, and 2147483648 uses the unsigned 32-bit form ce, whereas -2147483649 no
// longer fits 32 bits and needs d3.
TEST(MsgpackEncodeTest, OtherIntegerTypes)
{
    EXPECT_EQ("02 cc c8", EncodeOne(static_cast<std::int16_t>(200)));
    EXPECT_EQ("02 cd 7f ff", EncodeOne(static_cast<std::int16_t>(32767)));
    EXPECT_EQ("02 d1 80 00", EncodeOne(static_cast<std::int16_t>(-32768)));
    EXPECT_EQ("01 7f", EncodeOne(static_cast<std::uint8_t>(127)));
    EXPECT_EQ("01 cc 80", EncodeOne(static_cast<std::uint8_t>(128)));
    EXPECT_EQ("01 cc ff", EncodeOne(static_cast<std::uint8_t>(255)));
    EXPECT_EQ("05 cd ff ff", EncodeOne(static_cast<std::uint16_t>(65535)));
    EXPECT_EQ("06 ce ff ff ff ff", EncodeOne(static_cast<std::uint32_t>(4294967295u)));
    EXPECT_EQ("06 00", EncodeOne(static_cast<std::uint32_t>(0)));
    EXPECT_EQ("07 cf ff ff ff ff ff ff ff ff", EncodeOne(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ("07 cf 00 00 00 01 00 00 00 00", EncodeOne(static_cast<std::uint64_t>(4294967296ull)));
    EXPECT_EQ("07 ce ff ff ff ff", EncodeOne(static_cast<std::uint64_t>(4294967295ull)));
    EXPECT_EQ("04 cf 7f ff ff ff ff ff ff ff", EncodeOne(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ("04 d3 80 00 00 00 00 00 00 00", EncodeOne(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ("04 d2 80 00 00 00", EncodeOne(static_cast<std::int64_t>(-2147483648LL)));
    EXPECT_EQ("04 d3 ff ff ff ff 7f ff ff ff", EncodeOne(static_cast<std::int64_t>(-2147483649LL)));
    EXPECT_EQ("04 ce 80 00 00 00", EncodeOne(static_cast<std::int64_t>(2147483648LL)));
    EXPECT_EQ("04 ff", EncodeOne(static_cast<std::int64_t>(-1)));
}

TEST(MsgpackEncodeTest, BoolIsUintNeverMsgpackBool)
{
    EXPECT_EQ("00 01", EncodeOne(true));
    EXPECT_EQ("00 00", EncodeOne(false));
}

TEST(MsgpackEncodeTest, FloatStaysSinglePrecision)
{
    EXPECT_EQ("08 ca 3d cc cc cd", EncodeOne(0.1f));
    EXPECT_EQ("08 ca 3f 00 00 00", EncodeOne(0.5f));
    // Integral values too: msgpack-c's pack_float would write them as integers.
    EXPECT_EQ("08 ca 3f 80 00 00", EncodeOne(1.0f));
    EXPECT_EQ("08 ca 00 00 00 00", EncodeOne(0.0f));
    // Negative zero keeps its sign bit, so it differs from the 0.0f case although the two compare
    // equal.
    EXPECT_EQ("08 ca 80 00 00 00", EncodeOne(-0.0f));
    EXPECT_EQ("08 ca c1 20 00 00", EncodeOne(-10.0f));
    EXPECT_EQ("08 ca 7f 80 00 00", EncodeOne(std::numeric_limits<float>::infinity()));
}

// The width is fixed at eight bytes after cb; 2.0 is shortened neither to a float nor to an
// integer.
TEST(MsgpackEncodeTest, DoubleIsFloat64)
{
    EXPECT_EQ("09 cb 3f b9 99 99 99 99 99 9a", EncodeOne(0.1));
    EXPECT_EQ("09 cb 40 00 00 00 00 00 00 00", EncodeOne(2.0));
    EXPECT_EQ("09 cb 00 00 00 00 00 00 00 00", EncodeOne(0.0));
}

// The leading count is in UTF-16 units, not characters, and each unit is then packed as the
// smallest unsigned integer. For 0x1f600, subtracting 0x10000 leaves 0xf600, which splits into
// d83d and de00, so one wchar_t yields count 2. These cases need a wchar_t wider than 16 bits.
TEST(MsgpackEncodeTest, WideTextAsUtf16Units)
{
    EXPECT_EQ("0b 00", EncodeOne(std::wstring()));
    EXPECT_EQ("0b 01 41", EncodeOne(std::wstring(L"A")));
    EXPECT_EQ("0b 01 cc e9", EncodeOne(std::wstring(1, wchar_t(0x00e9))));
    EXPECT_EQ("0b 01 cd 04 16", EncodeOne(std::wstring(1, wchar_t(0x0416))));
    EXPECT_EQ("0b 01 cd ff ff", EncodeOne(std::wstring(1, wchar_t(0xffff))));
    // Outside the Basic Multilingual Plane: a surrogate pair, each unit cd and two bytes.
    EXPECT_EQ("0b 02 cd d8 3d cd de 00", EncodeOne(std::wstring(1, wchar_t(0x1f600))));
    EXPECT_EQ("0b 02 cd db ff cd df ff", EncodeOne(std::wstring(1, wchar_t(0x10ffff))));
    // Mixed: "Жé!"
    EXPECT_EQ("0b 03 cd 04 16 cc e9 21", EncodeOne(std::wstring{wchar_t(0x0416), wchar_t(0x00e9), L'!'}));
    // A count of 32 units and more takes the uint forms as well.
    std::string units;
    // Each unit brings its own leading space, so the string can be joined directly to the header.
    // 0x61 is below 128 and takes one byte, while the count 200 needs cc c8.
    for (int i = 0; i < 200; ++i) units += " 61";
    EXPECT_EQ("0b cc c8" + units, EncodeOne(std::wstring(200, L'a')));
}

// The count and the raw header change form at different sizes: at 32 the count is still the single
// byte 20, but the raw header has already grown to da 00 20.
TEST(MsgpackEncodeTest, ByteArraySizes)
{
    EXPECT_EQ("0c 00", EncodeOne(Utils::ByteArray()));
    EXPECT_EQ("0c 00", EncodeOne(Utils::ByteArray(0u)));
    EXPECT_EQ("0c 1f bf " + HexOf(Repeat('\x07', 31)), EncodeOne(Utils::ByteArray(31, 7)));
    EXPECT_EQ("0c 20 da 00 20 " + HexOf(Repeat('\x07', 32)), EncodeOne(Utils::ByteArray(32, 7)));
    EXPECT_EQ("0c cc ff da 00 ff " + HexOf(Repeat('\x07', 255)), EncodeOne(Utils::ByteArray(255, 7)));
    EXPECT_EQ("0c cd 01 00 da 01 00 " + HexOf(Repeat('\x07', 256)), EncodeOne(Utils::ByteArray(256, 7)));
    const std::string big = EncodeOne(Utils::ByteArray(65536, 7));
    // 38 characters cover 13 bytes of hex: the type byte, five for the count, five for the raw
    // header and the first two data bytes.
    EXPECT_EQ("0c ce 00 01 00 00 db 00 01 00 00 07 07", big.substr(0, 38));
    // Each byte takes two hex digits and a space, except that no space follows the last one.
    EXPECT_EQ((1 + 5 + 5 + 65536) * 3 - 1, static_cast<int>(big.size()));
}

TEST(MsgpackEncodeTest, EnumValueAndSmartEnum)
{
    // Enum values are packed as signed integers, so -1 is the single byte ff.
    EXPECT_EQ("0d ff", EncodeOne(CvMeta::EnumValue(-1)));
    EXPECT_EQ("0d cd 01 2c", EncodeOne(CvMeta::EnumValue(300)));
    EXPECT_EQ("0e 00", EncodeOne(ClientEventType()));
    EXPECT_EQ("0e 01", EncodeOne(ClientEventType(ClientEventType::DtmfOffsPlayCompleted)));
}

TEST(MsgpackEncodeTest, EmptyAndNullArrays)
{
    // An empty array is just 0f and a zero count. Empty strings inside an array are still written
    // as 0a a0, which keeps the count of 2 true.
    ClientEvent r;
    EXPECT_EQ("0a a0 0e 00 0f 00", Encode(r));
    r.m_data = {"", "xy"};
    EXPECT_EQ("0a a0 0e 00 0f 02 0a a0 0a a2 78 79", Encode(r));
}

TEST(MsgpackEncodeTest, NestedRecordsAndVectorsOfRecords)
{
    AudioDeviceListUpdate r;
    EXPECT_EQ("0f 00 00 00 03 00 0f 00 00 00 03 00", Encode(r));

    AudioDevice a, b;
    a.m_pjName = L"p";
    a.m_uiName = L"u";
    b.m_pjName = L"q";
    r.m_speakers.m_devices = {a, b};
    r.m_speakers.m_input = false;
    r.m_speakers.m_default = 1;
    r.m_microphones.m_input = true;
    r.m_microphones.m_default = -1;
    r.m_microphones.m_devices = {b};
    // Output follows the record's member order, not the order of the assignments above: devices,
    // input flag, default index. Array elements that are records have no type byte, so after 0f 02
    // the first device starts directly with 0b 01 70, and its end is known only from its member
    // layout.
    EXPECT_EQ("0f 02 0b 01 70 0b 01 75 0b 01 71 0b 00 00 00 03 01 "
              "0f 01 0b 01 71 0b 00 00 01 03 ff",
              Encode(r));
}

TEST(MsgpackEncodeTest, RecordWithoutMembersWritesNothing)
{
    // The output must stay null, not merely become empty, when there is nothing to write.
    Utils::ByteArray out;
    CvMeta::CvMetaMsgpackSerializer::Serialize(Empty(), out);
    EXPECT_TRUE(out.IsNull());
    EXPECT_EQ(0u, out.Size());
}

TEST(MsgpackEncodeTest, AppendsBehindExistingBytes)
{
    Utils::ByteArray out = CvMetaTest::FromHex("aa bb");
    GlobalState r;
    r.m_muted = true;
    CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
    EXPECT_EQ("aa bb 00 01 00 00", CvMetaTest::ToHex(out));
    // A header reserved the way the packet builder does it.
    Utils::ByteArray packet(26u);
    // Sets the size to 26, so that the record is appended from offset 26.
    packet.Resize(26);
    CvMeta::CvMetaMsgpackSerializer::Serialize(r, packet);
    // 26 reserved bytes plus the four record bytes. Offset 26 holds the first type byte and offset
    // 27 the value of m_muted.
    EXPECT_EQ(30u, packet.Size());
    EXPECT_EQ(0x01, packet[27]);
}

TEST(MsgpackEncodeTest, LargeBodyAfterSmallItems)
{
    // Items gathered before a large body keep their order.
    StreamStartData r;
    r.m_name = "s1";
    r.m_localSdp = Repeat('L', 5000);
    r.m_remoteSdp = Repeat('R', 3000);
    Utils::ByteArray out;
    CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
    // The name takes 4 bytes in all; each long text adds 4 bytes of type, da and 16-bit length.
    // This is an ASSERT because the index checks below rely on the size.
    ASSERT_EQ(4u + 4 + 5000 + 4 + 3000, out.Size());
    EXPECT_EQ("0a a2 73 31 0a da 13 88 4c", CvMetaTest::ToHex(out).substr(0, 26));
    // Offset 5008 is where the second long text must begin with its type byte.
    EXPECT_EQ(0x0a, out[4 + 4 + 5000]);
    EXPECT_EQ(0xda, out[4 + 4 + 5000 + 1]);
    EXPECT_EQ('R', out[out.Size() - 1]);
}

// Default values are written out, not skipped. The type bytes 00 to 0f appear once each in rising
// order, followed by two more empty wide texts.
TEST(MsgpackEncodeTest, AllTypesRecord)
{
    CvMetaTestRecords::AllTypes r;
    EXPECT_EQ("00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 ca 00 00 00 00 "
              "09 cb 00 00 00 00 00 00 00 00 0a a0 0b 00 0c 00 0d 00 0e 00 0f 00 0b 00 0b 00",
              Encode(r));
}
