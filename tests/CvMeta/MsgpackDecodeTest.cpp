// Reading records back from the wire form: the error table and the round trip.

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "TestHelpers.h"
#include "TestRecords.h"

using namespace CvMetaTestRecords;
using CvMeta::CvMetaMsgpackSerializer;
using CvMetaTest::FromHex;
using CvMetaTest::Repeat;

namespace
{
    // The spelling follows Visual C++ type names, like "__int64" in the table below. It must stay
    // the same character for character, because the error texts are compared whole.
    const std::string c_stringName =
        "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";

    // A record with a single field of type T, so its wire form is one type code followed by one
    // value. One<std::int32_t>, for example, reads "03" and then an integer. It lets a test reach
    // a field type on its own, without bytes for other fields around it.
    template <class T>
    struct One : RecordBase
    {
        T m_v;
        // m_v has no initializer, so its starting value is left to Clear.
        One() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_v);
            CVMETA_INFO_END();
        }
    };

    // What decoding raised: the kind and the text.
    struct Outcome
    {
        std::string kind;
        std::string text;
    };

    // Turns the result of decoding into plain data that a test can compare. The record is passed
    // in by reference and survives a failure, so callers can also look at which fields were
    // changed before the error. An exception of a kind not listed here passes through and fails
    // the test.
    Outcome Decode(CvMeta::ObjectBase& obj, const Utils::ByteArray& in)
    {
        try
        {
            // Handlers are tried from the top, so ConvertionException stands ahead of
            // ESS::Exception and reports its own kind even if it is an ESS::Exception as well.
            CvMetaMsgpackSerializer::Deserialize(obj, in);
        }
        catch (const CvMeta::SmartEnum::ConvertionException& e)
        {
            return {"ConvertionException", CvMetaTest::Narrow(e.Message())};
        }
        catch (const ESS::Exception& e)
        {
            return {"ESS::Exception", CvMetaTest::Narrow(e.Message())};
        }
        catch (const msgpack::type_error& e)
        {
            return {"msgpack::type_error", e.what()};
        }
        catch (const msgpack::unpack_error& e)
        {
            return {"msgpack::unpack_error", e.what()};
        }
        return {"ok", ""};
    }

    // For tests that need the outcome alone: the record is created here and dropped on return.
    // Tests that look at field values call Decode with their own record.
    template <class T>
    Outcome DecodeAs(const std::string& hex)
    {
        T r;
        return Decode(r, FromHex(hex));
    }

    // Writes the record, reads it into a new one and writes that again; equal bytes mean that
    // whatever was written also came back. The fields themselves are not compared, which is why
    // AllTypesAtBounds does that separately. The returned hex lets a caller also pin the exact
    // bytes.
    template <class T>
    std::string RoundTripHex(const T& r)
    {
        Utils::ByteArray bytes;
        CvMetaMsgpackSerializer::Serialize(r, bytes);
        auto back = CvMetaMsgpackSerializer::Deserialize<T>(bytes);
        Utils::ByteArray again;
        CvMetaMsgpackSerializer::Serialize(*back, again);
        EXPECT_EQ(CvMetaTest::ToHex(bytes), CvMetaTest::ToHex(again));
        return CvMetaTest::ToHex(again);
    }

    // The name is that of the C++ type being read when the input ran out, which may be the type of
    // a code, a count or a single text unit instead of the field's own type.
    std::string NotEnough(const std::string& name) { return "Not enough byte to deserialize " + name; }
    // Expected comes first, then the code found in the input. The second parameter is signed and
    // wide, since a code such as "ff" is reported as -1.
    std::string Another(int expected, long long actual)
    {
        return "Another type expected: expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual);
    }
    // Counts the bytes behind the last field, whether or not they form valid items.
    std::string LeftOver(unsigned n)
    {
        return "After deserialization " + std::to_string(n) + " bytes left unused. Possibly wrong input data.";
    }
}

// ---- Error table: each row names the record type, the input and the outcome.

struct ErrorCase
{
    const char* name;
    // Held as a function so that each row can choose its own record type, and so that decoding
    // runs inside the test body and not while the table is being built.
    std::function<Outcome()> decode;
    std::string kind;
    std::string text;
};

class MsgpackDecodeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MsgpackDecodeErrorTest, RaisesGivenErrorAndText)
{
    const ErrorCase& c = GetParam();
    const Outcome o = c.decode();
    // Neither check stops the test, so a failing row shows both the kind and the text it got.
    EXPECT_EQ(c.kind, o.kind);
    EXPECT_EQ(c.text, o.text);
}

// These must match the kinds that Decode returns letter for letter, since the rows compare them as
// plain text.
const std::string c_essEx = "ESS::Exception";
const std::string c_typeErr = "msgpack::type_error";
const std::string c_parseErr = "msgpack::unpack_error";

