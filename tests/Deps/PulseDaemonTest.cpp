// The private PulseAudio daemon the sound tests share: it comes up with its null devices as
// the defaults, ALSA's pulse plugin reaches it, and it is gone with its object.
#include "Support/PulseDaemon.h"

#include <gtest/gtest.h>

#include <csignal>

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
