// Starting child programs: argument vectors passed as they are, exit codes and kills told
// apart, nothing of ours inherited, and no child left as a zombie.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ESS/EssAssertElse.h"
#include "Support/EssDeath.h"
#include "Support/FreshProcess.h"
#include "Support/TempDir.h"
#include "VdiCommon/Platform/PlatformProcExec.h"
#include "VdiCommon/Platform/ProcAppArgs.h"

namespace
{
    using namespace std::chrono_literals;

    std::string ReadFile(const boost::filesystem::path& p)
    {
        std::ifstream f(p.string());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    Platform::ProcExecResult Sh(const std::string& script, std::vector<std::wstring> extra = {},
                                const std::wstring& dir = {})
    {
        std::vector<std::wstring> args = {L"-c", std::wstring(script.begin(), script.end()), L"sh"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Platform::ExecProcess(L"/bin/sh", args, QProcessEnvironment::systemEnvironment(), dir);
    }

    // A zombie keeps its /proc entry (state Z) until it is reaped.
    bool Gone(std::int64_t pid)
    {
        for (int i = 0; i < 500; ++i)
        {
            if (!boost::filesystem::exists("/proc/" + std::to_string(pid))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
}

TEST(ProcExecTest, ArgumentsAndDirectoryReachTheChildAsGiven)
{
    TestSupport::TempDir dir;
    const Platform::ProcExecResult r =
        Sh("printf '%s|' \"$@\" > out; pwd > where", {L"a b", L"\"q\"", L"", L"x\\y;$(id)"}, dir.Path().wstring());
    ASSERT_TRUE(r.process);
    EXPECT_TRUE(r.error.empty());
    EXPECT_GT(r.processId, 0);
    ASSERT_TRUE(r.process->Wait(10000));
    EXPECT_EQ("a b|\"q\"||x\\y;$(id)|", ReadFile(dir.Path() / "out"));
    EXPECT_EQ(boost::filesystem::canonical(dir.Path()).string() + "\n", ReadFile(dir.Path() / "where"));
}

TEST(ProcExecTest, ExitCodeAndKillAreToldApart)
{
    const Platform::ProcExecResult exits = Sh("exit 3");
    ASSERT_TRUE(exits.process);
    ASSERT_TRUE(exits.process->Wait(10000));
    EXPECT_TRUE(exits.process->ExitInfo().exited);
    EXPECT_EQ(3, exits.process->ExitInfo().code);
    // An ended process: still answered, and a kill says why it cannot.
    EXPECT_TRUE(exits.process->Wait(0));
    EXPECT_FALSE(exits.process->Terminate().empty());

    const Platform::ProcExecResult runs = Sh("sleep 30");
    ASSERT_TRUE(runs.process);
    EXPECT_FALSE(runs.process->Wait(0));
    EXPECT_EQ(L"", runs.process->Terminate());
    ASSERT_TRUE(runs.process->Wait(10000));
    EXPECT_FALSE(runs.process->ExitInfo().exited);
    EXPECT_EQ(9, runs.process->ExitInfo().signal);
}

TEST(ProcExecTest, MissingOrNotExecutableProgramFailsWithoutThrowing)
{
    TestSupport::TempDir dir;
    const boost::filesystem::path plain = dir.Path() / "plain";
    std::ofstream(plain.string()) << "#!/bin/sh\n";
    for (const boost::filesystem::path& p : {dir.Path() / "missing", plain})
    {
        const Platform::ProcExecResult r =
            Platform::ExecProcess(p.wstring(), {}, QProcessEnvironment::systemEnvironment());
        EXPECT_FALSE(r.process) << p;
        EXPECT_FALSE(r.error.empty()) << p;
        EXPECT_EQ(0, r.processId) << p;
    }
}

TEST(ProcExecTest, OurFilesStayWithUs)
{
    const int fd = ::open("/dev/null", O_RDONLY);   // inheritable: no close-on-exec
    ASSERT_GE(fd, 3);
    const Platform::ProcExecResult r = Sh("test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0");
    ASSERT_TRUE(r.process);
    ASSERT_TRUE(r.process->Wait(10000));
    EXPECT_EQ(0, r.process->ExitInfo().code);
    ::close(fd);
}

// A released handle leaves the child running, and the child is reaped when it ends.
TEST(ProcExecTest, ReleasedChildRunsOnAndIsReaped)
{
    TestSupport::TempDir dir;
    std::int64_t pid = 0;
    {
        const Platform::ProcExecResult r = Sh("sleep 0.3; echo done > out", {}, dir.Path().wstring());
        ASSERT_TRUE(r.process);
        pid = r.processId;
    }
    EXPECT_TRUE(boost::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ("done\n", ReadFile(dir.Path() / "out"));

    // One that has ended already when its handle goes.
    {
        const Platform::ProcExecResult r = Sh("exit 0");
        ASSERT_TRUE(r.process);
        pid = r.processId;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(Gone(pid));
}

// ---- the command-line text

namespace
{
    struct QuoteRow
    {
        std::wstring in;
        std::wstring out;
    };

    class QuoteArgTable : public testing::TestWithParam<QuoteRow> {};

    TEST_P(QuoteArgTable, QuotesOnceAndEscapesNothing)
    {
        EXPECT_EQ(GetParam().out, Win32::ProcAppArgs::QuoteArg(GetParam().in));
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, QuoteArgTable,
        testing::Values(QuoteRow{L"plain", L"\"plain\""},
                        // already enclosed, white space around: trimmed, no second pair
                        QuoteRow{L" \t\"a b\"\n ", L"\"a b\""},
                        QuoteRow{L"\"\"", L"\"\""},
                        // one double quote is not enclosed: three double quotes
                        QuoteRow{L"\"", L"\"\"\""},
                        QuoteRow{L"\"open", L"\"\"open\""},
                        QuoteRow{L"a b", L"\"a b\""},
                        QuoteRow{L"say \"hi\" now", L"\"say \"hi\" now\""},
                        QuoteRow{L"C:\\dir\\", L"\"C:\\dir\\\""},
                        QuoteRow{L"", L"\"\""},
                        QuoteRow{L" \t\r\n", L"\"\""}));

    struct CommandRow
    {
        std::wstring app;
        std::vector<std::wstring> args;
        std::wstring commandLine;
    };

    class CommandLineTable : public testing::TestWithParam<CommandRow> {};

    TEST_P(CommandLineTable, QuotedPathBlankAndQuotedArguments)
    {
        const Win32::ProcAppArgs a(GetParam().app, GetParam().args);
        EXPECT_EQ(GetParam().app, a.App());
        EXPECT_EQ(GetParam().commandLine, a.CommandLine());
    }

    INSTANTIATE_TEST_SUITE_P(
        Cases, CommandLineTable,
        testing::Values(CommandRow{L"D:\\apps\\a b.exe", {L"/entry", L"Name", L""},
                                   L"\"D:\\apps\\a b.exe\" \"/entry\" \"Name\" \"\""},
                        // no arguments: the quoted path and one blank
                        CommandRow{L"/usr/bin/x", {}, L"\"/usr/bin/x\" "},
                        CommandRow{L" /bin/a b ", {L"", L""}, L"\"/bin/a b\" \"\" \"\""},
                        CommandRow{L"\"/q\"", {L" \"x y\" "}, L"\"/q\" \"x y\""}));
}

TEST(ProcAppArgsDeathTest, EmptyPathOrCommandLineIsFatal)
{
    EXPECT_ESS_ASSERT(Win32::ProcAppArgs(L"", {L"a"}), "!appIn.empty()");
    EXPECT_ESS_ASSERT(Win32::ProcAppArgs::ArgsTempWrapper(L""), "!m_s.empty()");
    EXPECT_ESS_ASSERT(Platform::ExecProcess(L"", {}, QProcessEnvironment::systemEnvironment()), "!appIn.empty()");
}

TEST(ProcExecTest, ResultCarriesTheCommandLineOnSuccessAndFailure)
{
    const Platform::ProcExecResult ok = Sh("exit 0", {L"a b"});
    ASSERT_TRUE(ok.process);
    EXPECT_EQ(L"\"/bin/sh\" \"-c\" \"exit 0\" \"sh\" \"a b\"", ok.commandLine);
    EXPECT_TRUE(ok.process->Wait(10000));

    const Platform::ProcExecResult bad =
        Platform::ExecProcess(L"/no/such/program", {L"x"}, QProcessEnvironment::systemEnvironment());
    EXPECT_FALSE(bad.process);
    EXPECT_EQ(L"\"/no/such/program\" \"x\"", bad.commandLine);
}

namespace
{
    // Records every failed soft check; installed for one scope, so a failed assertion of the
    // test cannot leave it in force.
    class RecordingHook : public ESS::AssertElse::IHook
    {
    public:
        RecordingHook() { ESS::AssertElse::SetHook(this); }
        ~RecordingHook() override { ESS::AssertElse::SetHook(nullptr); }
        RecordingHook(const RecordingHook&) = delete;
        RecordingHook& operator=(const RecordingHook&) = delete;

        bool IsFatal() override { return false; }
        bool WantsInformation(const ESS::CppLocation&) override { return true; }
        void PutInformation(const std::wstring& text) override
        {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(text.substr(0, text.find(L"; stack:")));
        }
        std::vector<std::wstring> Reports()
        {
            std::lock_guard lock(m_mutex);
            return m_reports;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::wstring> m_reports;
    };

    // The descriptor of ours that is the pidfd of pid, not yet reaped; or -1.
    int PidfdOf(std::int64_t pid)
    {
        for (const auto& e : boost::filesystem::directory_iterator("/proc/self/fdinfo"))
        {
            const std::string info = ReadFile(e.path());
            if (info.find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos)
                return std::stoi(e.path().filename().string());
        }
        return -1;
    }

    bool Closed(int fd)
    {
        for (int i = 0; i < 500 && ::fcntl(fd, F_GETFD) != -1; ++i) std::this_thread::sleep_for(10ms);
        return ::fcntl(fd, F_GETFD) == -1;
    }
}

// The handle checks are soft checks: a normal life (start, wait, release of an ended and of a
// running child) fails none of them, and a handle closed behind our back fails the close's.
TEST(ProcExecTest, HandleChecksFailOnlyForABrokenHandle)
{
    {
        RecordingHook hook;
        std::int64_t pid = 0;
        int pidfd = -1;
        {
            const Platform::ProcExecResult ended = Sh("exit 0");
            ASSERT_TRUE(ended.process);
            EXPECT_TRUE(ended.process->Wait(10000));
            const Platform::ProcExecResult running = Sh("sleep 0.2");
            ASSERT_TRUE(running.process);
            pid = running.processId;
            pidfd = PidfdOf(pid);
            ASSERT_GE(pidfd, 0);
        }
        // The released child ends, and the reaper closes its handle.
        EXPECT_TRUE(Gone(pid));
        EXPECT_TRUE(Closed(pidfd));
        EXPECT_EQ(std::vector<std::wstring>{}, hook.Reports());
    }
    {
        RecordingHook hook;
        {
            const Platform::ProcExecResult r = Sh("exit 0");
            ASSERT_TRUE(r.process);
            const int pidfd = PidfdOf(r.processId);   // told by its pid until it is reaped
            ASSERT_GE(pidfd, 0);
            EXPECT_TRUE(r.process->Wait(10000));
            ASSERT_EQ(0, ::close(pidfd));
        }
        const std::vector<std::wstring> reports = hook.Reports();
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(0u, reports[0].find(L"Assertion 'CloseHandle(m_pi.hProcess)' failed")) << reports[0];
    }
}

// Several threads wait for one child: whichever of them reaps it, every one that sees the
// end reads its exit code.
TEST(ProcExecTest, EveryWaiterReadsTheExitCode)
{
    constexpr int c_children = 20;
    constexpr int c_waiters = 4;
    for (int round = 0; round < 5; ++round)
    {
        std::vector<Platform::ProcExecResult> children;
        for (int i = 0; i < c_children; ++i)
        {
            children.push_back(Sh("sleep 0.1; exit 3"));
            ASSERT_TRUE(children.back().process);
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> waiters;
        for (const Platform::ProcExecResult& c : children)
            for (int w = 0; w < c_waiters; ++w)
                waiters.emplace_back([&wrong, process = c.process] {
                    const bool ended = process->Wait(10000);
                    const Platform::ProcExitInfo e = process->ExitInfo();
                    if (!ended || !e.exited || e.code != 3) wrong.fetch_add(1);
                });
        for (std::thread& t : waiters) t.join();
        ASSERT_EQ(0, wrong.load()) << "round " << round;
    }
}

// A poll that fails in the reaper (here: more descriptors than the lowered limit allows)
// does not end the reaping: children released before and after are reaped all the same.
// Played in a process of its own (a child that runs this test afresh): the limit is
// process-wide, and the spare low descriptors below need a process whose earlier tests left
// none open and whose reaper has not started.
namespace
{
    // Descriptors open in this process now (the listing's own among them).
    int OpenDescriptors()
    {
        int n = 0;
        for (auto it = boost::filesystem::directory_iterator("/proc/self/fd"); it != boost::filesystem::directory_iterator();
             ++it)
            ++n;
        return n;
    }

    void PollFailsAndReapingGoesOn()
    {
        // The children's handles sit above free low descriptors, so that the process can
        // still open files under the lowered limit; only the reaper's poll is over it. As
        // many children as leave that room whatever the process was started with: under a
        // loaded ctest it can inherit more than the standard three (with 16 children, a spare
        // one was once descriptor 16).
        constexpr int c_spare = 8;
        const int childCount = std::max(16, OpenDescriptors() + c_spare);
        std::vector<int> spare;
        for (int i = 0; i < c_spare; ++i) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<boost::shared_ptr<Platform::IProcExec>> children;
        std::vector<std::int64_t> pids;
        for (int i = 0; i < childCount; ++i)
        {
            const Platform::ProcExecResult r = Sh("exec sleep 30");
            ASSERT_TRUE(r.process);
            children.push_back(r.process);
            pids.push_back(r.processId);
        }
        for (int fd : spare)
        {
            ASSERT_GE(fd, 0);
            ASSERT_LT(fd, childCount) << "too many descriptors open to leave room under the limit";
            ::close(fd);
        }
        // Released but the last: the reaper polls them.
        for (int i = 0; i + 1 < childCount; ++i) children[i].reset();

        rlimit saved{};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
        {
            // The children and the wake-up event: one descriptor to poll over the limit.
            rlimit low = saved;
            low.rlim_cur = childCount;
            ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
            struct Restore
            {
                const rlimit& limit;
                ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
            } restore{saved};
            // The last release wakes the reaper, which polls under the low limit.
            children.back().reset();
            std::this_thread::sleep_for(300ms);
        }

        // Still ours until reaped: their ids cannot have gone to another process.
        for (std::int64_t pid : pids) ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
        for (std::int64_t pid : pids) ASSERT_TRUE(Gone(pid)) << pid;

        // And a child released later still is.
        std::int64_t later = 0;
        {
            const Platform::ProcExecResult r = Sh("sleep 0.1");
            ASSERT_TRUE(r.process);
            later = r.processId;
        }
        EXPECT_TRUE(Gone(later));
    }
}

TEST(ProcExecTest, ReaperOutlivesAFailingPoll)
{
    // Started afresh (not forked): a fork would copy a reaper whose thread it lacks.
    TestSupport::InFreshProcess(PollFailsAndReapingGoesOn);
}
