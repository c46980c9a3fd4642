// The device watcher against a private PulseAudio daemon (started here; root only):
//   AppearToCallback  a null sink is loaded on the server; the time from the server's answer
//                     (the sink exists) to the watcher's callback, debounce included.
//   GetDevices        one listing of speakers and microphones through the watcher.
//   PactlListSinks    "pactl list short sinks" run as a process, the shell way to list.
// Goal: callback within 150 ms of the event; GetDevices at least 10x cheaper than pactl.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "CvLogV2/CvLogRootV2.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "Support/PulseDaemon.h"
#include "Support/Subprocess.h"
#include "Utils/DelayInit.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    TestSupport::PulseDaemon* g_daemon = nullptr;

    // Loads and unloads modules with libpulse, noting when the server has answered.
    class ModuleLoader
    {
    public:
        ModuleLoader()
        {
            m_loop = pa_threaded_mainloop_new();
            m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "DeviceWatcherBench");
            pa_context_set_state_callback(m_ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); }, m_loop);
            pa_threaded_mainloop_start(m_loop);
            pa_threaded_mainloop_lock(m_loop);
            pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
            while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx)) && pa_context_get_state(m_ctx) != PA_CONTEXT_READY)
                pa_threaded_mainloop_wait(m_loop);
            m_ok = pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
            pa_threaded_mainloop_unlock(m_loop);
        }
        ~ModuleLoader()
        {
            pa_threaded_mainloop_lock(m_loop);
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
            pa_threaded_mainloop_unlock(m_loop);
            pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
        }
        bool Ok() const { return m_ok; }

        // Returns the module index; answered is when the server's reply arrived.
        std::uint32_t Load(Clock::time_point& answered)
        {
            struct R
            {
                ModuleLoader* l;
                std::uint32_t idx;
                Clock::time_point at;
                bool done;
            } r{this, PA_INVALID_INDEX, Clock::time_point(), false};
            pa_threaded_mainloop_lock(m_loop);
            pa_operation* op = pa_context_load_module(m_ctx, "module-null-sink", "sink_name=bench sink_properties=device.description=Bench",
                [](pa_context*, std::uint32_t idx, void* u) {
                    auto* r = static_cast<R*>(u);
                    r->at = Clock::now();
                    r->idx = idx;
                    r->done = true;
                    pa_threaded_mainloop_signal(r->l->m_loop, 0);
                }, &r);
            while (!r.done) pa_threaded_mainloop_wait(m_loop);
            pa_operation_unref(op);
            pa_threaded_mainloop_unlock(m_loop);
            answered = r.at;
            return r.idx;
        }

        void Unload(std::uint32_t idx)
        {
            pa_threaded_mainloop_lock(m_loop);
            pa_operation* op = pa_context_unload_module(m_ctx, idx, [](pa_context*, int, void* u) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
            }, m_loop);
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(m_loop);
            pa_operation_unref(op);
            pa_threaded_mainloop_unlock(m_loop);
        }

    private:
        pa_threaded_mainloop* m_loop;
        pa_context* m_ctx;
        bool m_ok = false;
    };

    // A watcher on its own message thread that notes the time of each callback.
    class WatchedServer
    {
    public:
        WatchedServer() : m_log(CvLogV2::GetLogRoot().RootLog(), "DeviceWatcherBench"), m_thread("Watcher", Platform::NormalPriority, true)
        {
            iCore::MsgThreadFnBlocked(m_thread, [this] {
                m_watcher = std::make_unique<PlatformMedia::AudioDeviceWatcher>(m_log, m_thread, [this] {
                    std::lock_guard l(m_mutex);
                    m_calls.push_back(Clock::now());
                    m_cv.notify_all();
                });
            });
        }
        ~WatchedServer()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this] { m_watcher.reset(); });
        }

        // The time of callback number n (from 0), waiting at most 2 s.
        bool WaitCall(std::size_t n, Clock::time_point& at)
        {
            std::unique_lock l(m_mutex);
            if (!m_cv.wait_for(l, std::chrono::seconds(2), [&] { return m_calls.size() > n; })) return false;
            at = m_calls[n];
            return true;
        }
        std::size_t Calls()
        {
            std::lock_guard l(m_mutex);
            return m_calls.size();
        }

        PlatformMedia::AudioDeviceWatcher& Watcher() { return *m_watcher; }

    private:
        CvLogV2::Log m_log;
        iCore::MsgThread m_thread;
        std::unique_ptr<PlatformMedia::AudioDeviceWatcher> m_watcher;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::vector<Clock::time_point> m_calls;
    };

    bool Ready(benchmark::State& state)
    {
        if (g_daemon == nullptr || !g_daemon->Running())
        {
            state.SkipWithError(g_daemon ? g_daemon->SkipReason().c_str() : "no daemon");
            return false;
        }
        return true;
    }

    void BM_AppearToCallback(benchmark::State& state)
    {
        if (!Ready(state)) return;
        ModuleLoader loader;
        WatchedServer watched;
        if (!loader.Ok())
        {
            state.SkipWithError("cannot connect to the daemon");
            return;
        }
        for (auto _ : state)
        {
            const std::size_t n = watched.Calls();
            Clock::time_point answered, called;
            const std::uint32_t idx = loader.Load(answered);
            if (!watched.WaitCall(n, called))
            {
                state.SkipWithError("no callback within 2 s");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(called - answered).count());
            // The removal gives its own callback; let it pass before the next round.
            loader.Unload(idx);
            if (!watched.WaitCall(n + 1, called))
            {
                state.SkipWithError("no callback for the removal within 2 s");
                break;
            }
        }
    }
    BENCHMARK(BM_AppearToCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

    void BM_GetDevices(benchmark::State& state)
    {
        if (!Ready(state)) return;
        WatchedServer watched;
        for (auto _ : state)
            benchmark::DoNotOptimize(watched.Watcher().GetDevices(PlatformMedia::adtAny));
    }
    BENCHMARK(BM_GetDevices)->Unit(benchmark::kMicrosecond);

    void BM_PactlListSinks(benchmark::State& state)
    {
        if (!Ready(state)) return;
        for (auto _ : state)
            benchmark::DoNotOptimize(TestSupport::RunProcess("/usr/bin/pactl", {"list", "short", "sinks"}));
    }
    BENCHMARK(BM_PactlListSinks)->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv)
{
    Utils::DelayInitHost::Instance().DoInit();
    TestSupport::PulseDaemon daemon;
    if (daemon.Running()) daemon.ExportEnvironment();
    else std::fprintf(stderr, "DeviceWatcherBench: %s\n", daemon.SkipReason().c_str());
    g_daemon = &daemon;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_daemon = nullptr;
    return 0;
}
