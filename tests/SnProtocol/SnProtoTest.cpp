// The endpoint: headers of sent packets, dispatch to contexts, traces and failures.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../Support/EssDeath.h"
#include "SnProtocol/SnProto.h"
#include "SnTestRecords.h"

using namespace SnProtoTest;
using SnProtocol::Context;
using SnProtocol::ContextId;
using SnProtocol::Packet;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
    using Proto = SnProtocol::SnProto<1, RequestList, RespList>;

    // One endpoint with its own log node; records what it sends and what its default
    // handler is given.
    struct Side
    {
        Side(bool mediaSide, std::uint32_t levels = CvLogV2::LevelMask(7))
            : parent(CvLogV2::GetRootLog(), mediaSide ? "snEngine" : "snCtrl", CvLogV2::CtorMode::Generator)
        {
            parent.SetLevel(levels, true);
            proto = std::make_unique<Proto>(
                mediaSide, parent, [this](const Utils::ByteArray& b) { sent.push_back(b); },
                [this](const Packet& p) {
                    handled.push_back("default:" + p.ToString(false));
                    return true;
                });
        }

        CvLogV2::Log parent;
        std::vector<Utils::ByteArray> sent;
        std::vector<std::string> handled;
        std::unique_ptr<Proto> proto;
    };

    Context::HandlerFn Recorder(std::vector<std::string>& out, const std::string& name, bool take = true)
    {
        return [&out, name, take](const Packet& p) {
            out.push_back(name + ":" + std::to_string(p.Header().cmd.Value()));
            return take;
        };
    }

    std::string Dispatched(const DtmfData& d, int dispatch = 0)
    {
        return "default:PACKET req cmd = 3 [DtmfData] contextToDispatch = " + std::to_string(dispatch) +
               " contextToReply = 0 ver = 1 data[" +
               std::to_string(Payload(d).Size()) + "]";
    }
}

TEST(SnProto, SendBuildsTheHeaderFromSideListAndContexts)
{
    Side engine(true);
    Side ctrl(false);
    ClientInfo info;
    info.m_jsonInfo = L"{}";
    MicLevelTracking level;
    level.m_level = 42;
    engine.proto->Send(ContextId(0), ContextId(0), info);
    engine.proto->Send(ContextId(0), ContextId(0), level);
    ctrl.proto->Send(ContextId(7), ContextId(3), Dtmf("s", "1"));

    struct Case
    {
        const Utils::ByteArray& packet;
        SnProtocol::PackHeader header;
        Utils::ByteArray payload;
    };
    SnProtocol::PackHeader dtmfHeader = Header(true, 3, 1, 7);
    dtmfHeader.contextToReply = ContextId(3);
    ASSERT_EQ(2u, engine.sent.size());
    ASSERT_EQ(1u, ctrl.sent.size());
    const std::vector<Case> cases = {
        {engine.sent[0], Header(false, 1), Payload(info)},
        {engine.sent[1], Header(false, 5, 1, 0, true), Payload(level)},
        {ctrl.sent[0], dtmfHeader, Payload(Dtmf("s", "1"))},
    };
    for (const Case& c : cases)
    {
        const QByteArray head = SnProtocol::MakeHeaderBytes(c.header, c.payload.Size());
        EXPECT_EQ(std::string(head.constData(), 26) + Text(c.payload), Text(c.packet));
    }

    // What one side sends the other accepts.
    for (const auto& b : engine.sent) ctrl.proto->PutData(b);
    EXPECT_THAT(ctrl.handled, ElementsAre(::testing::HasSubstr("resp cmd = 1 [ClientInfo]"),
                                          ::testing::HasSubstr("resp cmd = 5 [MicLevelTracking]")));
}

