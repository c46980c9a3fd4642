// Control records inside packets: built by the sending side's list, received against the
// other side's list.

#include <string>

#include <gtest/gtest.h>

#include "DataTypesSamples.h"
#include "SnProtocol/SnPacket.h"

using namespace DataTypesTest;

namespace
{
    // The header the sender fills from its list entry; contexts 0, version 1.
    SnProtocol::PackHeader HeaderFor(const SnProtocol::CommandList& list, SnProtocol::CommandId id)
    {
        SnProtocol::PackHeader h;
        h.req = list.IsRequestList();
        h.silent = list.IsSilent(id);
        h.cmd = id;
        h.ver = 1;
        return h;
    }

    Utils::ByteArray Tail(const Utils::ByteArray& a, unsigned from)
    {
        return Utils::ByteArray(a.Data() + from, a.Size() - from);
    }

    std::string HeaderHex(const Utils::ByteArray& packet, unsigned from, unsigned count)
    {
        return ToHex(Utils::ByteArray(packet.Data() + from, count));
    }
}

TEST(DataTypesPacketTest, EveryRecordRoundTripsThroughAPacket)
{
    const RequestList reqList;
    const RespList respList;
    const int packets = ForEachListEntry(reqList, respList, [](const auto& r, const SnProtocol::CommandList& list,
                                                               SnProtocol::CommandId id) {
        using T = std::decay_t<decltype(r)>;
        const SnProtocol::PackHeader header = HeaderFor(list, id);
        const Utils::ByteArray bytes = SnProtocol::MakePacket(header, r);
        ASSERT_GT(bytes.Size(), SnProtocol::HeaderSize());
        const Utils::ByteArray payload = Tail(bytes, SnProtocol::HeaderSize());
        EXPECT_EQ(EncodeHex(r), ToHex(payload));

        const SnProtocol::Packet packet(1, header, payload, list);
        const boost::shared_ptr<T> back = packet.template As<T>();
        ASSERT_TRUE(back);
        EXPECT_EQ(FieldDump(r), FieldDump(*back));
    });
    EXPECT_EQ(reqList.Size() + respList.Size(), packets);
}

// The same DevVolume goes out as response 4 and comes in as request 9, with one payload.
TEST(DataTypesPacketTest, DevVolumeBothWays)
{
    const RequestList reqList;
    const RespList respList;
    DevVolume r;
    r.m_deviceType = 1;
    r.m_deviceName = L"Mic";
    r.m_deviceVolume = 0.5f;

    const SnProtocol::CommandId reqId = reqList.TypeToCommand(SnProtocol::RecordTypeName<DevVolume>());
    const SnProtocol::CommandId respId = respList.TypeToCommand(SnProtocol::RecordTypeName<DevVolume>());
    const Utils::ByteArray request = SnProtocol::MakePacket(HeaderFor(reqList, reqId), r);
    const Utils::ByteArray response = SnProtocol::MakePacket(HeaderFor(respList, respId), r);

    // req, silent, cmd (big-endian).
    EXPECT_EQ("01 00 00 00 00 09", HeaderHex(request, 0, 6));
    EXPECT_EQ("00 00 00 00 00 04", HeaderHex(response, 0, 6));
    const unsigned hs = SnProtocol::HeaderSize();
    EXPECT_EQ("03 01 0b 03 4d 69 63 08 ca 3f 00 00 00", ToHex(Tail(request, hs)));
    EXPECT_EQ(ToHex(Tail(request, hs)), ToHex(Tail(response, hs)));

    const SnProtocol::Packet atEngine(1, HeaderFor(reqList, reqId), Tail(request, hs), reqList);
    ASSERT_TRUE(atEngine.As<DevVolume>());
    EXPECT_EQ(L"Mic", atEngine.As<DevVolume>()->m_deviceName);
}

// Only the tracked microphone level is sent silent.
TEST(DataTypesPacketTest, MicLevelTrackingPacketIsSilent)
{
    const RespList respList;
    MicLevelTracking level;
    level.m_level = 11;
    const SnProtocol::CommandId id = respList.TypeToCommand(SnProtocol::RecordTypeName<MicLevelTracking>());
    const Utils::ByteArray bytes = SnProtocol::MakePacket(HeaderFor(respList, id), level);
    EXPECT_EQ("00 01 00 00 00 05", HeaderHex(bytes, 0, 6));
    EXPECT_EQ("03 0b", ToHex(Tail(bytes, SnProtocol::HeaderSize())));

    ClientInfo info;
    const SnProtocol::CommandId infoId = respList.TypeToCommand(SnProtocol::RecordTypeName<ClientInfo>());
    EXPECT_EQ("00 00 00 00 00 01", HeaderHex(SnProtocol::MakePacket(HeaderFor(respList, infoId), info), 0, 6));
}

// A payload that is not the record its command names is refused when received.
TEST(DataTypesPacketTest, PayloadOfAnotherCommandIsRefused)
{
    const RequestList reqList;
    StreamStopData stop;
    stop.m_name = "call-1";
    const Utils::ByteArray payload = Encode(stop);
    const SnProtocol::CommandId stopId = reqList.TypeToCommand(SnProtocol::RecordTypeName<StreamStopData>());
    const SnProtocol::CommandId dtmfId = reqList.TypeToCommand(SnProtocol::RecordTypeName<DtmfData>());

    EXPECT_TRUE(SnProtocol::Packet(1, HeaderFor(reqList, stopId), payload, reqList).As<StreamStopData>());
    EXPECT_THROW(SnProtocol::Packet(1, HeaderFor(reqList, dtmfId), payload, reqList), SnProtocol::BadIncomingPacket);
}
