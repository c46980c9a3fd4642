// The driver core and its low-level transport, linked into the test: the host plays the
// client through its table, a sink on a message thread plays the transport's user.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelHost.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "VMware/Client/DriverCore.h"
#include "VMware/Client/LowLevelTransport.h"
#include "VMware/Client/Hollin/SpVmwareExec.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "Support/ProgramName.h"

namespace
{
    using VcTestHost::ChannelHost;
    using VcTestHost::Counters;
    using VdiCommon::SendDataRes;
    using Bytes = std::vector<std::uint8_t>;
    using namespace std::chrono_literals;

    // Upper bound for one wait of the sink. A wait ends as soon as its condition holds, so only a
    // failing test takes this long.
    constexpr auto c_wait = 10s;

    // The linked start-up code: the program's name and the delayed initialisers, once.
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    // The defaulted comparison lets a test compare a whole list of states in one EXPECT_EQ.
    struct State
    {
        bool connected;
        // The tests expect 1600 with a connected state and 0 with a disconnected one.
        unsigned maxSize;
        bool operator==(const State&) const = default;
    };

    // What the transport's user sees, on its message thread.
    class Sink : public VdiCommon::ILowLevelTransportEvents
    {
    public:
        void OnTransportEvent(bool connected, unsigned maxSize) override
        {
            Add([&] { m_states.push_back({connected, maxSize}); });
        }
        void OnDataRecv(const Utils::ByteArray& data) override
        {
            // Copies the bytes into a vector of the sink's own, so later comparisons do not depend
            // on the transport's array.
            Add([&] { m_messages.emplace_back(data.Data(), data.Data() + data.Size()); });
        }
        // Not part of the transport's event interface: the tests pass it to SendPacket as the
        // callback for that one packet.
        void OnResult(const SendDataRes& res)
        {
            Add([&] { m_results.push_back(res); });
        }

        template <class F>
        bool WaitFor(F pred)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cv.wait_for(lock, c_wait, [&] { return pred(); });
        }
        // Returns once there are at least n, so it does not prove there are no more. Tests that
        // need the exact number compare the list afterwards.
        bool WaitMessages(std::size_t n) { return WaitFor([&] { return m_messages.size() >= n; }); }
        bool WaitStates(std::size_t n) { return WaitFor([&] { return m_states.size() >= n; }); }
        bool WaitResults(std::size_t n) { return WaitFor([&] { return m_results.size() >= n; }); }