TEST(SnProto, ChunkWithTwoAndAHalfRequestsDispatchesInOrder)
{
    Side ctrl(false);
    Side engine(true);
    const DtmfData a = Dtmf("a", "1"), b = Dtmf("b", "22"), c = Dtmf("c", "333");
    for (const auto& d : {a, b, c}) ctrl.proto->Send(ContextId(0), ContextId(0), d);
    const std::string all = Text(Concat(ctrl.sent));
    const std::size_t cut = ctrl.sent[0].Size() + ctrl.sent[1].Size() + 10;

    engine.proto->PutData(FromText(all.substr(0, cut)));
    EXPECT_THAT(engine.handled, ElementsAre(Dispatched(a), Dispatched(b)));
    engine.proto->PutData(FromText(all.substr(cut)));
    EXPECT_THAT(engine.handled, ElementsAre(Dispatched(a), Dispatched(b), Dispatched(c)));
}

TEST(SnProto, ContextsAreFoundByIdLatestFirstWithDefaultFallback)
{
    LogCapture log;
    Side ctrl(false);
    Side engine(true);
    std::vector<std::string> got;
    auto send = [&](int id) {
        ctrl.sent.clear();
        ctrl.proto->Send(ContextId(id), ContextId(0), Dtmf("s", "1"));
        engine.proto->PutData(ctrl.sent[0]);
        if (!engine.handled.empty()) got.push_back("default");
        engine.handled.clear();
    };

    send(7);
    Context a(*engine.proto, ContextId(5), "A", Recorder(got, "A"));
    send(5);
    {
        Context b(*engine.proto, ContextId(5), "B", Recorder(got, "B"));
        send(5);
        send(0);
    }
    send(5);
    EXPECT_THAT(got, ElementsAre("default", "A:3", "B:3", "default", "A:3"));
    EXPECT_THAT(log.With("context:"), ElementsAre("Info|Register context: 'A'[5]", "Info|Register context: 'B'[5]",
                                                  "Info|Unregister context: 'B'[5]"));
    EXPECT_THAT(log.With("Dispatch to 'A'[5]; PACKET req cmd = 3"), ::testing::SizeIs(2));
    EXPECT_THAT(log.With("Warning|"), IsEmpty());
}

TEST(SnProto, ContextThatDeclinesFallsBackToDefaultWithAWarning)
{
    LogCapture log;
    Side ctrl(false);
    Side engine(true);
    std::vector<std::string> got;
    Context declining(*engine.proto, ContextId(2), "busy", Recorder(got, "busy", false));
    ctrl.proto->Send(ContextId(2), ContextId(0), Dtmf("a", "1"));
    ctrl.proto->Send(ContextId(0), ContextId(0), Dtmf("b", "2"));
    engine.proto->PutData(Concat(ctrl.sent));
    EXPECT_THAT(got, ElementsAre("busy:3"));
    EXPECT_THAT(engine.handled, ElementsAre(Dispatched(Dtmf("a", "1"), 2), Dispatched(Dtmf("b", "2"))));
    EXPECT_THAT(log.With("Warning|"), ElementsAre("Warning|Packet was not dispatched, try with default handler"));
}

