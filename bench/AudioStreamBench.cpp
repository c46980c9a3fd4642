// The engine's audio stream path on a private PulseAudio daemon's null devices (started
// here; root only), 20 s each, beside a plain blocking read/write loop on the same devices:
//   DriverStream  our driver over the system sound factory, opened through pjmedia, voice
//                 chain off (no canceller, no noise cancellation, no gain control).
//   PlainLoop     pa_simple: read 10 ms from the source, write 10 ms to the sink.
// Reported: capture-callback interval jitter |interval - 10 ms| (median and 99th
// percentile, ms) and process CPU per second of audio (ms/s).
// Goal: jitter p99 at most 2 ms above the plain loop's; CPU at most 1.5x the plain loop's.
// Measured (16 kHz, 10 ms, load average ~20): jitter p50 0.40 / 0.41 ms, p99 9.99 / 9.95 ms;
// CPU 53.3 / 52.4 ms per second of audio (driver / plain loop).

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pjlib.h>
#include <pjmedia-audiodev/audiodev.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "PjsAudioDev/PjAudioDriver.h"
#include "Support/PulseDaemon.h"
#include "Utils/ThreadContext.h"
#include "Utils/WeakRef.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr auto c_run = std::chrono::seconds(20);
    constexpr unsigned c_rate = 16000;
    // 160 samples at 16000 Hz are one 10 ms frame. Report compares intervals with a fixed 10.0 ms,
    // so the rate and the frame size must change together.
    constexpr unsigned c_spf = 160;

    TestSupport::PulseDaemon* g_daemon = nullptr;

    // User plus system time of the whole process, all threads included, so callers take the
    // difference of two readings. For example, 1 s and 250000 us give 1250 ms.
    double CpuMs()
    {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    }

    // Arrival times of captured frames. Add locks because it runs on the capturing thread; Report
    // reads t without the lock, so capture must have ended by then.
    struct Stamps
    {
        std::mutex mutex;
        std::vector<Clock::time_point> t;
        void Add()
        {
            std::lock_guard lock(mutex);
            t.push_back(Clock::now());
        }
    };

    void Report(benchmark::State& state, Stamps& s, double cpuMs, double seconds)
    {
        // Early and late frames count alike: intervals of 8 ms and 12 ms both give 2. Starting at
        // index 101 drops the first 100 intervals, so 2000 stamps leave 1899 values.
        std::vector<double> jitter;
        // The first second is the devices' start-up.
        for (std::size_t i = 101; i < s.t.size(); ++i)
            jitter.push_back(std::abs(std::chrono::duration<double, std::milli>(s.t[i] - s.t[i - 1]).count() - 10.0));
        std::sort(jitter.begin(), jitter.end());
        // With 101 stamps or fewer nothing is left, and the indexing below would read past the
        // end.
        if (jitter.empty())
        {
            state.SkipWithError("no frames");
            return;
        }
        state.counters["jitter_p50_ms"] = jitter[jitter.size() / 2];
        // The integer index stays below the size for a list that isn't empty: 1899 values give
        // 1880.
        state.counters["jitter_p99_ms"] = jitter[jitter.size() * 99 / 100];
        // Divided by wall time, which stands for seconds of audio because the devices run in real
        // time: 1048 ms over 20 s gives 52.4.
        state.counters["cpu_ms_per_s"] = cpuMs / seconds;
        state.counters["frames"] = double(s.t.size());
    }

    pj_status_t RecCb(void* ud, pjmedia_frame*)
    {
        static_cast<Stamps*>(ud)->Add();
        return PJ_SUCCESS;
    }

    // Only the timing matters, so silence is played; size is in bytes, as memset needs.
    pj_status_t PlayCb(void*, pjmedia_frame* f)
    {
        std::memset(f->buf, 0, f->size);
        return PJ_SUCCESS;
    }

    // Finds the first device with exactly this name and at least one channel in the wanted
    // direction. The index is valid for the factories registered at the time, so call it after
    // registration.
    int SystemDev(const char* name, bool capture)
    {
        for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i)
        {
            pjmedia_aud_dev_info info;
            if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
            if (std::strcmp(info.name, name) == 0 && (capture ? info.input_count : info.output_count) > 0) return int(i);
        }
        return PJMEDIA_AUD_INVALID_DEV;
    }

    void DriverStream(benchmark::State& state)
    {
        if (!g_daemon->Running())
        {
            state.SkipWithError(g_daemon->SkipReason().c_str());
            return;
        }
        // Static because pjmedia keeps using this pool factory after the function returns.
        static pj_caching_pool cp;
        pj_init();
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pjmedia_aud_subsys_init(&cp.factory);
        pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
        // Takes out pjmedia's built-in drivers, passing over slots that hold no factory. The
        // system sound factory is registered only afterwards, or this loop would remove it too.
        for (unsigned i = 0; i < sys->drv_cnt; ++i)
            if (sys->drv[i].f != nullptr) pjmedia_aud_unregister_factory(sys->drv[i].create);
        pjmedia_aud_register_factory(&pjmedia_linux_snd_factory);

        auto profile = boost::make_shared<PjsAudioDev::PjDrvCtrlProfileMutexed>(
            PjsAudioDev::PjDrvCtrlProfileImpl(0, 0, false, false, false, c_rate, [] {}, false));
        profile->Lock()->SetNoCalls([] { return false; });
        profile->Lock()->m_workThreadWaitMs = 30000;
        CvLogV2::Log log(CvLogV2::GetRootLog(), "AudioStreamBench");
        // Runs each function at once on the calling thread and ignores the int, so nothing is
        // queued.
        Utils::ThreadContext ctx([](const Utils::ThreadContext::Fn& fn, int) { fn(); }, true);
        for (auto _ : state)
        {
            PjsAudioDev::DriverInit init{log, {}, ctx, {}, SystemDev("NullMic", true), SystemDev("NullSpeaker", false),
                                         profile};
            auto drv = PjsAudioDev::CreateDriver(init);
            pjmedia_aud_param p;
            // Fills the whole struct, so it has to come before the fields set below.
            pjmedia_aud_dev_default_param(int(drv->Info().m_captureDevId), &p);
            p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
            // These ids are the ones the driver reports, not the SystemDev results it was built
            // from.
            p.rec_id = int(drv->Info().m_captureDevId);
            p.play_id = int(drv->Info().m_playbackDevId);
            p.clock_rate = c_rate;
            p.samples_per_frame = c_spf;
            Stamps stamps;
            pjmedia_aud_stream* strm = nullptr;
            if (pjmedia_aud_stream_create(&p, &RecCb, &PlayCb, &stamps, &strm) != PJ_SUCCESS)
            {
                state.SkipWithError("stream");
                return;
            }
            // Read after the stream is created, and again before it is destroyed, so opening and
            // closing it are not charged to the run.
            const double cpu0 = CpuMs();
            const auto t0 = Clock::now();
            pjmedia_aud_stream_start(strm);
            std::this_thread::sleep_for(c_run);
            pjmedia_aud_stream_stop(strm);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpu = CpuMs() - cpu0;
            // Ends the callbacks before Report reads stamps without the lock.
            pjmedia_aud_stream_destroy(strm);
            Report(state, stamps, cpu, seconds);
        }
        pjmedia_aud_unregister_factory(&pjmedia_linux_snd_factory);
    }

    void PlainLoop(benchmark::State& state)
    {
        if (!g_daemon->Running())
        {
            state.SkipWithError(g_daemon->SkipReason().c_str());
            return;
        }
        for (auto _ : state)
        {
            pa_sample_spec ss{PA_SAMPLE_S16LE, c_rate, 1};
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            // One attr serves both streams: fragsize applies to recording, the three fields below
            // to playback. At 2 bytes a sample, 320 bytes are 10 ms.
            attr.fragsize = c_spf * 2;
            // 1280 bytes, a 40 ms playback buffer; prebuf starts playing once 20 ms are in it.
            attr.tlength = c_spf * 2 * 4;
            attr.prebuf = c_spf * 2 * 2;
            attr.minreq = c_spf * 2;
            int err = 0;
            // The null server and device names select the defaults, found through the environment
            // that main exports.
            pa_simple* in = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "mic", "in", &ss, nullptr, &attr, &err);
            pa_simple* out = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "spk", "out", &ss, nullptr, &attr, &err);
            if (in == nullptr || out == nullptr)
            {
                state.SkipWithError(pa_strerror(err));
                return;
            }
            Stamps stamps;
            std::vector<short> buf(c_spf);
            const double cpu0 = CpuMs();
            const auto t0 = Clock::now();
            std::thread worker([&] {
                while (Clock::now() - t0 < c_run)
                {
                    if (pa_simple_read(in, buf.data(), buf.size() * 2, &err) < 0) break;
                    // Stamped between read and write, so a write that blocks lengthens the next
                    // interval.
                    stamps.Add();
                    // The buffer is shared by both directions; clearing it keeps the captured
                    // sound from being played.
                    std::fill(buf.begin(), buf.end(), short(0));
                    if (pa_simple_write(out, buf.data(), buf.size() * 2, &err) < 0) break;
                }
            });
            // The worker uses both connections and stamps, so it must end before they are freed or
            // reported.
            worker.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpu = CpuMs() - cpu0;
            pa_simple_free(in);
            pa_simple_free(out);
            Report(state, stamps, cpu, seconds);
        }
    }
}

// One iteration, since each already lasts the full 20 s.
BENCHMARK(DriverStream)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(PlainLoop)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    TestSupport::PulseDaemon daemon;
    // Must precede the benchmarks, which connect through this environment. Without a daemon they
    // still run, and each skips itself with the reason.
    if (daemon.Running()) daemon.ExportEnvironment();
    g_daemon = &daemon;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
