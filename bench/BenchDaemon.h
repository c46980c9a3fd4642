#pragma once

// The private PulseAudio daemon the engine benchmarks play on: one per run, its environment
// exported once for the engine and the programs they start.

#include <string>

#include <benchmark/benchmark.h>

#include "Support/PulseDaemon.h"

namespace BenchDaemon
{
    inline TestSupport::PulseDaemon& Daemon()
    {
        static TestSupport::PulseDaemon daemon;
        static bool exported = false;
        if (daemon.Running() && !exported)
        {
            daemon.ExportEnvironment();
            exported = true;
        }
        return daemon;
    }

    // False, with the benchmark skipped and the reason given, when no daemon runs.
    inline bool Ready(benchmark::State& state)
    {
        if (Daemon().Running()) return true;
        state.SkipWithError(("no PulseAudio daemon: " + Daemon().SkipReason()).c_str());
        return false;
    }
}
