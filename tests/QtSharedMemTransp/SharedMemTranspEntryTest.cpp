// "SharedMemTranspTest" run as the engine runs named entries: two processes on one segment,
// the key press on standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QSharedMemory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Support/Subprocess.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
    const std::string c_usage = "usage: boolIsServer memName\n";

    std::string UniqueName(const char* tag)
    {
        static std::atomic<int> counter{0};
        return "shmentry-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
    }

    std::vector<std::string> EntryArgs(const std::vector<std::string>& params)
    {
        std::vector<std::string> args = {"/entry", "SharedMemTranspTest"};
        args.insert(args.end(), params.begin(), params.end());
        return args;
    }

    // A running entry: its standard input stays open until the test writes a key or ends it,
    // and its standard output is read while it runs.
    class Running
    {
    public:
        explicit Running(const std::vector<std::string>& params)
        {
            int in[2], out[2];
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            std::vector<std::string> store = EntryArgs(params);
            store.insert(store.begin(), SHM_PEER_PATH);
            std::vector<char*> argv;
            for (auto& a : store) argv.push_back(a.data());
            argv.push_back(nullptr);
            m_pid = ::fork();
            if (m_pid < 0) throw std::runtime_error("fork");
            if (m_pid == 0)
            {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::execv(SHM_PEER_PATH, argv.data());
                ::_exit(127);
            }
            ::close(in[0]);
            ::close(out[1]);
            m_in = in[1];
            m_out = out[0];
        }

        ~Running()
        {
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                Finish();
            }
            if (m_out >= 0) ::close(m_out);
        }

        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        void PressKey()
        {
            if (::write(m_in, "q", 1) != 1) ADD_FAILURE() << "key not written";
        }

        // Waits until the output holds the text.
        bool WaitOutput(const std::string& text, int timeoutMs = 20000)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (m_output.find(text) == std::string::npos)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
            }
            return true;
        }

        // Closes standard input, reads the rest and returns the exit status. A child that has
        // not ended within the bound is killed and reported, so a hang costs seconds.
        int Finish(int timeoutMs = 20000)
        {
            if (m_in >= 0) ::close(m_in);
            m_in = -1;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            const auto left = [&] {
                return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
            };
            while (left() > 0 && ReadSome(static_cast<int>(left()))) {}
            int status = 0;
            while (::waitpid(m_pid, &status, WNOHANG) == 0)
            {
                if (left() == 0)
                {
                    ADD_FAILURE() << "the entry did not end within " << timeoutMs << " ms; killed";
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }

        const std::string& Output() const { return m_output; }

    private:
        // False at the end of the output or when nothing came in time.
        bool ReadSome(int timeoutMs)
        {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_output.append(buf, static_cast<std::size_t>(n));
            return true;
        }

        pid_t m_pid = -1;
        int m_in = -1;
        int m_out = -1;
        std::string m_output;
    };

    // How far the writers of both rings have moved, seen from a third attachment.
    class RingWatch
    {
    public:
        explicit RingWatch(const std::string& name) { m_mem.setKey(QString::fromStdString(name)); }

        bool Attach(QSharedMemory::AccessMode mode = QSharedMemory::ReadOnly) { return m_mem.attach(mode); }

        // Looked up by its System V key, not through Qt: Qt's attach before the segment exists
        // creates and removes the lock that guards the name while the server may be using it.
        bool Exists() const
        {
            const key_t key = ::ftok(QFile::encodeName(m_mem.nativeKey()).constData(), 'Q');
            return key != -1 && ::shmget(key, 0, 0) >= 0;
        }

        // Plays a client that writes bytes into the client-to-server ring: like a real one, it
        // waits until the server has published its header.
        bool ConnectAndWrite(const std::string& bytes, int timeoutMs = 20000)
        {
            using namespace QtSharedMemTransp::Layout;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (Word(c_offsMagic) != c_magic)
            {
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            auto* base = static_cast<std::uint8_t*>(m_mem.data());
            const std::uint32_t ring2 = Ring2Offset(Word(c_offsSrvToCliSize));
            std::memcpy(base + ring2 + c_ringHeaderSize, bytes.data(), bytes.size());
            Store(ring2, static_cast<std::uint32_t>(bytes.size()));
            Store(c_offsConnection, c_connAttached);
            return true;
        }

        // Polls until each ring's writer has written at least `bytes`.
        bool WaitTraffic(std::uint64_t bytes, int timeoutMs = 20000)
        {
            using namespace QtSharedMemTransp::Layout;
            const std::uint32_t s1 = Word(c_offsSrvToCliSize);
            const std::uint32_t s2 = Word(c_offsCliToSrvSize);
            const std::uint32_t offs[2] = {c_offsRing1, Ring2Offset(s1)};
            const std::uint32_t sizes[2] = {s1, s2};
            std::uint32_t last[2] = {Word(offs[0]), Word(offs[1])};
            std::uint64_t moved[2] = {0, 0};
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (moved[0] < bytes || moved[1] < bytes)
            {
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int i = 0; i < 2; ++i)
                {
                    const std::uint32_t now = Word(offs[i]);
                    moved[i] += (now + sizes[i] - last[i]) % sizes[i];
                    last[i] = now;
                }
            }
            return true;
        }

    private:
        void Store(std::uint32_t offset, std::uint32_t value)
        {
            auto* p = static_cast<std::uint32_t*>(m_mem.data()) + offset / 4;
            std::atomic_ref<std::uint32_t>(*p).store(value);
        }

        std::uint32_t Word(std::uint32_t offset)
        {
            auto* p = static_cast<std::uint32_t*>(const_cast<void*>(m_mem.constData())) + offset / 4;
            return std::atomic_ref<std::uint32_t>(*p).load();
        }

        QSharedMemory m_mem;
    };
}

