#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogTestUtils.h"
#include "Support/EssDeath.h"
#include "Support/ProgramName.h"
#include "Tests/Vdi/Client/VdiTestEchoServer.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using Tests::Vdi::Client::VdiTestEchoServer;
using VdiCommon::SendDataRes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
    // The linked start-up code: the program's name and the delayed initialisers, once.
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    // What the fake transport saw; it outlives the transport, which the server destroys.
    struct Wire
    {
        std::mutex mutex;
        int starts = 0;
        std::vector<Utils::ByteArray> sent;
        std::vector<VdiCommon::ILowLevelTransport::SendCallback> callbacks;

        std::size_t SentCount()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return sent.size();
        }
    };

    class FakeTransport : public VdiCommon::ILowLevelTransport
    {
    public:
        explicit FakeTransport(std::shared_ptr<Wire> wire) : m_wire(std::move(wire)) {}

        void SendPacket(const Utils::ByteArray& data, const SendCallback& callback) override
        {
            std::lock_guard<std::mutex> lock(m_wire->mutex);
            m_wire->sent.push_back(data);
            m_wire->callbacks.push_back(callback);
        }
        void Start() override
        {
            std::lock_guard<std::mutex> lock(m_wire->mutex);
            ++m_wire->starts;
        }

    private:
        std::shared_ptr<Wire> m_wire;
    };

    // Little-endian counters from..to-1, plus `tail` extra bytes.
    Utils::ByteArray Numbers(std::uint32_t from, std::uint32_t to, unsigned tail = 0)
    {
        std::vector<std::uint8_t> b;
        for (std::uint32_t v = from; v < to; ++v)
            for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
        for (unsigned i = 0; i < tail; ++i) b.push_back(0xEE);
        return Utils::ByteArray(b.data(), unsigned(b.size()));
    }

    Utils::ByteArray Concat(std::initializer_list<Utils::ByteArray> parts)
    {
        Utils::ByteArray res;
        for (const auto& p : parts) res.Append(p, true);
        return res;
    }

    Utils::ByteArray Bytes(unsigned size)
    {
        std::vector<std::uint8_t> b(size);
        for (unsigned i = 0; i < size; ++i) b[i] = std::uint8_t(i * 7 + 1);
        return Utils::ByteArray(b.data(), size);
    }

    std::vector<std::uint8_t> Raw(const Utils::ByteArray& a)
    {
        return a.IsEmpty() ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(a.Data(), a.Data() + a.Size());
    }

    std::vector<std::wstring> Lines(const std::wstring& text)
    {
        std::vector<std::wstring> res;
        std::wistringstream in(text);
        for (std::wstring line; std::getline(in, line);) res.push_back(line);
        return res;
    }

    // The server on a message thread of its own, over a fake transport; the console and the
    // log are captured for each test.
    class EchoServerTest : public ::testing::Test
    {
    protected:
        EchoServerTest()
            : m_dirs([this](CvLogV2::LogDirections& d) { m_mem = CvLogTest::MemDirection(d); })
        {
            m_savedConsole = std::cout.rdbuf(&m_console);
            m_thread.reset(new iCore::MsgThread("EchoTest", Platform::NormalPriority, true));
        }

        ~EchoServerTest() override
        {
            // The thread owns the server and deletes it as it ends.
            m_thread.reset();
            std::cout.rdbuf(m_savedConsole);
        }

        void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(*m_thread, fn); }

        void Make()
        {
            auto wire = m_wire;
            On([&, wire] {
                m_server = new VdiTestEchoServer(
                    [wire](const VdiCommon::LlEnvToCreate&) { return std::make_unique<FakeTransport>(wire); });
            });
        }

        void Event(bool connected, unsigned maxSize)
        {
            On([&] { m_server->OnTransportEvent(connected, maxSize); });
        }

        // Delivers a packet and waits until its echo has gone out (expectedSends writes).
        void Recv(const Utils::ByteArray& data, std::size_t expectedSends = 1)
        {
            const std::size_t before = m_wire->SentCount();
            On([&] { m_server->OnDataRecv(data); });
            WaitSent(before + expectedSends);
        }

        void WaitSent(std::size_t count)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (m_wire->SentCount() < count && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            On([] {});
            ASSERT_EQ(m_wire->SentCount(), count);
        }

        std::vector<std::wstring> Console()
        {
            std::vector<std::wstring> res;
            On([&] {
                const std::string text = m_console.str();
                res = Lines(std::wstring(text.begin(), text.end()));
            });
            return res;
        }

        void ClearConsole()
        {
            On([&] { m_console.str(""); });
        }

        // Data columns of the log records that contain `part`.
        std::vector<std::wstring> Logged(const std::wstring& part)
        {
            std::vector<std::wstring> res;
            if (!m_thread->IsRunning()) return CvLogTest::Containing(m_mem->texts, part);
            On([&] { res = CvLogTest::Containing(m_mem->texts, part); });
            return res;
        }

        std::shared_ptr<CvLogTest::MemDevice> m_mem;
        CvLogTest::ScopedDirections m_dirs;
        std::stringbuf m_console;
        std::streambuf* m_savedConsole = nullptr;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::shared_ptr<Wire> m_wire = std::make_shared<Wire>();
        VdiTestEchoServer* m_server = nullptr;
    };
}

