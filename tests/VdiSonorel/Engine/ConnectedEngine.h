#pragma once

// The built engine on a private PulseAudio daemon, started against the test's controller and
// connected: its client information has come and its media side has had time to be made.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineController.h"
#include "EngineProcess.h"
#include "Support/ChildProcess.h"
#include "Support/PulseDaemon.h"

namespace EngineTest
{
    // ControllerT: the Controller, or one that reads more out of what it keeps.
    template <class ControllerT = Controller>
    struct ConnectedEngine
    {
        // daemonScript: more lines of the daemon's start script (its devices beyond the null ones).
        explicit ConnectedEngine(const std::vector<std::string>& daemonScript = {}) : daemon(daemonScript) {}
        ~ConnectedEngine()
        {
            c.Stop();
            if (engine) { EXPECT_EQ(0, engine->WaitExit(c_exitBoundMs)) << engine->Output(); }
        }

        // False (with the reason in why) when the sound server cannot run here or the engine
        // does not connect.
        bool Start(std::string& why)
        {
            if (!daemon.Running())
            {
                why = daemon.SkipReason();
                return false;
            }
            daemon.ExportEnvironment();
            engine = std::make_unique<EngineProcess>("SN_DelayExit = 0\r\n");
            engine->Start({"VMware", std::to_string(parent.Pid()), "127.0.0.1:" + std::to_string(c.Port())});
            if (!c.Accept() || !c.WaitClientInfo())
            {
                why = "the engine did not connect\n" + engine->Output();
                return false;
            }
            // The media side is made right after the client information.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return true;
        }

        TestSupport::PulseDaemon daemon;
        TestSupport::ChildProcess parent;
        ControllerT c;
        std::unique_ptr<EngineProcess> engine;
    };
}