TEST(SnProto, TracesShowDataOnlyAtLevel16AndNeverForSilentCommands)
{
    const DtmfData d = Dtmf("s", "12");
    const std::string text = "PACKET req cmd = 3 [DtmfData] contextToDispatch = 0 contextToReply = 0 ver = 1 data[7]";
    const std::string data = " {0a a1 73 0a a2 31 32}";
    struct Case
    {
        std::uint32_t levels;
        std::vector<std::string> sending;
        std::vector<std::string> dispatch;
    };
    const std::vector<Case> cases = {
        {CvLogV2::LevelMask(7), {"Info|Sending " + text}, {"Info|Dispatch to 'default'[0]; " + text}},
        {CvLogV2::LevelMask(16), {"Info|Sending " + text + data}, {"Packet|Dispatch to 'default'[0]; " + text + data}},
        {CvLogV2::LevelMask(6), {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.levels);
        LogCapture log;
        Side ctrl(false, c.levels);
        Side engine(true, c.levels);
        ctrl.proto->Send(ContextId(0), ContextId(0), d);
        engine.proto->PutData(ctrl.sent[0]);
        EXPECT_EQ(c.sending, log.With("Sending "));
        EXPECT_EQ(c.dispatch, log.With("Dispatch to "));
    }

    // The silent response goes out and is dispatched without either trace.
    LogCapture log;
    Side ctrl(false, CvLogV2::LevelMask(16));
    Side engine(true, CvLogV2::LevelMask(16));
    MicLevelTracking level;
    level.m_level = 3;
    engine.proto->Send(ContextId(0), ContextId(0), level);
    ctrl.proto->PutData(engine.sent.at(0));
    EXPECT_EQ(1u, ctrl.handled.size());
    EXPECT_THAT(log.With("Sending "), IsEmpty());
    EXPECT_THAT(log.With("Dispatch to "), IsEmpty());
}

TEST(SnProto, TracesOfLargePayloadsStopAfterSixteenBytes)
{
    LogCapture log;
    Side ctrl(false, CvLogV2::LevelMask(16));
    Side engine(true, CvLogV2::LevelMask(16));
    SpkMp3Binary bin;
    bin.m_data = Bytes(std::vector<std::uint8_t>(5000, 0x5A));
    ctrl.proto->Send(ContextId(0), ContextId(0), bin);
    engine.proto->PutData(ctrl.sent[0]);
    const auto lines = log.With("[SpkMp3Binary]");
    ASSERT_EQ(2u, lines.size());
    for (const auto& l : lines)
    {
        EXPECT_THAT(l, ::testing::EndsWith("data[5007] {0c cd 13 88 da 13 88 5a 5a 5a 5a 5a 5a 5a 5a 5a (...)}"));
        EXPECT_LT(l.size(), 200u);
    }
}

TEST(SnProto, RejectionsAndHandlerErrorsLeavePutData)
{
    Side engine(true);
    Side ctrl(false);
    engine.proto->Send(ContextId(0), ContextId(0), ClientInfo());
    // A response arriving at the engine.
    try
    {
        engine.proto->PutData(engine.sent[0]);
        FAIL() << "accepted";
    }
    catch (const SnProtocol::BadIncomingPacket& e)
    {
        EXPECT_THAT(MessageOf(e), ::testing::EndsWith("; Bad req/resp in packet"));
    }

    // A handler's exception leaves at once; the packets behind it stay queued.
    Side engine2(true);
    int calls = 0;
    Context thrower(*engine2.proto, ContextId(4), "thrower", [&](const Packet&) -> bool {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    ctrl.proto->Send(ContextId(4), ContextId(0), Dtmf("a", "1"));
    ctrl.proto->Send(ContextId(0), ContextId(0), Dtmf("b", "2"));
    EXPECT_THROW(engine2.proto->PutData(Concat(ctrl.sent)), std::runtime_error);
    EXPECT_EQ(1, calls);
    EXPECT_THAT(engine2.handled, IsEmpty());
    engine2.proto->PutData(Utils::ByteArray());
    EXPECT_THAT(engine2.handled, ElementsAre(Dispatched(Dtmf("b", "2"))));
}

TEST(SnProtoDeathTest, MisuseIsFatal)
{
    CvLogV2::Log log(CvLogV2::GetRootLog(), "snDeath", CvLogV2::CtorMode::Generator);
    auto take = [](const Packet&) { return true; };
    auto none = [](const Utils::ByteArray&) {};

    EXPECT_ESS_ASSERT(Proto(true, log, Proto::SendFn(), take), "m_sendFn");
    EXPECT_ESS_ASSERT(Proto(true, log, none, Context::HandlerFn()), "m_handlerFn");
    EXPECT_ESS_FATAL(Proto(true, log, none, take).Send(ContextId(0), ContextId(0), Unlisted()),
                     "Sending bad packet with type " + SnProtocol::RecordTypeName<Unlisted>());
    EXPECT_ESS_ASSERT(
        {
            Proto p(true, log, none, take);
            Context c(p, ContextId(1), "", take);
        },
        "!m_desc.empty()");
    EXPECT_ESS_ASSERT(
        {
            Proto p(true, log, none, take);
            Context c(p, ContextId(1), "twice", take);
            p.UnregisterContext(&c);
        },
        "Utils::RemoveAllByValue(m_handlers, p) == 1");
    EXPECT_ESS_ASSERT(
        {
            Proto p(true, log, none, [](const Packet&) { return false; });
            p.PutData(SnProtocol::MakePacket(Header(true, 3), Dtmf("a", "1")));
        },
        "ok");
}
