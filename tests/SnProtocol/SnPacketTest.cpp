// Header format, packet construction, validation and texts.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../Support/EssDeath.h"
#include "CvMeta/MsgPackReader.h"
#include "SnProtocol/SnStream.h"
#include "SnTestRecords.h"

using namespace SnProtoTest;
using SnProtocol::BadIncomingPacket;
using SnProtocol::CommandId;
using SnProtocol::PackHeader;
using SnProtocol::PackReceiver;

namespace
{
    // The silent response cmd 5, contexts 0, version 1, 2-byte payload.
    const std::vector<std::uint8_t> c_golden = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                                0x00, 0x00, 0x00, 0x02, 0x8A, 0x95, 0x87, 0x8B};

    // The arguments are request flag, command, version, context to dispatch and silent flag. The
    // payload size is not among them and is given when the bytes are made.
    PackHeader GoldenHeader()
    {
        return Header(false, 5, 1, 0, true);
    }

    std::vector<std::uint8_t> ToVector(const QByteArray& a)
    {
        // QByteArray holds plain char, which may be signed. Converting to uint8_t brings the byte
        // back: -118 becomes 0x8A.
        return std::vector<std::uint8_t>(a.begin(), a.end());
    }

    // Feeds one buffer and takes one packet, or the message of what was raised.
    template <class List>
    std::string ReceiveError(const Utils::ByteArray& bytes)
    {
        // The list type decides whether the receiver takes requests or responses.
        List list;
        PackReceiver r(1, list);
        r.AddData(bytes);
        try
        {
            r.NextPacket();
        }
        catch (const ESS::Exception& e)
        {
            return MessageOf(e);
        }
        // Also the result when NextPacket merely waits for more bytes, so this text does not prove
        // that a packet was delivered.
        return "no error";
    }
}

TEST(SnPacket, GoldenHeaderBytesAndChecksum)
{
    // Two flag bytes and six 4-byte fields: command, two contexts, version, payload size and
    // checksum, so 2 + 6 * 4 = 26.
    EXPECT_EQ(26u, SnProtocol::HeaderSize());
    EXPECT_EQ(0x8A95878Bu, SnProtocol::HeaderCrc(GoldenHeader()));
    EXPECT_EQ(c_golden, ToVector(SnProtocol::MakeHeaderBytes(GoldenHeader(), 2)));

    // Every field big-endian in its place.
    PackHeader h = Header(true, 0x01020304, 0x0D0E0F10, 0x05060708);
    h.contextToReply = SnProtocol::ContextId(0x090A0B0C);
    const auto bytes = ToVector(SnProtocol::MakeHeaderBytes(h, 0x11121314));
    ASSERT_EQ(SnProtocol::c_headerSize, bytes.size());
    const std::vector<std::uint8_t> size(bytes.begin() + SnProtocol::c_payloadSizeOffset,
                                         bytes.begin() + SnProtocol::c_payloadSizeOffset + 4);
    EXPECT_EQ((std::vector<std::uint8_t>{0x11, 0x12, 0x13, 0x14}), size);
    // Neighbouring fields hold different bytes, so a swapped field or a little-endian one would
    // show. The comparison stops at 22 because the last four bytes are the checksum.
    const std::vector<std::uint8_t> fields = {1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x11, 0x12, 0x13, 0x14};
    EXPECT_EQ(fields, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 22));
}

TEST(SnPacket, GoldenHeaderIsReceivedWithItsText)
{
    RespList list;
    PackReceiver r(1, list);
    MicLevelTracking rec;
    rec.m_level = 7;
    const Utils::ByteArray payload = Payload(rec);
    // Has to equal the size written in the golden header, or the receiver would wait for more or
    // leave bytes queued.
    ASSERT_EQ(2u, payload.Size());
    r.AddData(Concat({Bytes(c_golden), payload}));
    auto p = r.NextPacket();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Header().silent);
    EXPECT_EQ("PACKET resp cmd = 5 [MicLevelTracking] contextToDispatch = 0 contextToReply = 0 ver = 1 data[2]",
              p->ToString(false));
    EXPECT_EQ("PACKET resp cmd = 5 [MicLevelTracking] contextToDispatch = 0 contextToReply = 0 ver = 1 data[2] {03 07}",
              p->ToString(true));
    EXPECT_EQ(7, p->As<MicLevelTracking>()->m_level);
    // Asking for another record type gives null instead of failing, so callers can test for a type
    // this way.
    EXPECT_FALSE(p->As<Error>());
}

