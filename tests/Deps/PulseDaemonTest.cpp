// The private PulseAudio daemon the sound tests share: it comes up with its null devices as
// the defaults, ALSA's pulse plugin reaches it, and it is gone with its object.
#include "Support/PulseDaemon.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

TEST(PulseDaemon, NullDevicesAreTheDefaultsAndTheDaemonEndsWithItsObject)
{
    pid_t pid = -1;
    {
        TestSupport::PulseDaemon daemon;
        if (!daemon.Running())
            GTEST_SKIP() << daemon.SkipReason();
        pid = daemon.Pid();
        const std::string info = daemon.Pactl({"info"});
        EXPECT_NE(info.find("Default Sink: spk"), std::string::npos) << info;
        EXPECT_NE(info.find("Default Source: mic"), std::string::npos) << info;
        const std::string sinks = daemon.Pactl({"list", "sinks"});
        EXPECT_NE(sinks.find("NullSpeaker"), std::string::npos) << sinks;
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the daemon outlived its object";
}

namespace
{
    // Gone, or a zombie nobody has reaped yet.
    bool Ended(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }
}

// A test killed before its destructors run (a time-out, a sanitizer's halt) takes its daemon
// with it.
TEST(PulseDaemon, EndsWithAProgramKilledBeforeItsDestructor)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the private PulseAudio daemon is started as root only";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(fds[0]);
        TestSupport::PulseDaemon daemon;
        const pid_t pid = daemon.Running() ? daemon.Pid() : -1;
        const std::string folder = daemon.Folder().string();
        [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
        n = ::write(fds[1], folder.data(), folder.size());
        ::close(fds[1]);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t daemonPid = -1;
    const ssize_t got = ::read(fds[0], &daemonPid, sizeof daemonPid);
    // The daemon's folder, which the killed program cannot remove.
    std::string folder;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) folder.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof daemonPid));
    if (daemonPid <= 0) GTEST_SKIP() << "the PulseAudio daemon did not start";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Ended(daemonPid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = Ended(daemonPid);
    if (!ended) ::kill(daemonPid, SIGKILL);
    if (!folder.empty()) boost::filesystem::remove_all(folder);
    EXPECT_TRUE(ended) << "the daemon outlived the program that started it";
}