// A field is a type code followed by its value, and the error depends on how far reading gets. The
// code comes first: "0a" for an int32 field gives "expected: 3, actual: 10". Bool and wide text
// fields read the code as an unsigned char, so "ff" or 256 is already a bad cast there, while an
// int32 field reads it as an int and reports -1 or 300 as another type. For the same reason empty
// input names "unsigned char" for a bool and "int" for an int32. Left-over bytes are reported
// after the last field has been read.
INSTANTIATE_TEST_SUITE_P(
    Table, MsgpackDecodeErrorTest,
    ::testing::Values(
        // Code checks.
        ErrorCase{"DevVolumeCode10", [] { return DecodeAs<DevVolume>("0a 01 0b 03 4d 69 63 08 ca 3f 00 00 00"); },
                  c_essEx, Another(3, 10)},
        ErrorCase{"BoolCodeMismatch", [] { return DecodeAs<GlobalState>("03 01 00 00"); }, c_essEx, Another(0, 3)},
        ErrorCase{"NegativeCodeReadAsInt", [] { return DecodeAs<One<std::int32_t>>("ff 01"); }, c_essEx,
                  Another(3, -1)},
        ErrorCase{"LargeCodeReadAsInt", [] { return DecodeAs<One<std::int32_t>>("cd 01 2c 01"); }, c_essEx,
                  Another(3, 300)},
        ErrorCase{"NegativeCodeReadAsByte", [] { return DecodeAs<GlobalState>("ff 01 00 00"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"LargeCodeReadAsByte", [] { return DecodeAs<One<std::wstring>>("cd 01 00 00"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"CodeIsFloat", [] { return DecodeAs<One<std::int32_t>>("ca 40 40 00 00 01"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"VectorCodeMismatch", [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0a a0"); }, c_essEx,
                  Another(15, 10)},
        ErrorCase{"SmartEnumCodeMismatch", [] { return DecodeAs<ClientEvent>("0a a0 0d 00 0f 00"); }, c_essEx,
                  Another(14, 13)},
        // Input ends before a code or a value.
        ErrorCase{"GlobalStateSecondCodeMissing", [] { return DecodeAs<GlobalState>("00 01"); }, c_essEx,
                  NotEnough("unsigned char")},
        ErrorCase{"EmptyInputBool", [] { return DecodeAs<GlobalState>(""); }, c_essEx, NotEnough("unsigned char")},
        ErrorCase{"NullInput",
                  [] {
                      // Written out because DecodeAs takes hex text, while this row passes a
                      // default-constructed ByteArray. The outcome must equal that of the empty
                      // hex text in EmptyInputBool.
                      GlobalState r;
                      return Decode(r, Utils::ByteArray());
                  },
                  c_essEx, NotEnough("unsigned char")},
        ErrorCase{"EmptyInputInt", [] { return DecodeAs<MicLevelTracking>(""); }, c_essEx, NotEnough("int")},
        ErrorCase{"BoolValueMissing", [] { return DecodeAs<GlobalState>("00"); }, c_essEx,
                  NotEnough("unsigned char")},
        ErrorCase{"Int16ValueMissing", [] { return DecodeAs<One<std::int16_t>>("02"); }, c_essEx, NotEnough("short")},
        ErrorCase{"Int32ValueMissing", [] { return DecodeAs<MicLevelTracking>("03"); }, c_essEx, NotEnough("int")},
        ErrorCase{"Int32ValueCut", [] { return DecodeAs<MicLevelTracking>("03 ce 00 01"); }, c_essEx,
                  NotEnough("int")},
        ErrorCase{"Int64ValueMissing", [] { return DecodeAs<One<std::int64_t>>("04"); }, c_essEx,
                  NotEnough("__int64")},
        ErrorCase{"UInt8ValueMissing", [] { return DecodeAs<One<std::uint8_t>>("01"); }, c_essEx,
                  NotEnough("unsigned char")},
        ErrorCase{"UInt16ValueMissing", [] { return DecodeAs<One<std::uint16_t>>("05"); }, c_essEx,
                  NotEnough("unsigned short")},
        ErrorCase{"UInt32ValueMissing", [] { return DecodeAs<One<std::uint32_t>>("06"); }, c_essEx,
                  NotEnough("unsigned int")},
        ErrorCase{"UInt64ValueMissing", [] { return DecodeAs<One<std::uint64_t>>("07 cf 00"); }, c_essEx,
                  NotEnough("unsigned __int64")},
        ErrorCase{"FloatValueCut", [] { return DecodeAs<One<float>>("08 ca 3f 00"); }, c_essEx, NotEnough("float")},
        ErrorCase{"DoubleValueMissing", [] { return DecodeAs<One<double>>("09"); }, c_essEx, NotEnough("double")},
        ErrorCase{"StringTruncated", [] { return DecodeAs<StreamStopData>("0a a5 61 62"); }, c_essEx,
                  NotEnough(c_stringName)},
        ErrorCase{"StringHugeLength", [] { return DecodeAs<StreamStopData>("0a db ff ff ff ff 61"); }, c_essEx,
                  NotEnough(c_stringName)},
        ErrorCase{"WideCountMissing", [] { return DecodeAs<Error>("0b"); }, c_essEx, NotEnough("unsigned int")},
        ErrorCase{"WideTextTruncated", [] { return DecodeAs<Error>("0b 03 41 42"); }, c_essEx,
                  NotEnough("unsigned short")},
        ErrorCase{"WideHugeCount", [] { return DecodeAs<Error>("0b ce ff ff ff ff 41"); }, c_essEx,
                  NotEnough("unsigned short")},
        ErrorCase{"ByteArraySizeMissing", [] { return DecodeAs<SpkMp3Binary>("0c"); }, c_essEx,
                  NotEnough("unsigned int")},
        ErrorCase{"VectorCountMissing", [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0f"); }, c_essEx,
                  NotEnough("unsigned int")},
        ErrorCase{"VectorOneItemOfTwo", [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0f 02 0a a1 31"); }, c_essEx,
                  NotEnough("int")},
        ErrorCase{"VectorHugeCount", [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0f ce ff ff ff ff 0a a1 31"); },
                  c_essEx, NotEnough("int")},
        ErrorCase{"VectorOfRecordsHugeCount",
                  [] { return DecodeAs<AudioDeviceList>("0f ce ff ff ff ff 0b 00 0b 00 0b 00"); }, c_essEx,
                  NotEnough("unsigned char")},
        ErrorCase{"VectorHugeCountSecondItemCut",
                  [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0f ce ff ff ff ff 0a a1 31 0a a3 31"); }, c_essEx,
                  NotEnough(c_stringName)},
        ErrorCase{"NestedRecordCut", [] { return DecodeAs<SetAudioDeviceRequest>("0b 01 41 0b 00 0b 00"); },
                  c_essEx, NotEnough("unsigned char")},
        ErrorCase{"SmartEnumValueMissing", [] { return DecodeAs<ClientEvent>("0a a0 0e"); }, c_essEx,
                  NotEnough("int")},
        ErrorCase{"ArrayItemIncomplete", [] { return DecodeAs<MicLevelTracking>("03 92 01"); }, c_essEx,
                  NotEnough("int")},
        ErrorCase{"MapItemIncomplete", [] { return DecodeAs<MicLevelTracking>("03 81 01"); }, c_essEx,
                  NotEnough("int")},
        ErrorCase{"ArrayHugeCount", [] { return DecodeAs<MicLevelTracking>("03 dd ff ff ff ff 01 02"); }, c_essEx,
                  NotEnough("int")},
        // Byte-array bodies.
        ErrorCase{"ByteArrayBodyMissing", [] { return DecodeAs<SpkMp3Binary>("0c 02"); }, c_essEx,
                  "Not enough byte to deserialize raw bytes array"},
        ErrorCase{"ByteArrayBodyCut", [] { return DecodeAs<SpkMp3Binary>("0c 03 a3 01 02"); }, c_essEx,
                  "Not enough byte to deserialize raw bytes array"},
        ErrorCase{"ByteArrayHugeSize", [] { return DecodeAs<SpkMp3Binary>("0c ce ff ff ff ff a1 00"); }, c_essEx,
                  "Wrong size"},
        ErrorCase{"ByteArrayHugeSizeNoBody", [] { return DecodeAs<SpkMp3Binary>("0c ce ff ff ff ff"); }, c_essEx,
                  "Not enough byte to deserialize raw bytes array"},
        ErrorCase{"ByteArrayBodyLonger", [] { return DecodeAs<SpkMp3Binary>("0c 02 a3 01 02 03"); }, c_essEx,
                  "Wrong size"},
        ErrorCase{"ByteArrayBodyShorter", [] { return DecodeAs<SpkMp3Binary>("0c 03 a2 01 02"); }, c_essEx,
                  "Wrong size"},
        ErrorCase{"ByteArrayBodyNotRaw", [] { return DecodeAs<SpkMp3Binary>("0c 02 01 02"); }, c_typeErr,
                  "bad cast"},
        // Left-over bytes.
        ErrorCase{"GlobalStateOneExtraByte", [] { return DecodeAs<GlobalState>("00 01 00 00 00"); }, c_essEx,
                  LeftOver(1)},
        ErrorCase{"MoreFieldsThanRecord", [] { return DecodeAs<AgcCtrl>("00 01 00 00 03 05"); }, c_essEx,
                  LeftOver(4)},
        ErrorCase{"TrailingMalformedByteIsLeftOver", [] { return DecodeAs<AgcCtrl>("00 01 c1"); }, c_essEx,
                  LeftOver(1)},
        ErrorCase{"TrailingCutItemIsLeftOver", [] { return DecodeAs<AgcCtrl>("00 01 db ff"); }, c_essEx,
                  LeftOver(2)},
        // Wrong kinds and ranges.
        ErrorCase{"MsgpackBoolForBool", [] { return DecodeAs<GlobalState>("00 c3 00 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"NilForBool", [] { return DecodeAs<GlobalState>("00 c0 00 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"BoolValue256", [] { return DecodeAs<GlobalState>("00 cd 01 00 00 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"NegativeForBool", [] { return DecodeAs<GlobalState>("00 ff 00 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"IntegerForFloat", [] { return DecodeAs<One<float>>("08 01"); }, c_typeErr, "bad cast"},
        ErrorCase{"IntegerForDouble", [] { return DecodeAs<One<double>>("09 01"); }, c_typeErr, "bad cast"},
        ErrorCase{"NumberForText", [] { return DecodeAs<StreamStopData>("0a 01"); }, c_typeErr, "bad cast"},
        ErrorCase{"RawForInt", [] { return DecodeAs<MicLevelTracking>("03 a1 31"); }, c_typeErr, "bad cast"},
        ErrorCase{"FloatForInt", [] { return DecodeAs<MicLevelTracking>("03 ca 3f 80 00 00"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"ArrayForInt", [] { return DecodeAs<MicLevelTracking>("03 91 01"); }, c_typeErr, "bad cast"},
        ErrorCase{"MapForText", [] { return DecodeAs<StreamStopData>("0a 81 01 02"); }, c_typeErr, "bad cast"},
        ErrorCase{"EmptyArrayForInt", [] { return DecodeAs<MicLevelTracking>("03 90"); }, c_typeErr, "bad cast"},
        ErrorCase{"Int32Above", [] { return DecodeAs<MicLevelTracking>("03 ce 80 00 00 00"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"Int32Below", [] { return DecodeAs<MicLevelTracking>("03 d3 ff ff ff ff 7f ff ff ff"); },
                  c_typeErr, "bad cast"},
        ErrorCase{"Int16Above", [] { return DecodeAs<One<std::int16_t>>("02 cd 80 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"Int16Below", [] { return DecodeAs<One<std::int16_t>>("02 d2 ff ff 7f ff"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"UInt8Above", [] { return DecodeAs<One<std::uint8_t>>("01 cd 01 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"UInt16Negative", [] { return DecodeAs<One<std::uint16_t>>("05 ff"); }, c_typeErr, "bad cast"},
        ErrorCase{"UInt32Above", [] { return DecodeAs<One<std::uint32_t>>("06 cf 00 00 00 01 00 00 00 00"); },
                  c_typeErr, "bad cast"},
        ErrorCase{"UInt64Negative", [] { return DecodeAs<One<std::uint64_t>>("07 d0 80"); }, c_typeErr, "bad cast"},
        ErrorCase{"Int64Above", [] { return DecodeAs<One<std::int64_t>>("04 cf 80 00 00 00 00 00 00 00"); },
                  c_typeErr, "bad cast"},
        ErrorCase{"WideUnitAbove", [] { return DecodeAs<Error>("0b 01 ce 00 01 00 00"); }, c_typeErr, "bad cast"},
        ErrorCase{"WideCountNegative", [] { return DecodeAs<Error>("0b ff"); }, c_typeErr, "bad cast"},
        ErrorCase{"VectorCountNegative", [] { return DecodeAs<ClientEvent>("0a a0 0e 00 0f ff"); }, c_typeErr,
                  "bad cast"},
        ErrorCase{"ByteArraySizeNegative", [] { return DecodeAs<SpkMp3Binary>("0c ff"); }, c_typeErr, "bad cast"},
        // Malformed MessagePack.
        ErrorCase{"Str8ForText", [] { return DecodeAs<StreamStopData>("0a d9 01 61"); }, c_parseErr, "parse error"},
        ErrorCase{"Str8ForText", [] { return DecodeAs<StreamStopData>("0a d9"); }, c_parseErr, "parse error"},
        ErrorCase{"Bin8ForBytes", [] { return DecodeAs<SpkMp3Binary>("0c 01 c4 01 61"); }, c_parseErr,
                  "parse error"},
        ErrorCase{"Ext", [] { return DecodeAs<MicLevelTracking>("03 c7 01 01 61"); }, c_parseErr, "parse error"},
        ErrorCase{"FixExt", [] { return DecodeAs<MicLevelTracking>("03 d4 01 61"); }, c_parseErr, "parse error"},
        ErrorCase{"ReservedC1", [] { return DecodeAs<MicLevelTracking>("c1"); }, c_parseErr, "parse error"},
        ErrorCase{"ReservedC1AsValue", [] { return DecodeAs<MicLevelTracking>("03 c1"); }, c_parseErr,
                  "parse error"},
        ErrorCase{"MalformedInsideArray", [] { return DecodeAs<MicLevelTracking>("03 92 01 c1"); }, c_parseErr,
                  "parse error"},
        // Smart enum values.
        ErrorCase{"SmartEnumUndefinedValue", [] { return DecodeAs<ClientEvent>("0a a0 0e 07 0f 00"); },
                  "ConvertionException", "Enum (class CvMetaTestRecords::ClientEventType) value 7 is not valid."},
        ErrorCase{"SmartEnumNegativeValue", [] { return DecodeAs<ClientEvent>("0a a0 0e ff 0f 00"); },
                  "ConvertionException", "Enum (class CvMetaTestRecords::ClientEventType) value -1 is not valid."},
        ErrorCase{"SmartEnumValueAboveInt32", [] { return DecodeAs<ClientEvent>("0a a0 0e ce 80 00 00 00 0f 00"); },
                  c_typeErr, "bad cast"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
        // GoogleTest requires unique names within a suite instance, and two rows are both called
        // "Str8ForText"; the row index keeps them apart. The names may hold letters, digits and
        // underscores, so the index is joined with an underscore.
        return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

// ---- Nesting depth

namespace
{
    // "91" is the header of an array with one element, so each repetition wraps the rest in one
    // more level. A depth of 2 around "01" gives "91 91 01". An empty inner text leaves the
    // innermost array without its element.
    std::string NestedArrays(int depth, const std::string& inner)
    {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "91 ";
        return s + inner;
    }
}

TEST(MsgpackDecodeTest, NestingUpTo32LevelsIsWellFormed)
{
    // 32 levels is a complete item, which no field accepts.
    Outcome o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(32, "01"));
    // A type error, and not a parse error, proves that the nested item was read to its end and
    // refused just because it is no integer.
    EXPECT_EQ(c_typeErr, o.kind);
    // The empty array "90" is a level too, so 31 arrays around it make 32, the deepest nesting
    // still accepted.
    o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(31, "90"));
    EXPECT_EQ(c_typeErr, o.kind);
}

TEST(MsgpackDecodeTest, NestingDeeperThan32LevelsIsParseError)
{
    // One level more than the limit. The parse error comes before the question whether an array
    // fits the int field, so the kind changes from type_error to unpack_error.
    Outcome o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(33, "01"));
    EXPECT_EQ(c_parseErr, o.kind);
    EXPECT_EQ("parse error", o.text);
    // An empty container at the 33rd level too.
    o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(32, "90"));
    EXPECT_EQ(c_parseErr, o.kind);
    // Maps count as levels as well.
    std::string maps;
    // "81 01" opens a map with one pair whose key is 1; its value is the next map. The closing
    // "01" is the value of the innermost one.
    for (int i = 0; i < 33; ++i) maps += "81 01 ";
    o = DecodeAs<MicLevelTracking>("03 " + maps + "01");
    EXPECT_EQ(c_parseErr, o.kind);
    // Far deeper nesting with little data: still a parse error, no recursion.
    o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(100000, "01"));
    EXPECT_EQ(c_parseErr, o.kind);
}

TEST(MsgpackDecodeTest, ParseErrorOnlyWhereTheItemIsRead)
{
    // The input ends inside the array before the depth limit: not enough bytes.
    Outcome o = DecodeAs<MicLevelTracking>("03 " + NestedArrays(20, ""));
    // Too little data is reported as a shortage and not as malformed input, because everything up
    // to the end was well formed.
    EXPECT_EQ(c_essEx, o.kind);
    EXPECT_EQ(NotEnough("int"), o.text);
}

// ---- Accepted forms

TEST(MsgpackDecodeTest, WorkedExamplesDecode)
{
    // The bytes are two pairs of code and value: "00 01" sets the first bool and "00 00" clears
    // the second.
    GlobalState g;
    ASSERT_EQ("ok", Decode(g, FromHex("00 01 00 00")).kind);
    EXPECT_TRUE(g.m_muted);
    EXPECT_FALSE(g.m_micTrackiinkEnabled);

    DevVolume d;
    // Read as "03 01" for the int 1, "0b 03 4d 69 63" for a wide text of three units M, i, c, and
    // "08 ca 3f 00 00 00" for the float 0.5.
    ASSERT_EQ("ok", Decode(d, FromHex("03 01 0b 03 4d 69 63 08 ca 3f 00 00 00")).kind);
    EXPECT_EQ(1, d.m_deviceType);
    EXPECT_EQ(L"Mic", d.m_deviceName);
    EXPECT_EQ(0.5f, d.m_deviceVolume);

    // After the text "ab", "0e 02" is the enum value 2 and "0f 01" a vector with one item. The
    // item carries its own type code again: "0a a1 31" is the text "1".
    auto e = CvMetaMsgpackSerializer::Deserialize<ClientEvent>(FromHex("0a a2 61 62 0e 02 0f 01 0a a1 31"));
    EXPECT_EQ("ab", e->m_sender);
    EXPECT_TRUE(e->m_type == ClientEventType::DtmfDetected);
    ASSERT_EQ(1u, e->m_data.size());
    EXPECT_EQ("1", e->m_data[0]);

    // A nested record has no code or length of its own; its fields simply follow in order. The
    // four wide texts are thus the two names of the microphone and then the two of the speaker,
    // and just the first is not empty.
    auto s = CvMetaMsgpackSerializer::Deserialize<SetAudioDeviceRequest>(FromHex("0b 01 41 0b 00 0b 00 0b 00"));
    EXPECT_EQ(L"A", s->m_microphone.m_pjName);
    EXPECT_EQ(L"", s->m_microphone.m_uiName);
    EXPECT_EQ(L"", s->m_speaker.m_pjName);

    // The length appears twice: "03" is the size of the array and "a3" the raw header of its body.
    // The two must agree, or decoding stops with "Wrong size".
    auto m = CvMetaMsgpackSerializer::Deserialize<SpkMp3Binary>(FromHex("0c 03 a3 01 02 03"));
    ASSERT_EQ(3u, m->m_data.Size());
    EXPECT_EQ(3u, m->m_data.Capacity());
    EXPECT_EQ(0x02, m->m_data[1]);
}

TEST(MsgpackDecodeTest, AnyNonZeroByteIsTrue)
{
    // A bool travels as an unsigned 8-bit number, not as the MessagePack bool, which the error
    // table shows to be refused. 5 therefore counts as true, and 256 would be out of range.
    GlobalState g;
    ASSERT_EQ("ok", Decode(g, FromHex("00 05 00 00")).kind);
    EXPECT_TRUE(g.m_muted);
    EXPECT_FALSE(g.m_micTrackiinkEnabled);
    // "cc ff" is 255 in the unsigned 8-bit form and "d0 00" is zero in the signed one. The form
    // does not matter as long as the value fits.
    ASSERT_EQ("ok", Decode(g, FromHex("00 cc ff 00 d0 00")).kind);
    EXPECT_TRUE(g.m_muted);
}

TEST(MsgpackDecodeTest, IntegersInAnyFormWithinRange)
{
    // The range check looks at the value and not at the width of its encoding: an eight-byte
    // number is fine for an int32 as long as it lies within the bounds. The same record is decoded
    // into repeatedly, so each check sees a fresh overwrite of m_level.
    MicLevelTracking r;
    ASSERT_EQ("ok", Decode(r, FromHex("03 d0 05")).kind);  // signed form, positive value
    EXPECT_EQ(5, r.m_level);
    // The largest int32 in a 64-bit unsigned form; one more, 0x80000000, is the bad cast of the
    // row Int32Above.
    ASSERT_EQ("ok", Decode(r, FromHex("03 cf 00 00 00 00 7f ff ff ff")).kind);
    EXPECT_EQ(2147483647, r.m_level);
    ASSERT_EQ("ok", Decode(r, FromHex("03 d3 ff ff ff ff 80 00 00 00")).kind);
    EXPECT_EQ(std::numeric_limits<std::int32_t>::min(), r.m_level);
    ASSERT_EQ("ok", Decode(r, FromHex("cc 03 ff")).kind);  // the code itself in a longer form
    EXPECT_EQ(-1, r.m_level);

    One<std::uint64_t> u;
    ASSERT_EQ("ok", Decode(u, FromHex("07 cf ff ff ff ff ff ff ff ff")).kind);
    EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), u.m_v);
    One<std::int64_t> i;
    ASSERT_EQ("ok", Decode(i, FromHex("04 d3 80 00 00 00 00 00 00 00")).kind);
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), i.m_v);
}

TEST(MsgpackDecodeTest, FloatFromDoubleIsRounded)
{
    One<float> f;
    // "cb" carries the double nearest to 0.1, which is rounded to the nearest float instead of
    // being refused for its extra digits.
    ASSERT_EQ("ok", Decode(f, FromHex("08 cb 3f b9 99 99 99 99 99 9a")).kind);
    EXPECT_EQ(0.1f, f.m_v);
    One<double> d;
    ASSERT_EQ("ok", Decode(d, FromHex("09 ca 3d cc cc cd")).kind);
    // "ca" carries the float 0.1, and widening it adds no precision. The result equals 0.1f as a
    // double, not the double literal 0.1.
    EXPECT_EQ(static_cast<double>(0.1f), d.m_v);
}

TEST(MsgpackDecodeTest, StringAnyRawHeader)
{
    // "da" has a 16-bit length and "db" a 32-bit one. Short texts may use either, although "a2"
    // would do for two bytes. The newer 8-bit header "d9" is a parse error instead.
    StreamStopData r;
    ASSERT_EQ("ok", Decode(r, FromHex("0a da 00 02 61 62")).kind);
    EXPECT_EQ("ab", r.m_name);
    ASSERT_EQ("ok", Decode(r, FromHex("0a db 00 00 00 01 7a")).kind);
    EXPECT_EQ("z", r.m_name);
}

TEST(MsgpackDecodeTest, ByteArraySizeZeroIsNull)
{
    {
        // 0c 00 makes a null array and the next field's code follows at once.
        struct Two : RecordBase
        {
            Utils::ByteArray m_a;
            bool m_b;
            Two() { Clear(); }
            boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
            {
                CVMETA_INFO_BEGIN();
                CVMETA_FIELD(m_a);
                CVMETA_FIELD(m_b);
                CVMETA_INFO_END();
            }
        } r;
        // Filled beforehand, so that a null array afterwards shows that decoding replaced the old
        // content and did not just leave the field alone.
        r.m_a = Utils::ByteArray(3, 9);
        // The second "00" is already the code of m_b and "01" its value. A reader that expected a
        // body header after size 0 would consume that code and lose its place.
        ASSERT_EQ("ok", Decode(r, FromHex("0c 00 00 01")).kind);
        EXPECT_TRUE(r.m_a.IsNull());
        EXPECT_TRUE(r.m_b);
    }
}

TEST(MsgpackDecodeTest, WideTextUnitsAndSurrogates)
{
    Error r;
    // The count is in 16-bit units, not in bytes or encoded items: "cd 04 16" is one unit, "cc e9"
    // another and "21" the third.
    ASSERT_EQ("ok", Decode(r, FromHex("0b 03 cd 04 16 cc e9 21")).kind);
    EXPECT_EQ((std::wstring{wchar_t(0x0416), wchar_t(0x00e9), L'!'}), r.m_err);
    // Two units form one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The result is a
    // single wchar_t, so the test counts on a wchar_t wide enough for that value.
    ASSERT_EQ("ok", Decode(r, FromHex("0b 02 cd d8 3d cd de 00")).kind);
    EXPECT_EQ(std::wstring(1, wchar_t(0x1f600)), r.m_err);
    // Lone surrogates stay single units.
    ASSERT_EQ("ok", Decode(r, FromHex("0b 02 cd d8 3d 41")).kind);
    EXPECT_EQ((std::wstring{wchar_t(0xd83d), L'A'}), r.m_err);
    ASSERT_EQ("ok", Decode(r, FromHex("0b 01 cd de 00")).kind);
    EXPECT_EQ(std::wstring(1, wchar_t(0xde00)), r.m_err);
    // A high surrogate as the last unit has no successor to pair with and must be kept as it is,
    // without reading past the count.
    ASSERT_EQ("ok", Decode(r, FromHex("0b 01 cd d8 00")).kind);
    EXPECT_EQ(std::wstring(1, wchar_t(0xd800)), r.m_err);
}

TEST(MsgpackDecodeTest, VectorIsResizedBeforeItsItemsAreRead)
{
    ClientEvent r;
    r.m_data = {"a", "b", "c", "d"};
    // The count 2 first shrinks the four old items to two. Item 0 is then overwritten with "1",
    // and the input ends before the code of item 1, which is why the missing type is "int" and not
    // the string.
    EXPECT_EQ(NotEnough("int"), Decode(r, FromHex("0a a0 0e 00 0f 02 0a a1 31")).text);
    ASSERT_EQ(2u, r.m_data.size());
    EXPECT_EQ("1", r.m_data[0]);
    EXPECT_EQ("b", r.m_data[1]);  // kept by the resize, never read
}

TEST(MsgpackDecodeTest, HugeVectorCountAllocatesOnlyWhatTheInputCanHold)
{
    ClientEvent r;
    EXPECT_EQ(NotEnough("int"), Decode(r, FromHex("0a a0 0e 00 0f ce ff ff ff ff 0a a1 31")).text);
    // Three bytes follow the count. The vector may grow to that number at most, however large the
    // count of 0xffffffff claims it to be, so a short message cannot ask for a huge allocation.
    EXPECT_LE(r.m_data.size(), 3u);
}

TEST(MsgpackDecodeTest, FailedMemberKeepsPreviousValue)
{
    StreamStartData r;
    r.m_name = "old0";
    r.m_localSdp = "old1";
    r.m_remoteSdp = "old2";
    // The first text "n" is complete, while the second announces three bytes and has one. Decoding
    // does not undo earlier fields: after an error the record holds new values up to the failing
    // field and old ones from there on.
    EXPECT_EQ(NotEnough(c_stringName), Decode(r, FromHex("0a a1 6e 0a a3 78")).text);
    EXPECT_EQ("n", r.m_name);
    EXPECT_EQ("old1", r.m_localSdp);
    EXPECT_EQ("old2", r.m_remoteSdp);

    SpkMp3Binary b;
    b.m_data = Utils::ByteArray(2, 5);
    // The size says 2 but the body header says 3. The check comes before the field is assigned, so
    // the two old bytes of value 5 remain.
    EXPECT_EQ("Wrong size", Decode(b, FromHex("0c 02 a3 01 02 03")).text);
    ASSERT_EQ(2u, b.m_data.Size());
    EXPECT_EQ(5, b.m_data[0]);
}

TEST(MsgpackDecodeTest, LeftOverCountAfter8192Bytes)
{
    // The record ends exactly at byte 8192, then 10 trailing bytes.
    const std::size_t bodyLen = 8192 - 6;
    // The header takes six bytes: the code "0a", the marker "db" and a four-byte length. 0x1ffa is
    // 8186, the body length, which brings the record to exactly 8192 bytes.
    std::string hex = "0a db 00 00 1f fa " + CvMetaTest::HexOf(Repeat('s', bodyLen));
    Utils::ByteArray in = FromHex(hex);
    ASSERT_EQ(8192u, in.Size());
    StreamStopData r;
    ASSERT_EQ("ok", Decode(r, in).kind);
    EXPECT_EQ(bodyLen, r.m_name.size());
    // The whole tail has to be counted, including when the record ends just at this boundary.
    in.Append(Utils::ByteArray(10, 0x01), true);
    EXPECT_EQ(LeftOver(10), Decode(r, in).text);
}

TEST(MsgpackDecodeTest, CreateFormRaisesOnError)
{
    // The form that returns a new object has no half-filled record to hand back, so each kind of
    // failure must reach the caller as an exception: a shortage, a wrong kind of value and
    // malformed data.
    EXPECT_THROW(CvMetaMsgpackSerializer::Deserialize<GlobalState>(FromHex("00 01")), ESS::Exception);
    EXPECT_THROW(CvMetaMsgpackSerializer::Deserialize<GlobalState>(FromHex("00 c3 00 00")), msgpack::type_error);
    EXPECT_THROW(CvMetaMsgpackSerializer::Deserialize<StreamStopData>(FromHex("0a d9 01 61")), msgpack::unpack_error);
}

TEST(MsgpackDecodeTest, ErrorLocationsNameTheirSources)
{
    try
    {
        CvMetaMsgpackSerializer::Deserialize<DevVolume>(FromHex("0a"));
        // Without this the test would pass silently if nothing was thrown.
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        // A wrong type code is raised by the field processor, while left-over bytes are raised by
        // the serializer itself, as checked below. The search is for a part of the path, so the
        // build directory in front of it does not matter.
        EXPECT_NE(std::string(e.Location().file).find("CvMeta/CvMetaSerializationProcessor"), std::string::npos);
    }
    try
    {
        CvMetaMsgpackSerializer::Deserialize<GlobalState>(FromHex("00 01 00 00 00"));
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        EXPECT_NE(std::string(e.Location().file).find("CvMeta/CvMetaMsgpackSerializer"), std::string::npos);
    }
}

// ---- Round trip at boundary values

TEST(MsgpackRoundTripTest, AllTypesAtBounds)
{
    using CvMetaTestRecords::AllTypes;
    // The numeric values of one round trip. The text, byte array and enum fields take their
    // lengths or values from these numbers in the loop, so a changed row also changes what those
    // fields cover.
    struct Bounds
    {
        bool b;
        std::uint8_t u8;
        std::int16_t i16;
        std::int32_t i32;
        std::int64_t i64;
        std::uint16_t u16;
        std::uint32_t u32;
        std::uint64_t u64;
        float f;
        double d;
    };
    // The values sit on both sides of the points where MessagePack needs a longer form: 127 and
    // 128, -32 and -33, 255 and 256, 65535 and 65536, and 4294967295 and 4294967296. Others are
    // the limits of the C++ types. The negative zero and the smallest denormal catch a loss of
    // sign or precision.
    const Bounds cases[] = {
        {false, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0},
        {true, 255, 32767, 2147483647, std::numeric_limits<std::int64_t>::max(), 65535, 4294967295u,
         std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<float>::max(),
         std::numeric_limits<double>::max()},
        {true, 127, -32768, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::min(), 128,
         128, 128, std::numeric_limits<float>::lowest(), -std::numeric_limits<double>::denorm_min()},
        {true, 128, -33, -32, -129, 256, 65536, 4294967296ull, -0.0f, 1e300},
        {true, 1, 127, 128, -2147483649LL, 255, 65535, 4294967295ull, 1.0f, -2.5},
    };
    for (const Bounds& c : cases)
    {
        AllTypes r;
        r.m_bool = c.b;
        r.m_u8 = c.u8;
        r.m_i16 = c.i16;
        r.m_i32 = c.i32;
        r.m_i64 = c.i64;
        r.m_u16 = c.u16;
        r.m_u32 = c.u32;
        r.m_u64 = c.u64;
        r.m_float = c.f;
        r.m_double = c.d;
        // Gives text lengths of 0, 135, 128, 256 and 255 for the five rows; 65535 % 300, for
        // example, is 135.
        r.m_str = Repeat('q', c.u16 % 300);
        // Mixes a character that needs two 16-bit units on the wire, 0x1f600, with single units,
        // among them the largest, 0xffff.
        r.m_wstr = std::wstring{wchar_t(0x0416), wchar_t(0x1f600), L'x', wchar_t(0xffff)};
        r.m_bytes = c.b ? Utils::ByteArray(c.u8, 0xab) : Utils::ByteArray();
        r.m_enum = CvMeta::EnumValue(c.i32);
        // The remainder keeps the value within 0 to 2; the five rows give 0, 0, 1, 2 and 1, so
        // each of the three occurs.
        r.m_color.FromInt(CvMeta::EnumValue(c.u8 % 3), true);
        // 31 bytes is the longest text whose length fits in the one-byte raw header; 32 is the
        // first that needs a separate length.
        r.m_strings = {"", Repeat('z', 31), Repeat('z', 32), Repeat('z', 256)};
        r.m_device.m_pjName = L"pj";
        r.m_device.m_uiName = std::wstring(40, wchar_t(0xe9));

        Utils::ByteArray bytes;
        CvMetaMsgpackSerializer::Serialize(r, bytes);
        auto back = CvMetaMsgpackSerializer::Deserialize<AllTypes>(bytes);
        EXPECT_EQ(r.m_bool, back->m_bool);
        EXPECT_EQ(r.m_u8, back->m_u8);
        EXPECT_EQ(r.m_i16, back->m_i16);
        EXPECT_EQ(r.m_i32, back->m_i32);
        EXPECT_EQ(r.m_i64, back->m_i64);
        EXPECT_EQ(r.m_u16, back->m_u16);
        EXPECT_EQ(r.m_u32, back->m_u32);
        EXPECT_EQ(r.m_u64, back->m_u64);
        // Compared bit by bit, because -0.0f == 0.0f holds and an ordinary comparison would miss a
        // lost sign.
        EXPECT_EQ(0, std::memcmp(&r.m_float, &back->m_float, sizeof(float)));
        EXPECT_EQ(0, std::memcmp(&r.m_double, &back->m_double, sizeof(double)));
        EXPECT_EQ(r.m_str, back->m_str);
        EXPECT_EQ(r.m_wstr, back->m_wstr);
        EXPECT_EQ(CvMetaTest::ToHex(r.m_bytes), CvMetaTest::ToHex(back->m_bytes));
        // An empty array and a null one look the same on the wire, both with size 0, and come back
        // as null. Code that tells the two apart must not rely on a round trip.
        EXPECT_EQ(r.m_bytes.IsNull() || r.m_bytes.Size() == 0, back->m_bytes.IsNull());
        EXPECT_EQ(r.m_enum.m_value, back->m_enum.m_value);
        EXPECT_TRUE(r.m_color == back->m_color);
        EXPECT_EQ(r.m_strings, back->m_strings);
        EXPECT_EQ(r.m_device.m_pjName, back->m_device.m_pjName);
        EXPECT_EQ(r.m_device.m_uiName, back->m_device.m_uiName);
        RoundTripHex(r);
    }
}

TEST(MsgpackRoundTripTest, NaNKeepsItsBits)
{
    One<float> f;
    f.m_v = std::numeric_limits<float>::quiet_NaN();
    Utils::ByteArray bytes;
    CvMetaMsgpackSerializer::Serialize(f, bytes);
    // Pins the exact bits of the quiet NaN, since a NaN differs from itself and cannot be checked
    // with an equality test on the value.
    EXPECT_EQ("08 ca 7f c0 00 00", CvMetaTest::ToHex(bytes));
    auto back = CvMetaMsgpackSerializer::Deserialize<One<float>>(bytes);
    EXPECT_TRUE(std::isnan(back->m_v));
}

TEST(MsgpackRoundTripTest, EveryControlRecord)
{
    // Passes each record through RoundTripHex with values that fill its fields. Small records are
    // also compared with hand-written bytes, which would catch a change of the wire form that
    // writer and reader share and that a round trip alone would not notice.
    AgcCtrl agc;
    agc.m_enable = true;
    EXPECT_EQ("00 01", RoundTripHex(agc));

    AudioDeviceListUpdate upd;
    AudioDevice dev;
    dev.m_pjName = L"Speakers (USB)";
    dev.m_uiName = std::wstring{wchar_t(0x0414), wchar_t(0x1f3a7)};
    // The same device twice and an empty one, so that repeated and blank items must keep their
    // places in the vector.
    upd.m_speakers.m_devices = {dev, dev, AudioDevice()};
    upd.m_speakers.m_default = 2;
    upd.m_microphones.m_input = true;
    upd.m_microphones.m_default = -1;
    RoundTripHex(upd);

    ClientEvent ev;
    ev.m_sender = "dtmf";
    ev.m_type = ClientEventType::DtmfOffsPlayCompleted;
    ev.m_data = {"1", "#", ""};
    RoundTripHex(ev);

    ClientInfo ci;
    ci.m_jsonInfo = L"{\"version\":\"23.4.0.46716\"}";
    ci.m_ringtonExists = true;
    RoundTripHex(ci);

    DevVolume dv;
    dv.m_deviceType = std::numeric_limits<std::int32_t>::min();
    // More than 65535 units, so the count itself needs the 32-bit form.
    dv.m_deviceName = std::wstring(70000, L'v');
    dv.m_deviceVolume = 1.0f;
    RoundTripHex(dv);

    DtmfData dd;
    dd.m_streamName = "s";
    dd.m_digits = "0123456789*#ABCD";
    RoundTripHex(dd);

    DtmfDetector det;
    // One byte beyond what a 16-bit raw length can express.
    det.m_name = Repeat('n', 65536);
    det.m_start = true;
    RoundTripHex(det);

    DtmfPlayer pl;
    pl.m_name = "p";
    pl.m_dtmf = "5";
    pl.m_withOffset = true;
    RoundTripHex(pl);

    Error er;
    er.m_err = L"PJ call 'x' failed: y";
    RoundTripHex(er);

    GlobalState gs;
    gs.m_micTrackiinkEnabled = true;
    // Just the second field is set, which shows in the last byte and so fixes the order of the two
    // fields.
    EXPECT_EQ("00 00 00 01", RoundTripHex(gs));

    MicLevelTracking mlt;
    mlt.m_level = 2147483647;
    RoundTripHex(mlt);
    MicLevelTrackingEnable mle;
    mle.m_enable = true;
    RoundTripHex(mle);
    SetMicDigitalLevel sm;
    sm.m_level = -200;
    // -200 does not fit in a signed byte, so it takes the 16-bit form "d1"; 0x10000 - 200 is
    // 0xff38.
    EXPECT_EQ("03 d1 ff 38", RoundTripHex(sm));
    SetSpkDigitalLevel ss;
    ss.m_level = 70000;
    // 70000 is 0x11170, too large for 16 bits, hence the four-byte form "ce".
    EXPECT_EQ("03 ce 00 01 11 70", RoundTripHex(ss));

    SetAudioDeviceRequest sad;
    sad.m_speaker = dev;
    RoundTripHex(sad);

    SpkMp3Binary mp3;
    mp3.m_data = Utils::ByteArray(100000, 0x5a);
    RoundTripHex(mp3);

    StreamStartData start;
    start.m_name = "stream-1";
    start.m_localSdp = "v=0\r\nm=audio 4000 RTP/AVP 106\r\n";
    start.m_remoteSdp = Repeat('r', 255);
    RoundTripHex(start);

    StreamStopData stop;
    stop.m_name = "stream-1";
    RoundTripHex(stop);

    TestAudioDev tad;
    tad._ = true;
    EXPECT_EQ("00 01", RoundTripHex(tad));
}

namespace
{
    // Has an empty description, so a value of this type adds no bytes to the output.
    struct NoFields : RecordBase
    {
        NoFields() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_INFO_END();
        }
    };

    // Puts a bool behind a vector of such empty records. The bool is read correctly just when the
    // reader has used up the count and nothing else.
    struct EmptyItems : RecordBase
    {
        std::vector<NoFields> m_items;
        bool m_after;
        EmptyItems() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_items);
            CVMETA_FIELD(m_after);
            CVMETA_INFO_END();
        }
    };

    // Takes its description from its base: it has no fields of its own.
    struct DescribedByBase : One<std::int32_t>
    {
    };
}

// A vector of records without fields is its count alone, at any place in the input; a record
// described by its base's description decodes as the base.
TEST(MsgpackDecode, RecordsWithoutOwnFieldsOrBytes)
{
    EmptyItems r;
    // The count 5 is larger than the number of bytes left behind it, which hold just the code and
    // value of m_after. The limit that protects against huge counts must therefore not turn away
    // items that need no bytes.
    r.m_items.resize(5);
    r.m_after = true;
    Utils::ByteArray bytes;
    CvMetaMsgpackSerializer::Serialize(r, bytes);
    auto back = CvMetaMsgpackSerializer::Deserialize<EmptyItems>(bytes);
    EXPECT_EQ(back->m_items.size(), 5u);
    EXPECT_TRUE(back->m_after);
    EXPECT_EQ(RoundTripHex(r), CvMetaTest::ToHex(bytes));

    // This type adds nothing to One<std::int32_t> and inherits its CreateMetaInfo. Writing and
    // reading must accept a record whose description was made by its base, and m_v must arrive as
    // in the base.
    DescribedByBase d;
    d.m_v = 77;
    Utils::ByteArray dBytes;
    CvMetaMsgpackSerializer::Serialize(d, dBytes);
    DescribedByBase dBack;
    EXPECT_EQ(Decode(dBack, dBytes).kind, "ok");
    EXPECT_EQ(dBack.m_v, 77);
}