TEST(SnPacket, ChecksumFailsAsSoonAsTheHeaderIsComplete)
{
    std::vector<std::uint8_t> bad = c_golden;
    // Overwrites only the checksum, the last four bytes of the header. The other fields stay
    // valid, so nothing else can cause the rejection.
    std::fill(bad.end() - 4, bad.end(), 0);
    RespList list;
    PackReceiver r(1, list);
    // With 25 of 26 bytes nothing can be decided yet: the call returns no packet and keeps the
    // bytes queued.
    r.AddData(Bytes(std::vector<std::uint8_t>(bad.begin(), bad.end() - 1)));
    EXPECT_FALSE(r.NextPacket());
    EXPECT_EQ(25u, r.QueuedBytes());
    r.AddData(Bytes({bad.back()}));
    try
    {
        // The header announces a 2-byte payload that is never added. The exception must come
        // anyway, which shows that the checksum is tested before the wait for the payload.
        r.NextPacket();
        FAIL() << "no exception";
    }
    catch (const BadIncomingPacket&)
    {
        FAIL() << "a checksum failure is no BadIncomingPacket";
    }
    catch (const ESS::Exception& e)
    {
        // The actual value is the one computed from the header, 0x8A95878B in decimal, and the
        // expected value is the one received.
        EXPECT_EQ("CRC code mismatch: actual(2325055371) != expected(0)", MessageOf(e));
    }
    // The bad header is dropped, so a second call does not meet the same bytes again.
    EXPECT_EQ(0u, r.QueuedBytes());
    EXPECT_FALSE(r.HeaderPending());
}

TEST(SnPacket, MakePacketIsHeaderThenPayload)
{
    const DtmfData rec = Dtmf("s", "12");
    PackHeader h = Header(true, 3, 1, 4);
    const Utils::ByteArray packet = SnProtocol::MakePacket(h, rec);
    const Utils::ByteArray payload = Payload(rec);
    // The payload starts right after the 26 header bytes, with nothing in between.
    EXPECT_EQ(Text(payload), Text(packet).substr(26));
    EXPECT_EQ(Text(Utils::ByteArray(SnProtocol::MakeHeaderBytes(h, payload.Size()).toStdString())),
              Text(packet).substr(0, 26));
    // ToString is given the whole packet here but shows only the bytes behind the header. The 7
    // bytes are two strings, each with a type byte and a MessagePack length: 0a a1 73 is "s" and
    // 0a a2 31 32 is "12".
    EXPECT_EQ("PACKET req cmd = 3 [DtmfData] contextToDispatch = 4 contextToReply = 0 ver = 1 data[7] {0a a1 73 0a a2 31 32}",
              SnProtocol::Packet::ToString(h, packet, SnProtocol::RecordTypeName<DtmfData>(), true, true));

    RequestList list;
    PackReceiver r(1, list);
    r.AddData(packet);
    auto p = r.NextPacket();
    ASSERT_TRUE(p);
    EXPECT_EQ("s", p->As<DtmfData>()->m_streamName);
    EXPECT_EQ("12", p->As<DtmfData>()->m_digits);
    EXPECT_FALSE(p->As<GlobalState>());
    EXPECT_EQ(4, p->Header().contextToDispatch.Value());
}

TEST(SnPacket, DataTextShowsAtMostSixteenBytes)
{
    SpkMp3Binary bin;
    // The text shows 16 of 45 bytes. Five come before the data, where da 00 28 is the MessagePack
    // header of a 40-byte string, which leaves room for 11 of the 40 ab bytes before the (...)
    // mark.
    std::vector<std::uint8_t> secret(40, 0xAB);
    bin.m_data = Bytes(secret);
    const Utils::ByteArray packet = SnProtocol::MakePacket(Header(true, 4), bin);
    const std::string text =
        SnProtocol::Packet::ToString(Header(true, 4), packet, SnProtocol::RecordTypeName<SpkMp3Binary>(), true, true);
    EXPECT_THAT(text, ::testing::EndsWith("data[45] {0c 28 da 00 28 ab ab ab ab ab ab ab ab ab ab ab (...)}"));

    // An empty payload shows empty braces.
    EXPECT_EQ("PACKET resp cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 1 data[0] {}",
              SnProtocol::Packet::ToString(Header(false, 0), Utils::ByteArray(), "", true, false));
}