TEST_F(EchoServerTest, StartsTransportAndAnnouncesItself)
{
    Make();
    EXPECT_EQ(m_wire->starts, 1);
    EXPECT_THAT(Console(), ElementsAre(L"EchoServer starting."));
    const auto hits = Logged(L"EchoServer starting.");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].find(L"| [R.EchoServer] | [Info] |"), std::wstring::npos) << hits[0];
}

TEST_F(EchoServerTest, TransportEventLinesGoToLogAndOnlyTheFirstToConsole)
{
    Make();
    ClearConsole();
    Event(true, 1600);
    Event(false, 0);
    EXPECT_THAT(Console(), ElementsAre(L"OnConnected: true", L"OnConnected: false"));
    EXPECT_EQ(Logged(L"OnConnected: true").size(), 1u);
    EXPECT_EQ(Logged(L"Client side max buffer lenght: 1600").size(), 1u);
    EXPECT_EQ(Logged(L"Client side max buffer lenght: 0").size(), 1u);
}

// Each case: packets after a connection (maximum 1600), and the console lines they must give.
struct SequenceCase
{
    const char* name;
    std::vector<Utils::ByteArray> packets;
    std::vector<std::wstring> console;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class EchoServerSequenceTest : public EchoServerTest, public ::testing::WithParamInterface<SequenceCase>
{
};

TEST_P(EchoServerSequenceTest, ConsoleLinesAndByteExactEcho)
{
    const SequenceCase& c = GetParam();
    Make();
    Event(true, 1600);
    ClearConsole();

    std::vector<std::uint8_t> in, out;
    for (const auto& p : c.packets)
    {
        const std::size_t before = m_wire->SentCount();
        Recv(p, (p.Size() + 1599) / 1600);
        std::lock_guard<std::mutex> lock(m_wire->mutex);
        for (std::size_t i = before; i < m_wire->sent.size(); ++i)
        {
            auto r = Raw(m_wire->sent[i]);
            out.insert(out.end(), r.begin(), r.end());
        }
        auto r = Raw(p);
        in.insert(in.end(), r.begin(), r.end());
    }
    EXPECT_THAT(Console(), ElementsAreArray(c.console));
    // Every packet goes back whole, whatever the check found.
    EXPECT_EQ(in, out);
    EXPECT_EQ(Logged(L"OnDataReceived, packet size: ").size(), c.packets.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoServerSequenceTest,
    ::testing::Values(
        // Too short to hold a number: nothing read, nothing lost from the expected value.
        SequenceCase{"ShortPackets",
                     {Bytes(1), Bytes(2), Bytes(3), Numbers(0, 1)},
                     {L"Packet received, percent: 0.0", L"Packet received, percent: 0.0",
                      L"Packet received, percent: 0.0", L"Packet received, percent: 0.0"}},
        // The 1 to 3 bytes after the last whole number are not read; the stream continues.
        SequenceCase{"TailNotRead",
                     {Numbers(0, 3750, 3), Numbers(3750, 3752, 1)},
                     {L"Packet received, percent: 37.5", L"Packet received, percent: 37.5"}},
        // After a mismatch the expected value stays: the next packets fail against it too
        // until one continues from it.
        SequenceCase{"MismatchKeepsExpected",
                     {Numbers(0, 2), Numbers(5, 7), Numbers(7, 8), Numbers(2, 3)},
                     {L"Packet received, percent: 0.0",
                      L"Test failed. Invalid number sequence, expected 2, actual 5.",
                      L"Packet received, percent: 0.0",
                      L"Test failed. Invalid number sequence, expected 2, actual 7.",
                      L"Packet received, percent: 0.0", L"Packet received, percent: 0.0"}},
        // A mismatch in the middle of a packet stops reading it there: the 2 after the 9 is
        // not taken, so the next packet's 2 is still the expected one.
        SequenceCase{"MismatchMidPacket",
                     {Concat({Numbers(0, 2), Numbers(9, 10), Numbers(2, 3)}), Numbers(2, 3)},
                     {L"Test failed. Invalid number sequence, expected 2, actual 9.",
                      L"Packet received, percent: 0.0", L"Packet received, percent: 0.0"}},
        // The packet holding the 10000th number ends the run: what follows it in that packet
        // is not read, so the next packet must start again at 0.
        SequenceCase{"RunCompletesInsidePacket",
                     {Numbers(0, 9998), Numbers(9998, 10003), Numbers(3, 4), Numbers(0, 1)},
                     {L"Packet received, percent: 100.0", L"Packet received, percent: 100",
                      L"===========================",
                      L"Test failed. Invalid number sequence, expected 0, actual 3.",
                      L"Packet received, percent: 0.0", L"Packet received, percent: 0.0"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(EchoServerTest, TransportEventRestartsTheRun)
{
    Make();
    Event(true, 1600);
    Recv(Numbers(0, 5));
    Event(false, 0);
    Event(true, 1600);
    ClearConsole();
    Recv(Numbers(0, 1));
    EXPECT_THAT(Console(), ElementsAre(L"Packet received, percent: 0.0"));
}

TEST_F(EchoServerTest, EchoIsCutToTheReportedMaximum)
{
    Make();
    Event(true, 10);

    struct Case
    {
        unsigned size;
        std::vector<unsigned> chunks;
    };
    for (const Case& c : {Case{10, {10}}, Case{11, {10, 1}}, Case{35, {10, 10, 10, 5}}, Case{1, {1}}})
    {
        SCOPED_TRACE(c.size);
        const std::size_t before = m_wire->SentCount();
        const Utils::ByteArray packet = Bytes(c.size);
        Recv(packet, c.chunks.size());

        std::lock_guard<std::mutex> lock(m_wire->mutex);
        std::vector<unsigned> sizes;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = before; i < m_wire->sent.size(); ++i)
        {
            sizes.push_back(m_wire->sent[i].Size());
            auto r = Raw(m_wire->sent[i]);
            joined.insert(joined.end(), r.begin(), r.end());
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(joined, Raw(packet));
        // A packet that fits goes out as it is, without a copy.
        if (c.chunks.size() == 1)
        {
            EXPECT_EQ(std::as_const(m_wire->sent[before]).Data(), packet.Data());
        }
    }
}

TEST_F(EchoServerTest, EachChunkReportsItsResult)
{
    Make();
    Event(true, 10);
    Recv(Bytes(35), 4);

    const SendDataRes results[] = {SendDataRes::Ok, SendDataRes::Failed, SendDataRes::RemoteNotReady,
                                   SendDataRes::TryLater};
    On([&] {
        for (int i = 0; i < 4; ++i) m_wire->callbacks[i](results[i]);
    });
    for (const wchar_t* text : {L"SendDataRes: Ok", L"SendDataRes: Failed", L"SendDataRes: RemoteNotReady",
                                L"SendDataRes: TryLater"})
        EXPECT_EQ(Logged(text).size(), 1u) << text;
    // A failed chunk is not sent again.
    EXPECT_EQ(m_wire->SentCount(), 4u);
    EXPECT_THAT(Console(), ::testing::Not(::testing::Contains(::testing::HasSubstr(L"SendDataRes"))));
}

// With no maximum known yet there is nothing to cut to: the packet goes back whole instead of
// the cutting never ending.
TEST_F(EchoServerTest, EchoWithoutKnownMaximumSendsThePacketWhole)
{
    Make();
    Recv(Bytes(100), 1);
    Event(true, 1600);
    Event(false, 0);
    Recv(Bytes(1600), 1);
    std::lock_guard<std::mutex> lock(m_wire->mutex);
    EXPECT_EQ(m_wire->sent[0].Size(), 100u);
    EXPECT_EQ(m_wire->sent[1].Size(), 1600u);
}

TEST_F(EchoServerTest, MissingTransportStopsTheThread)
{
    On([&] {
        new VdiTestEchoServer([](const VdiCommon::LlEnvToCreate&) { return nullptr; });
    });
    EXPECT_TRUE(m_thread->Wait(10000, false));
    EXPECT_EQ(Logged(L"Something went wrong, cannot create Citrix env").size(), 1u);
    EXPECT_TRUE(Logged(L"EchoServer starting.").empty());
}

TEST(EchoServerSplit, ChunksAndSharing)
{
    const Utils::ByteArray data = Bytes(3 * 1600 + 5);
    auto parts = VdiTestEchoServer::Split(data, 1600);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3].Size(), 5u);
    EXPECT_EQ(Raw(parts[1]), std::vector<std::uint8_t>(data.Data() + 1600, data.Data() + 3200));
    EXPECT_NE(std::as_const(parts[0]).Data(), data.Data());

    const Utils::ByteArray small = Bytes(1600);
    parts = VdiTestEchoServer::Split(small, 1600);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(std::as_const(parts[0]).Data(), small.Data());

    parts = VdiTestEchoServer::Split(Utils::ByteArray(), 1600);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].IsNull());
}

TEST(EchoServerDeath, EmptyCreationFunctionIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_ESS_ASSERT(
        {
            iCore::MsgThread thread("EchoDeath", Platform::NormalPriority, true);
            iCore::MsgThreadFnBlocked(thread, [] { new VdiTestEchoServer(VdiTestEchoServer::LlCreateFn()); });
        },
        "llCreateCallback");
}