        std::vector<State> States()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_states;
        }
        std::vector<Bytes> Messages()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_messages;
        }
        std::vector<SendDataRes> Results()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_results;
        }

    private:
        // Changes the lists under the lock and wakes waiters after releasing it. The events arrive
        // on the message thread while the test waits on its own.
        template <class F>
        void Add(F f)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                f();
            }
            m_cv.notify_all();
        }

        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::vector<State> m_states;
        std::vector<Bytes> m_messages;
        std::vector<SendDataRes> m_results;
    };

    class DriverCoreTest : public ::testing::Test
    {
    protected:
        // Registers the driver with the host before a test sends its first event, as DeliverInit
        // throws while no init callback is stored.
        void SetUp() override
        {
            m_table = m_host.Table();
            ASSERT_TRUE(VMware::Client::InitDriverInstance(&m_table));
        }

        // The transport goes first, because its destruction runs on the message thread and so
        // needs that thread to be still running.
        void TearDown() override
        {
            DestroyTransport();
            m_thread.Stop();
        }

        // The log and the transport are created, started and later destroyed on the message
        // thread, the same one that delivers the sink's events.
        void CreateTransport(bool start = true)
        {
            OnThread([&] {
                m_log = std::make_unique<CvLogV2::Log>(CvLogV2::GetRootLog(), "LlTest", CvLogV2::CtorMode::Generator);
                m_transport = VMware::Client::CreateLowLevelTransport(m_thread, *m_log, m_sink);
                if (start) m_transport->Start();
            });
        }

        void DestroyTransport()
        {
            OnThread([&] {
                // The transport was given a reference to the log, so it goes first. A second call
                // only resets empty pointers, so a test may destroy the transport itself before
                // TearDown does.
                m_transport.reset();
                m_log.reset();
            });
        }

        // Blocks until fn has run, so lambdas can capture the test's locals by reference. With an
        // empty function it is a barrier behind the messages posted earlier.
        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }
        // Runs what the client's calls posted to the thread, and what that posted in turn: a
        // write result takes two messages (the result, then the user's callback).
        void Flush()
        {
            OnThread([] {});
            OnThread([] {});
        }

        // Returns when SendPacket has run, not when the write is complete. The result comes to the
        // sink later.
        void Send(const Bytes& bytes)
        {
            OnThread([&] {
                m_transport->SendPacket(Utils::ByteArray(bytes.data(), static_cast<unsigned>(bytes.size())),
                                        [this](const SendDataRes& r) { m_sink.OnResult(r); });
            });
        }

        // Host and sink are declared before the thread and the transport, so they are destroyed
        // after them.
        ChannelHost m_host;
        CHANNEL_ENTRY_POINTS m_table{};
        Sink m_sink;
        iCore::MsgThread m_thread{"LlTest", Platform::NormalPriority, true};
        std::unique_ptr<CvLogV2::Log> m_log;
        std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
    };

    // Covers both orders: a channel that is open before Start, and one that changes state under a
    // running transport.
    TEST_F(DriverCoreTest, ConnectionStateReachesTransportWhicheverComesFirst)
    {
        // Connected before the transport exists: Start reports it.
        m_host.Connect();
        CreateTransport();
        ASSERT_TRUE(m_sink.WaitStates(1));

        m_host.Disconnect();
        ASSERT_TRUE(m_sink.WaitStates(2));
        m_host.Connect();
        ASSERT_TRUE(m_sink.WaitStates(3));
        // The disconnect makes the second connect open the channel anew: two connects, two opens.
        EXPECT_EQ(m_host.OpenCalls(), 2);
        EXPECT_EQ(m_sink.States(), (std::vector<State>{{true, 1600}, {false, 0}, {true, 1600}}));
    }

    TEST_F(DriverCoreTest, StartOnClosedChannelReportsNothingAndFailedOpenIsRetried)
    {
        CreateTransport();
        // A value other than CHANNEL_RC_OK makes the host's Open return before it writes a handle
        // or keeps the callback, so the channel stays closed until the next connect.
        m_host.SetOpenResult(31);
        m_host.Connect();
        m_host.SetOpenResult(CHANNEL_RC_OK);
        m_host.Connect();
        ASSERT_TRUE(m_sink.WaitStates(1));
        EXPECT_EQ(m_host.OpenCalls(), 2);
        // A connect while open is ignored: no second open, no state.
        m_host.Connect();
        // Barrier: a state wrongly posted by the ignored connect would be in the sink before the
        // lists are compared.
        OnThread([] {});
        EXPECT_EQ(m_host.OpenCalls(), 2);
        EXPECT_EQ(m_sink.States(), (std::vector<State>{{true, 1600}}));
    }

    // The arguments of one Chunk call. The total is what the chunk announces for the whole
    // message, and some cases make it disagree with the lengths.
    struct ChunkStep
    {
        std::uint32_t length;
        std::uint32_t total;
        std::uint32_t flags;
    };

    struct ReassemblyCase
    {
        // Becomes part of the test's name, so it may hold only letters, digits and underscores.
        const char* label;
        std::vector<ChunkStep> chunks;
        // Sizes of the messages that must come out (each the chunks' bytes in order).
        std::vector<std::uint32_t> posted;
    };

    // Found by GoogleTest when it prints a parameter, so failures show the label instead of raw
    // bytes.
    void PrintTo(const ReassemblyCase& c, std::ostream* os) { *os << c.label; }

    class ReassemblyTest : public DriverCoreTest, public ::testing::WithParamInterface<ReassemblyCase> {};

    // In the case table F | L is a message in a single chunk and 0 a chunk from the middle.
    constexpr std::uint32_t F = CHANNEL_FLAG_FIRST;
    constexpr std::uint32_t L = CHANNEL_FLAG_LAST;

    // The loop feeds the chunks to the driver and works out beside it which messages should come
    // out. The result is then checked against both that model and the sizes written by hand in the
    // case.
    TEST_P(ReassemblyTest, PostsWholeMessagesOnly)
    {
        const ReassemblyCase& c = GetParam();
        m_host.Connect();
        CreateTransport();

        // The chunks carry one running stream of bytes, so every message shows which bytes it holds.
        std::uint32_t streamSize = 0;
        for (const ChunkStep& s : c.chunks) streamSize += s.length;
        // A counter has 4 bytes, and the extra one covers the remainder of the division: 10 bytes
        // need 10 / 4 + 1 = 3 counters, which give 12.
        const Bytes stream = Counters(0, streamSize / 4 + 1);
        std::vector<Bytes> expected;
        std::uint32_t offset = 0;
        Bytes current;
        for (const ChunkStep& s : c.chunks)
        {
            m_host.Chunk(stream.data() + offset, s.length, s.total, s.flags);
            // A first chunk discards an unfinished message: after {40, 100, F} the next F starts
            // from nothing, and only its 20 bytes are expected.
            if (s.flags & F) current.clear();
            current.insert(current.end(), stream.begin() + offset, stream.begin() + offset + s.length);
            offset += s.length;
            // Expected only if the bytes gathered match the announced total and stay within 1600.
            // Two chunks of 60 announced as 100 gather 120 and are dropped; 1000 + 700 matches its
            // 1700 but is too large.
            if ((s.flags & L) && current.size() == s.total && s.total <= 1600) expected.push_back(current);
            // Cleared after a dropped message as well, so a last chunk without a first one holds
            // just its own bytes: 12 after the 8-byte message, not 20.
            if (s.flags & L) current.clear();
        }
        // A good message behind the case: once it is out, everything before it was handled.
        const Bytes sentinel = {0xEE, 0xEE};
        m_host.Message(sentinel);
        ASSERT_TRUE(m_sink.WaitMessages(c.posted.size() + 1));

        std::vector<Bytes> messages = m_sink.Messages();
        // The wait is satisfied by more messages than asked for, so the exact count is what
        // catches a broken message that got through.
        ASSERT_EQ(messages.size(), c.posted.size() + 1);
        EXPECT_EQ(messages.back(), sentinel);
        messages.pop_back();
        // The sizes from the table guard against the model above making the same mistake as the
        // driver. The count asserted before keeps the index in range.
        for (std::size_t i = 0; i < c.posted.size(); ++i) EXPECT_EQ(messages[i].size(), c.posted[i]) << i;
        EXPECT_EQ(messages, expected);
    }

    // The sizes lie around the 1600 limit: 500 + 500 + 500 + 100 reaches it exactly and passes,
    // 1000 + 700 exceeds it. The cases also cover totals that are zero, too small or too large,
    // and a good message after a bad one.
    INSTANTIATE_TEST_SUITE_P(
        Chunks, ReassemblyTest,
        ::testing::Values(
            ReassemblyCase{"OneChunk", {{300, 300, F | L}}, {300}},
            ReassemblyCase{"FourChunksOf1600", {{500, 1600, F}, {500, 1600, 0}, {500, 1600, 0}, {100, 1600, L}}, {1600}},
            ReassemblyCase{"LastAloneAsFirstData", {{40, 40, L}}, {40}},
            ReassemblyCase{"LastAloneAfterMessageHoldsOnlyItsBytes", {{8, 8, F | L}, {12, 12, L}}, {8, 12}},
            ReassemblyCase{"OverMaximumDropped", {{1000, 1700, F}, {700, 1700, L}}, {}},
            ReassemblyCase{"ZeroTotalDropped", {{10, 0, F | L}}, {}},
            ReassemblyCase{"MoreThanAnnouncedDropped", {{60, 100, F}, {60, 100, L}}, {}},
            ReassemblyCase{"LessThanAnnouncedDropped", {{40, 100, F}, {40, 100, L}}, {}},
            ReassemblyCase{"NewFirstAbandonsIncompleteMessage", {{40, 100, F}, {20, 20, F | L}}, {20}},
            ReassemblyCase{"GoodMessageAfterBrokenOne", {{1000, 1700, F}, {700, 1700, L}, {16, 16, F | L}}, {16}}),
        [](const ::testing::TestParamInfo<ReassemblyCase>& info) { return std::string(info.param.label); });

    // Data that arrives before the transport exists is not kept for it, so the only message
    // expected is the one sent last.
    TEST_F(DriverCoreTest, ChunkWithoutDataIsDroppedAndDataBeforeTransportIgnored)
    {
        m_host.Connect();
        const Bytes early = Counters(0, 4);
        m_host.Message(early);
        CreateTransport();
        // Length and total agree and both flags are set, so the null pointer is the only reason to
        // drop this chunk.
        m_host.Chunk(nullptr, 10, 10, F | L);
        const Bytes good = Counters(1, 1);
        m_host.Message(good);
        ASSERT_TRUE(m_sink.WaitMessages(1));
        OnThread([] {});
        EXPECT_EQ(m_sink.Messages(), std::vector<Bytes>{good});
    }

    // Both foreign events are well formed apart from their handle, and each would leave a trace if
    // accepted: a second state or an extra message.
    TEST_F(DriverCoreTest, EventsWithForeignHandlesAreIgnored)
    {
        m_host.Connect();
        CreateTransport();
        ASSERT_TRUE(m_sink.WaitStates(1));
        int otherToken = 0;
        m_host.RawInitEvent(&otherToken, CHANNEL_EVENT_DISCONNECTED);
        const Bytes foreign = Counters(9, 3);
        // Three counters make the 12 bytes given as both length and total.
        m_host.RawOpenEvent(ChannelHost::c_openHandle + 1, CHANNEL_EVENT_DATA_RECEIVED, foreign.data(), 12, 12, F | L);
        const Bytes good = Counters(1, 1);
        m_host.Message(good);
        ASSERT_TRUE(m_sink.WaitMessages(1));
        OnThread([] {});
        EXPECT_EQ(m_sink.Messages(), std::vector<Bytes>{good});
        EXPECT_EQ(m_sink.States().size(), 1u);
    }

    // A client that delivers data on another of its threads as soon as the channel is open,
    // before VirtualChannelOpen has returned: the data is the channel's, not a foreign handle's.
    TEST_F(DriverCoreTest, DataDeliveredWhileTheOpenRunsIsKept)
    {
        CreateTransport();
        const Bytes early = Counters(3, 2);
        // Has to be set before Connect, because the open made during the connect event is what
        // takes the message out.
        m_host.SetMessageAtOpen(early);
        m_host.Connect();
        const Bytes later = Counters(5, 1);
        m_host.Message(later);
        Flush();
        // The order counts as well: what came during the open stands before what came after it.
        EXPECT_EQ(m_sink.Messages(), (std::vector<Bytes>{early, later}));
        EXPECT_EQ(m_sink.States(), (std::vector<State>{{true, 1600}}));
    }

    // The connect event's data is the server's name, not necessarily terminated: nothing is
    // read beyond the length given. The name's bytes end a readable page, the next is not.
    TEST_F(DriverCoreTest, ConnectDataIsReadWithinItsLength)
    {
        // Memory protection works on whole pages, so the page size is asked for rather than
        // assumed.
        const long page = ::sysconf(_SC_PAGESIZE);
        void* area = ::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(area, MAP_FAILED);
        // With the second page inaccessible, reading a single byte beyond the name ends the test
        // process instead of passing unnoticed.
        ASSERT_EQ(::mprotect(static_cast<char*>(area) + page, static_cast<std::size_t>(page), PROT_NONE), 0);
        // With a page of 4096 bytes the name takes offsets 4092 to 4095, and offset 4096 is
        // already protected.
        char* name = static_cast<char*>(area) + page - 4;
        std::memcpy(name, "desk", 4);

        CreateTransport();
        // Length 4 covers exactly the name, without a terminator; length 0 allows no byte to be
        // read. The disconnect in each round is needed because a connect on an open channel is
        // ignored.
        for (VC_UINT length : {4u, 0u})
        {
            m_host.InitEvent(CHANNEL_EVENT_CONNECTED, name, length);
            m_host.Disconnect();
        }
        Flush();
        ::munmap(area, static_cast<std::size_t>(2 * page));
        EXPECT_EQ(m_sink.States(), (std::vector<State>{{true, 1600}, {false, 0}, {true, 1600}, {false, 0}}));
    }

    // Covers the three outcomes: a cancelled write gives RemoteNotReady, a completed one Ok, and
    // one the client refuses Failed.
    TEST_F(DriverCoreTest, WriteResultsMapToSendResults)
    {
        m_host.Connect();
        CreateTransport();
        const Bytes a = Counters(0, 4);
        Send(a);
        Send(a);
        ASSERT_TRUE(m_host.WaitForWrites(2));
        const auto writes = m_host.Writes();
        // Equal contents still make distinct writes, each its own copy, completed independently.
        EXPECT_EQ(writes[0].data, a);
        EXPECT_EQ(writes[0].handle, ChannelHost::c_openHandle);
        // The user data is the only thing that names a write in its result, so two writes in
        // flight must not share it.
        EXPECT_NE(writes[0].userData, writes[1].userData);

        // The second write is answered first, so a transport that matched results by order of
        // sending would report them the wrong way round.
        m_host.WriteResult(writes[1].userData, false);
        ASSERT_TRUE(m_sink.WaitResults(1));
        m_host.WriteResult(writes[0].userData, true);
        ASSERT_TRUE(m_sink.WaitResults(2));
        // A result for an unknown or already answered write is ignored.
        m_host.WriteResult(writes[0].userData, true);
        m_host.WriteResult(nullptr, true);

        m_host.SetWriteResult(9);
        // Starts at a value other than the expected 2, so the check also fails if the lambda did
        // not store its count.
        std::size_t resultsAfterSend = 99;
        // This runs on the message thread, where callbacks are delivered too. The count taken
        // right after SendPacket could therefore be 3 only if the callback had run inside it.
        OnThread([&] {
            m_transport->SendPacket(Utils::ByteArray(a.data(), 16), [this](const SendDataRes& r) { m_sink.OnResult(r); });
            // The callback comes later, in its own message, never from inside SendPacket.
            resultsAfterSend = m_sink.Results().size();
        });
        EXPECT_EQ(resultsAfterSend, 2u);
        ASSERT_TRUE(m_sink.WaitResults(3));
        // Barrier, so that a late result for the repeated or the null user data would show in the
        // comparison below.
        OnThread([] {});
        EXPECT_EQ(m_sink.Results(),
                  (std::vector<SendDataRes>{SendDataRes::RemoteNotReady, SendDataRes::Ok, SendDataRes::Failed}));
    }

    // The host accepts the writes and completes none, so they stay in flight. Of 1001 packets 1000
    // reach the host, and the last fails without a write being made.
    TEST_F(DriverCoreTest, WriteInFlightBeyondLimitFails)
    {
        m_host.Connect();
        CreateTransport();
        const Bytes a = Counters(7, 1);
        OnThread([&] {
            for (int i = 0; i < 1001; ++i)
                m_transport->SendPacket(Utils::ByteArray(a.data(), 4), [this](const SendDataRes& r) { m_sink.OnResult(r); });
        });
        ASSERT_TRUE(m_sink.WaitResults(1));
        EXPECT_EQ(m_host.WriteCount(), 1000u);
        EXPECT_EQ(m_sink.Results(), std::vector<SendDataRes>{SendDataRes::Failed});

        // Room again after one result.
        m_host.WriteResult(m_host.Writes()[0].userData, true);
        // The next send must wait for this result, since the room is free only once the completion
        // has been handled.
        ASSERT_TRUE(m_sink.WaitResults(2));
        Send(a);
        EXPECT_EQ(m_host.WriteCount(), 1001u);
    }

    // The completion comes on the sending thread before the write call has returned. The write
    // must already be known as in flight by then, as a result for an unknown write is ignored.
    TEST_F(DriverCoreTest, ClientCompletingInsideWriteIsServed)
    {
        m_host.SetCompleteWritesAtOnce(true);
        m_host.Connect();
        CreateTransport();
        Send(Counters(0, 2));
        ASSERT_TRUE(m_sink.WaitResults(1));
        EXPECT_EQ(m_sink.Results(), std::vector<SendDataRes>{SendDataRes::Ok});
    }

    // The transport is destroyed with a write still in flight, so the client later hands back user
    // data whose sender is gone. Neither that result nor new data may reach the sink.
    TEST_F(DriverCoreTest, ResultsAfterTransportEndReachNobody)
    {
        m_host.Connect();
        CreateTransport();
        Send(Counters(0, 2));
        ASSERT_TRUE(m_host.WaitForWrites(1));
        DestroyTransport();
        m_host.WriteResult(m_host.Writes()[0].userData, true);
        m_host.Message(Counters(0, 1));
        // Lets messages still queued on the thread run first; otherwise the empty lists would
        // prove nothing.
        Flush();
        EXPECT_TRUE(m_sink.Results().empty());
        EXPECT_TRUE(m_sink.Messages().empty());
    }

    // Records its own destruction in a shared journal.
    class Probe : public Utils::IVirtualDestroy
    {
    public:
        // The journal is held by reference, so it has to outlive the probe. In the tests it is a
        // local, and Terminate destroys the probes before it goes out of scope.
        Probe(std::vector<int>& journal, int id) : m_journal(journal), m_id(id) {}
        ~Probe() override { m_journal.push_back(m_id); }

    private:
        std::vector<int>& m_journal;
        int m_id;
    };

    // A transport and an unanswered write are left in place, so termination is tested with work
    // still open. The objects go in the order they were added.
    TEST_F(DriverCoreTest, TerminateDestroysClientObjectsInOrderOnce)
    {
        std::vector<int> journal;
        for (int id = 1; id <= 3; ++id) VMware::Client::AddClientObject(std::make_unique<Probe>(journal, id));
        m_host.Connect();
        CreateTransport();
        Send(Counters(0, 1));
        ASSERT_TRUE(m_host.WaitForWrites(1));

        m_host.Terminate();
        // Read without a wait: the objects must be gone by the time the terminate event returns.
        EXPECT_EQ(journal, (std::vector<int>{1, 2, 3}));
        // The second event finds no objects left, so the journal must not grow.
        m_host.Terminate();
        EXPECT_EQ(journal, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(m_host.CloseCalls(), 0);
    }

    // The event comes from a thread other than the one that added the objects. The join lets the
    // journal be read without a lock.
    TEST_F(DriverCoreTest, TerminateOnAnotherThreadStillDestroysClientObjects)
    {
        std::vector<int> journal;
        for (int id = 1; id <= 2; ++id) VMware::Client::AddClientObject(std::make_unique<Probe>(journal, id));
        std::thread other([&] { m_host.Terminate(); });
        other.join();
        EXPECT_EQ(journal, (std::vector<int>{1, 2}));
    }

    // The name is matched by case and in full: other capitals or a trailing space lead to
    // StartVdiSonorel. "Undefined" is an enumerator's own name, so it is chosen as it stands and
    // not replaced by the default.
    TEST(EntryChoiceTest, ExactNameChoosesElseDefault)
    {
        using VMware::Client::ChooseEntryPoint;
        using E = VMware::Client::VMwareClientEntryPoint;
        const struct
        {
            boost::optional<std::string> raw;
            E::EnumType expected;
        } cases[] = {
            {boost::none, E::StartVdiSonorel},
            {std::string("VMwareEchoTest"), E::VMwareEchoTest},
            {std::string("StartVdiSonorel"), E::StartVdiSonorel},
            {std::string("startvdisonorel"), E::StartVdiSonorel},
            {std::string("vmwareechotest"), E::StartVdiSonorel},
            {std::string("VMwareEchoTest "), E::StartVdiSonorel},
            {std::string("Undefined"), E::Undefined},
            {std::string(""), E::StartVdiSonorel},
        };
        // Compared as text, so a failure shows the names. The label tests the optional first,
        // because an empty one must not be dereferenced.
        for (const auto& c : cases)
            EXPECT_EQ(ChooseEntryPoint(c.raw).ToString(), E(c.expected).ToString()) << (c.raw ? *c.raw : "<none>");
    }
}
