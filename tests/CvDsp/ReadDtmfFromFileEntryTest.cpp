// "ReadDtmfFromFile" run as the engine runs named entries, in a child process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DtmfSignals.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"
#include "WaveFiles.h"

using namespace DtmfTest;

namespace
{
    // The output is compared whole: the key line has no newline after it, while the usage text
    // ends with one. A file without special keys gives the prefix alone.
    const std::string c_prefix = "Special dtmf signals detected: ";
    const std::string c_usage = "Wrong cmd. Expected: ReadDtmfFromFile filename\n";

    // These are the arguments after the program name. RunHeld puts the host program in front of
    // them for execv; RunProcess takes it as a separate parameter.
    std::vector<std::string> EntryArgs(const std::vector<std::string>& params)
    {
        std::vector<std::string> args = {"/entry", "ReadDtmfFromFile"};
        args.insert(args.end(), params.begin(), params.end());
        return args;
    }

    // The suffix keeps two recordings of the same keys apart: "1" gives 1-special.wav and
    // 1-standard.wav in one directory.
    std::string WriteKeys(const TestSupport::TempDir& dir, const std::string& keys, bool special)
    {
        const std::string path = (dir.Path() / (keys + (special ? "-special.wav" : "-standard.wav"))).string();
        WriteFile(path, WaveBytes(WaveSpec{}, Pcm16(Generated(keys, special))));
        return path;
    }

    // The entry with its standard input on the given descriptor, which the test keeps open:
    // returns what it printed and whether it ended within the time allowed.
    struct Outcome
    {
        std::string out;
        bool ended = false;
        int exitCode = -1;
        bool stillRunningAfterOutput = false;   // so the key was needed
    };

    // Collects the child's output until end of stream or the deadline, then waits for its exit.
    // With keyFd at -1 no key is offered; otherwise one newline is written there after the
    // expected output. A child that does not end is killed, and the result keeps ended false and
    // exitCode -1.
    Outcome RunHeld(const std::string& file, int stdinFd, int keyFd, int waitMs)
    {
        int out[2];
        // Close-on-exec removes both original descriptors from the child, while the copies made by
        // dup2 at 0 and 1 survive execv. Its standard output is then its only write end, so its
        // exit shows up here as end of stream.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> store = EntryArgs({file});
        store.insert(store.begin(), DTMF_ENTRY_HOST);
        // These pointers lead into the strings of store, so store must not change after this.
        // Building them before fork leaves the child nothing to allocate.
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0)
        {
            ::dup2(stdinFd, 0);
            ::dup2(out[1], 1);
            ::execv(DTMF_ENTRY_HOST, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        Outcome res;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        bool keySent = false;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{out[0], POLLIN, 0};
            // Waits at most 200 ms at a time; on a timeout revents stays 0 and the deadline is
            // checked again.
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) < 0) break;
            if (p.revents != 0)
            {
                char buf[256];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                res.out.append(buf, static_cast<std::size_t>(n));
            }
            // Once the whole line is out, a key is offered where the test has one to give.
            if (!keySent && keyFd >= 0 && res.out.find(c_prefix + "1") != std::string::npos)
            {
                ::usleep(300 * 1000);
                int status = 0;
                // A child that is gone after the pause did not wait for a key, so the last field
                // is false.
                if (::waitpid(pid, &status, WNOHANG) == pid)
                    return Outcome{res.out, true, WIFEXITED(status) ? WEXITSTATUS(status) : -1, false};
                if (::write(keyFd, "\n", 1) != 1) break;
                keySent = true;
                res.stillRunningAfterOutput = true;
            }
        }
        ::close(out[0]);
        int status = 0;
        // Gives the child about 5 s to end: 100 checks, 50 ms apart.
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50 * 1000);
        // Once the loop has reaped the child, waitpid returns -1 and kill finds no such process,
        // so a normal exit passes this test with the status from the loop. Only a child that is
        // still running is killed.
        if (::waitpid(pid, &status, WNOHANG) == 0 || ::kill(pid, 0) == 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return res;
        }
        res.ended = true;
        res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return res;
    }
}

TEST(ReadDtmfFromFileEntry, PrintsTheSpecialKeysOrTheUsage)
{
    TestSupport::TempDir dir;
    const std::string special = WriteKeys(dir, "1", true);
    const std::string standard = WriteKeys(dir, "1", false);
    // An exit status carries just the low eight bits, so 255 is how a result of -1 would look from
    // outside.
    struct Row { const char* name; std::vector<std::string> params; int exit; std::string out; } const rows[] = {
        {"special key", {special}, 0, c_prefix + "1"},
        {"standard key", {standard}, 0, c_prefix},
        {"no file", {}, 255, c_usage},
        {"two files", {special, standard}, 255, c_usage},
    };
    for (const Row& r : rows)
    {
        const auto res = TestSupport::RunProcess(DTMF_ENTRY_HOST, EntryArgs(r.params));
        EXPECT_EQ(res.exitCode, r.exit) << r.name << "\n" << res.err;
        EXPECT_EQ(res.out, r.out) << r.name;
    }
}

TEST(ReadDtmfFromFileEntry, WaitsForAKeyOnlyOnATerminal)
{
    TestSupport::TempDir dir;
    const std::string file = WriteKeys(dir, "1", true);

    // A pipe nobody writes to: the entry must not wait on it.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The write end stays open during the run, so a read from the pipe would block instead of
    // meeting end of file.
    const Outcome piped = RunHeld(file, in[0], -1, 30000);
    ::close(in[0]);
    ::close(in[1]);
    EXPECT_TRUE(piped.ended);
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.out, c_prefix + "1");

    // A terminal: the entry is still there after printing, and ends on the key.
    int master = -1, slave = -1;
    // The slave end becomes the child's standard input and the master end plays the keyboard. The
    // pipe half has already been checked when this skips.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    const Outcome onTty = RunHeld(file, slave, master, 30000);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(onTty.stillRunningAfterOutput);
    EXPECT_TRUE(onTty.ended);
    EXPECT_EQ(onTty.exitCode, 0);
    EXPECT_EQ(onTty.out, c_prefix + "1");
}