TEST(SnPacket, NonZeroFlagBytesReadAsSet)
{
    const PackHeader normalised = Header(true, 3, 1, 0, true);
    Utils::ByteArray packet = RawPacket(normalised, Payload(Dtmf("a", "1")));
    // The flags are changed after RawPacket has put in the checksum for set flags written as 1.
    // The packet is accepted only if the receiver reduces 2 and 7 to true before it computes the
    // checksum.
    packet.Data()[0] = 2;
    packet.Data()[1] = 7;
    RequestList list;
    PackReceiver r(1, list);
    r.AddData(packet);
    auto p = r.NextPacket();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Header().req);
    EXPECT_TRUE(p->Header().silent);
}

TEST(SnPacket, RejectionsCarryHeaderDataAndReason)
{
    const Utils::ByteArray dtmf = Payload(Dtmf("s", "12"));
    const std::string prefix = "Bad incoming packet PACKET ";
    const std::string dtmfTail = " contextToDispatch = 0 contextToReply = 0 ver = 1 data[7] {0a a1 73 0a a2 31 32}; ";
    struct Case
    {
        const char* what;
        Utils::ByteArray packet;
        std::string message;
    };
    // Taken from the reader instead of spelt out, so the expected message follows whatever name
    // the reader uses for strings.
    const std::string stringName = CvMeta::ReadTypeName<std::string>::c_name;
    // The rows also fix the order of the checks: direction, version, command, then payload. The
    // record name in brackets appears only from the payload stage on, when the command has been
    // found in the list. Commands run from 0 to 4 here, so 5 is the first one too high.
    const std::vector<Case> cases = {
        {"response at a request list", RawPacket(Header(false, 3), dtmf),
         prefix + "resp cmd = 3" + dtmfTail + "Bad req/resp in packet"},
        {"req decides before version", RawPacket(Header(false, 3, 2), dtmf),
         prefix + "resp cmd = 3 contextToDispatch = 0 contextToReply = 0 ver = 2 data[7] {0a a1 73 0a a2 31 32}; "
                  "Bad req/resp in packet"},
        {"version 2", RawPacket(Header(true, 3, 2), dtmf),
         prefix + "req cmd = 3 contextToDispatch = 0 contextToReply = 0 ver = 2 data[7] {0a a1 73 0a a2 31 32}; "
                  "Bad version 2"},
        {"cmd -1", RawPacket(Header(true, -1), dtmf), prefix + "req cmd = -1" + dtmfTail + "bad command"},
        {"cmd = list size", RawPacket(Header(true, 5), dtmf), prefix + "req cmd = 5" + dtmfTail + "bad command"},
        {"leftover byte", RawPacket(Header(true, 3), Concat({dtmf, Bytes({0xc0})})),
         prefix + "req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[8] "
                  "{0a a1 73 0a a2 31 32 c0}; After deserialization 1 bytes left unused. Possibly wrong input data."},
        {"short payload", RawPacket(Header(true, 3), Utils::ByteArray(dtmf.Data(), 6)),
         prefix + "req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[6] "
                  "{0a a1 73 0a a2 31}; Not enough byte to deserialize " + stringName},
        {"empty payload", RawPacket(Header(true, 3), Utils::ByteArray()),
         prefix + "req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[0] {}; "
                  "Not enough byte to deserialize int"},
        {"wrong field type", RawPacket(Header(true, 3), Payload(GlobalState())),
         prefix + "req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[4] {00 00 00 00}; "
                  "Another type expected: expected: 10, actual: 0"},
        {"malformed msgpack", RawPacket(Header(true, 3), Bytes({0xc1})),
         prefix + "req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[1] {c1}; parse error"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RequestList list;
        PackReceiver r(1, list);
        r.AddData(c.packet);
        try
        {
            r.NextPacket();
            // Records the failure without leaving the loop, so the state checks below and the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        }
        catch (const BadIncomingPacket& e)
        {
            EXPECT_EQ(c.message, MessageOf(e));
        }
        // A rejected packet is taken out of the queue completely, payload and leftover byte
        // included, so the receiver does not stay stuck on it.
        EXPECT_EQ(0u, r.QueuedBytes());
        EXPECT_FALSE(r.HeaderPending());
    }
}

TEST(SnPacket, OversizedAnnouncementIsRejectedWithoutWaiting)
{
    const std::uint32_t limit = SnProtocol::c_maxPayloadSize;
    EXPECT_EQ(16u * 1024 * 1024, limit);
    // The last argument of RawPacket sets the announced size apart from the real payload, which is
    // empty. The rejection therefore rests on the header alone, before any payload is waited for.
    EXPECT_EQ("Bad incoming packet PACKET req cmd = 4 contextToDispatch = 0 contextToReply = 0 ver = 1 "
              "data[16777217]; payload size 16777217 exceeds the limit of 16777216",
              ReceiveError<RequestList>(RawPacket(Header(true, 4), Utils::ByteArray(), limit + 1)));
    // The largest size the field can hold. The limit must be compared with the size itself: adding
    // the 26 header bytes in 32 bits would wrap round to 25 and look small.
    EXPECT_THAT(ReceiveError<RequestList>(RawPacket(Header(true, 4), Utils::ByteArray(), 0xFFFFFFFFu)),
                ::testing::HasSubstr("payload size 4294967295 exceeds the limit"));

    // The limit itself is allowed: the header waits for its payload.
    RequestList list;
    PackReceiver r(1, list);
    r.AddData(RawPacket(Header(true, 4), Utils::ByteArray(), limit));
    EXPECT_FALSE(r.NextPacket());
    // The header has been read and accepted, and the receiver remembers it until the payload is
    // there.
    EXPECT_TRUE(r.HeaderPending());
}

TEST(SnCommandList, NumbersTypesInOrder)
{
    RequestList list;
    EXPECT_TRUE(list.IsRequestList());
    EXPECT_EQ(5, list.Size());
    // Numbers follow the order in which the types were added, starting at 0, so inserting a type
    // in the middle of a list changes the commands on the wire.
    EXPECT_EQ(3, list.TypeToCommand(SnProtocol::RecordTypeName<DtmfData>()).Value());
    EXPECT_EQ(0, list.TypeToCommand(SnProtocol::RecordTypeName<StreamStopData>()).Value());
    // A type that belongs only to the response list, and likewise an empty name, gives a bad
    // command instead of an exception.
    EXPECT_TRUE(list.TypeToCommand(SnProtocol::RecordTypeName<MicLevelTracking>()).IsBad());
    EXPECT_TRUE(list.TypeToCommand("").IsBad());

    RespList resp;
    EXPECT_FALSE(resp.IsRequestList());
    // Silence is a property of the command in its list, given when the type is added.
    EXPECT_TRUE(resp.IsSilent(CommandId(5)));
    EXPECT_FALSE(resp.IsSilent(CommandId(1)));

    auto rec = list.Create(CommandId(3), Payload(Dtmf("x", "9")));
    // Create returns the record through a base pointer, so the cast confirms that command 3 built
    // the right type. The pointer in rec keeps ownership.
    ASSERT_TRUE(dynamic_cast<DtmfData*>(rec.get()));
}

// These are errors of the calling code, not of the peer, so they end in an assertion instead of an
// exception. The second argument is the text expected from the failed check.
TEST(SnCommandListDeathTest, MisuseIsFatal)
{
    // The second Add repeats a type with the other silent flag. The type alone counts as the
    // duplicate, since one name could not map to two commands.
    EXPECT_ESS_ASSERT(
        {
            SnProtocol::CommandList list(true);
            list.Add<DtmfData>(false);
            list.Add<DtmfData>(true);
        },
        "TypeToCommand(name).IsBad()");
    // The list has five types, so 5 is the first index past the end, and the next line tries the
    // one before the start.
    EXPECT_ESS_ASSERT(RequestList().Create(CommandId(5), Utils::ByteArray()), "Utils::ValidateIndex(m_types, i)");
    EXPECT_ESS_ASSERT(RequestList().Create(CommandId(-1), Utils::ByteArray()), "Utils::ValidateIndex(m_types, i)");
    // An empty function is refused when the entry is made, before anyone could try to create a
    // record with it.
    EXPECT_ESS_ASSERT(SnProtocol::CommandList::Info("x", SnProtocol::CommandList::CreateFn(), false), "m_createFn");
}