namespace
{
    bool AttachWhenCreated(RingWatch& watch, QSharedMemory::AccessMode mode = QSharedMemory::ReadOnly)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!watch.Exists() || !watch.Attach(mode))
        {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
}

TEST(SharedMemTranspEntry, WrongParameterCountPrintsUsage)
{
    for (const auto& params : std::vector<std::vector<std::string>>{{}, {"1"}, {"1", "name", "extra"}})
    {
        const TestSupport::ProcessResult r = TestSupport::RunProcess(SHM_PEER_PATH, EntryArgs(params));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c_usage);
    }
}

TEST(SharedMemTranspEntry, ClientWithoutServerReportsErrorAndEnds)
{
    const std::string name = UniqueName("alone");
    const TestSupport::ProcessResult r = TestSupport::RunProcess(SHM_PEER_PATH, EntryArgs({"0", name}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("state: Error; unable to attach to memory, name '" + name + "': "));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// The server waits silently for its client; both then send packets in sequence both ways
// until the client's key press ends it, and the server follows at its next tick.
TEST(SharedMemTranspEntry, ServerAndClientExchangePacketsUntilKeyPress)
{
    const std::string name = UniqueName("pair");
    Running server({"1", name});
    RingWatch watch(name);
    ASSERT_TRUE(AttachWhenCreated(watch));

    Running client({"0", name});
    ASSERT_TRUE(client.WaitOutput("state: Connected\n"));
    ASSERT_TRUE(server.WaitOutput("state: Connected\n"));
    EXPECT_EQ(server.Output(), "state: Connected\n");
    // Several rings' worth each way: dozens of packets, each checked for its number.
    EXPECT_TRUE(watch.WaitTraffic(3 * 4096));

    client.PressKey();
    EXPECT_EQ(client.Finish(), 0);
    EXPECT_TRUE(server.WaitOutput("state: Disconnected; Disc by header value\n"));
    EXPECT_EQ(server.Finish(), 0);
    EXPECT_EQ(client.Output(), "state: Connected\n");
    EXPECT_EQ(server.Output(), "state: Connected\nstate: Disconnected; Disc by header value\n");
}

// Bytes that are no packet end the run with a message, not with the process.
TEST(SharedMemTranspEntry, GarbageFromPeerEndsTheRun)
{
    const std::string name = UniqueName("garbage");
    Running server({"1", name});
    RingWatch fakeClient(name);
    ASSERT_TRUE(AttachWhenCreated(fakeClient, QSharedMemory::ReadWrite));
    ASSERT_TRUE(fakeClient.ConnectAndWrite(std::string(40, '\xFF')));

    EXPECT_TRUE(server.WaitOutput("Recv bad data: "));
    EXPECT_EQ(server.Finish(), 0);
    EXPECT_THAT(server.Output(), StartsWith("state: Connected\nRecv bad data: "));
}
