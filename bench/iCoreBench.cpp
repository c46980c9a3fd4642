// Message threads against a plain queue, side by side in one run:
//   Plain   std::mutex + std::condition_variable + std::deque<std::function<void()>>, consumed
//           by a std::thread (the reference);
//   iCore   function objects posted from another thread to a message object
//           (MsgObject::PutFunctor) and executed on its iCore::MsgThread.
// Throughput: N items posted as fast as possible, then wait for the last one to run.
// Latency: one item at a time, post-to-execute time, median and 99th percentile.
// Goal: iCore throughput >= 0.7x and median latency <= 1.5x of the plain queue.
// After the benchmarks: 10,000 live timers on the timer thread and their lateness in ticks
// (goal: none later than one tick beyond its due time at the handler).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/TickSource.h"
#include "Utils/DelayInit.h"

namespace
{
    // Each throughput iteration posts 9,999 empty items and one that signals, so one pass of the
    // timed loop stands for 10,000 messages.
    constexpr int c_items = 10000;
    constexpr int c_latencySamples = 20000;
    using Clock = std::chrono::steady_clock;

    // A gate reused for every round by one waiter and one setter. The release store pairs with the
    // acquire wait, so what the consumer wrote before Set, such as a latency sample, is visible
    // once WaitAndReset returns.
    struct Done
    {
        std::atomic<bool> flag{false};
        void Set()
        {
            // Stored before the notify: a waiter woken first would still read false and go back to
            // sleep.
            flag.store(true, std::memory_order_release);
            flag.notify_one();
        }
        void WaitAndReset()
        {
            flag.wait(false, std::memory_order_acquire);
            // The reset comes before the caller posts its next signalling item, so it can't wipe
            // out a later Set.
            flag.store(false, std::memory_order_relaxed);
        }
    };

    class PlainQueue
    {
    public:
        PlainQueue() : m_thread([this] { Loop(); }) {}
        ~PlainQueue()
        {
            // An empty function is the stop mark. It queues behind earlier items, so those still
            // run before Loop returns and the join completes.
            Put({});
            m_thread.join();
        }
        void Put(std::function<void()> f)
        {
            {
                // The lock covers the push alone; the notify follows its release, so the woken
                // consumer doesn't run straight into a held mutex.
                std::lock_guard lock(m_mutex);
                m_queue.push_back(std::move(f));
            }
            m_cond.notify_one();
        }

    private:
        void Loop()
        {
            for (;;)
            {
                std::function<void()> f;
                {
                    std::unique_lock lock(m_mutex);
                    // The predicate covers both an item pushed before the wait began and a
                    // spurious wake-up.
                    m_cond.wait(lock, [this] { return !m_queue.empty(); });
                    f = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                if (!f) return;
                // Runs without the mutex, so posting goes on during a long item and an item may
                // itself call Put.
                f();
            }
        }
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::deque<std::function<void()>> m_queue;
        // Declared last because Loop starts during construction and uses the mutex, condition and
        // deque at once; they must already exist.
        std::thread m_thread;
    };

    class Target : public iCore::MsgObject
    {
    public:
        explicit Target(iCore::MsgThread& t) : MsgObject(t, ThreadOwns) {}
    };

    struct ICoreSetup
    {
        ICoreSetup() : thread("Bench", Platform::NormalPriority, true)
        {
            // The target is made on its own message thread. The call has to block, since the
            // benchmarks post through target as soon as this constructor returns.
            iCore::MsgThreadFnBlocked(thread, [this] { target = new Target(thread); });
        }
        iCore::MsgThread thread;
        Target* target = nullptr;
    };

    // Carries numbers from the benchmarks to the summary in main. Latency writes keys such as
    // "plain.median", Reporter writes the full run name plus ".rate", and a later write to a key
    // replaces the earlier one.
    std::map<std::string, double> g_results;

    void Record(const std::string& key, double v) { g_results[key] = v; }

    // Counts on the queue running items in posting order: only the last item signals, and its run
    // is taken to mean that all before it have run.
    template <class Post>
    void Throughput(benchmark::State& state, Post post, const char* name)
    {
        Done done;
        for (auto _ : state)
        {
            for (int i = 0; i < c_items - 1; ++i) post([] { benchmark::ClobberMemory(); });
            post([&done] { done.Set(); });
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_items);
        const double perSec = static_cast<double>(state.iterations()) * c_items;
        (void)perSec;
        // The library multiplies this value by the iterations and divides by the elapsed time: 50
        // iterations in 1 s give 10,000 * 50 / 1 = 500,000 per second.
        state.counters["msgs_per_s"] =
            benchmark::Counter(static_cast<double>(c_items), benchmark::Counter::kIsIterationInvariantRate);
        Record(std::string(name) + ".throughput", 0);
    }

    template <class Post>
    void Latency(benchmark::State& state, Post post, const char* name)
    {
        std::vector<double> samples;
        // The push_back below falls between t0 and the post, so a reallocation there would be
        // counted as latency; reserving up front avoids it.
        samples.reserve(static_cast<std::size_t>(state.max_iterations));
        Done done;
        for (auto _ : state)
        {
            const Clock::time_point t0 = Clock::now();
            double* out = nullptr;
            samples.push_back(0);
            out = &samples.back();
            // The consumer writes the sample through out, then signals. The time is taken before
            // Set, so waking the posting thread isn't measured, and no push_back can move the
            // sample before the wait ends.
            post([t0, out, &done] {
                *out = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
                done.Set();
            });
            done.WaitAndReset();
        }
        std::sort(samples.begin(), samples.end());
        // Without samples, the indexes below would reach past the end and size() - 1 would wrap.
        if (samples.empty()) return;
        const double median = samples[samples.size() / 2];
        // With 20,000 sorted samples the median is samples[10000] and this is samples[19800].
        const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        state.counters["median_ns"] = median;
        state.counters["p99_ns"] = p99;
        Record(std::string(name) + ".median", median);
        Record(std::string(name) + ".p99", p99);
    }

    void BM_Plain_Throughput(benchmark::State& state)
    {
        // Made outside the timed loop, so starting and joining the consumer thread isn't measured.
        PlainQueue q;
        Throughput(state, [&q](auto f) { q.Put(f); }, "plain");
    }
    void BM_iCore_Throughput(benchmark::State& state)
    {
        ICoreSetup s;
        Throughput(state, [&s](auto f) { s.target->PutFunctor(f); }, "icore");
    }
    void BM_Plain_Latency(benchmark::State& state)
    {
        PlainQueue q;
        Latency(state, [&q](auto f) { q.Put(f); }, "plain");
    }
    void BM_iCore_Latency(benchmark::State& state)
    {
        ICoreSetup s;
        Latency(state, [&s](auto f) { s.target->PutFunctor(f); }, "icore");
    }

    // UseRealTime and MinTime(1.0) become part of the run's name, which main looks up letter for
    // letter. Changing either here without changing the key there makes the summary show 0.
    BENCHMARK(BM_Plain_Throughput)->UseRealTime()->MinTime(1.0);
    BENCHMARK(BM_iCore_Throughput)->UseRealTime()->MinTime(1.0);
    // A fixed iteration count also fixes max_iterations, from which Latency sizes its sample
    // buffer.
    BENCHMARK(BM_Plain_Latency)->UseRealTime()->Iterations(c_latencySamples);
    BENCHMARK(BM_iCore_Latency)->UseRealTime()->Iterations(c_latencySamples);

    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& r : runs)
            {
                // Rates are picked up here because the library has computed them by the time it
                // reports a run. Latency runs lack this counter and are only printed.
                auto i = r.counters.find("msgs_per_s");
                if (i != r.counters.end()) g_results[r.benchmark_name() + ".rate"] = i->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }
    };

    // 10,000 one-shot timers, intervals spread over one second, each restarted twice from its
    // handler; lateness = handler tick - (start tick + interval).
    class TimerFarm : public iCore::MsgObject
    {
    public:
        explicit TimerFarm(iCore::MsgThread& t, int count) : MsgObject(t, ThreadOwns)
        {
            for (int i = 0; i < count; ++i)
            {
                // Intervals run from 500 to 1499 and repeat every 1,000 timers, so 10,000 timers
                // put ten on each interval. Entries are held by pointer because m_byTimer keeps
                // their addresses while the vector grows.
                m_timers.push_back(std::make_unique<Entry>(this, 500 + static_cast<std::uint32_t>(i % 1000)));
                m_byTimer[&m_timers.back()->timer] = m_timers.back().get();
                Start(*m_timers.back());
            }
        }
        ~TimerFarm() override { m_timers.clear(); }

        std::vector<std::uint32_t> lateness;
        // Rounds started but not yet handled; TimerDrift waits for it to reach zero.
        std::atomic<int> remaining{0};

    private:
        struct Entry
        {
            Entry(TimerFarm* owner, std::uint32_t iv) : timer(owner, &TimerFarm::OnTimer), interval(iv) {}
            iCore::MsgTimer timer;
            std::uint32_t interval;
            std::uint32_t start = 0;
            int rounds = 0;
        };

        void Start(Entry& e)
        {
            // Read before the timer starts, so any delay in starting it counts as lateness.
            e.start = iCore::GetTickCount();
            e.timer.Start(e.interval, false);
            remaining.fetch_add(1);
        }

        void OnTimer(iCore::MsgTimer* t)
        {
            const std::uint32_t now = iCore::GetTickCount();
            Entry& e = *m_byTimer.at(t);
            // Unsigned arithmetic stays right when the tick count wraps. Start 100, interval 500
            // and now 601 give 1; a timer firing one tick early would give 4294967295, not -1.
            lateness.push_back(now - (e.start + e.interval));
            // Rounds one and two restart the timer, the third doesn't: three firings each, 30,000
            // for 10,000 timers. Start adds to remaining before the line below subtracts, so the
            // count can't touch zero between rounds.
            if (++e.rounds < 3) Start(e);
            remaining.fetch_sub(1);
        }

        std::vector<std::unique_ptr<Entry>> m_timers;
        std::unordered_map<iCore::MsgTimer*, Entry*> m_byTimer;
    };

    void TimerDrift()
    {
        iCore::MsgThread thread("TimerFarm", Platform::NormalPriority, true);
        TimerFarm* farm = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&] { farm = new TimerFarm(thread, 10000); });
        while (true)
        {
            int left = 0;
            // Polled on the farm's own thread, every 100 ms at most, so the check itself adds
            // little work beside the handlers.
            iCore::MsgThreadFnBlocked(thread, [&] { left = farm->remaining.load(); });
            if (left == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<std::uint32_t> late;
        // Copied on the thread whose handlers fill the vector; with remaining at zero, no further
        // firing will append to it.
        iCore::MsgThreadFnBlocked(thread, [&] { late = farm->lateness; });
        std::sort(late.begin(), late.end());
        const std::size_t n = late.size();
        const std::size_t over = static_cast<std::size_t>(std::count_if(late.begin(), late.end(), [](std::uint32_t v) { return v > 1; }));
        std::printf("\nTimers: %zu firings of 10000 live timers; lateness in ticks: median %u, p99 %u, max %u; "
                    "later than one tick: %zu\n",
                    n, late[n / 2], late[std::min(n - 1, n * 99 / 100)], late.back(), over);
    }
}

int main(int argc, char** argv)
{
    Utils::DelayInitHost::Instance().DoInit();
    // A filtered run (one benchmark under study) leaves the timer part out.
    bool filtered = false;
    // Looked for before Initialize, which removes the flags it recognises from argv. rfind with
    // position 0 tests for a prefix, so "--benchmark_filter=..." matches.
    for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that was filtered out has no entry and reads as 0; the ratios below test their
    // divisor for that reason.
    auto get = [](const std::string& k) { auto i = g_results.find(k); return i == g_results.end() ? 0.0 : i->second; };
    const double pr = get("BM_Plain_Throughput/min_time:1.000/real_time.rate");
    const double ir = get("BM_iCore_Throughput/min_time:1.000/real_time.rate");
    std::printf("\nSummary: throughput plain %.0f/s, iCore %.0f/s (%.2fx, goal >= 0.7x)\n", pr, ir, pr > 0 ? ir / pr : 0.0);
    std::printf("         latency median plain %.0f ns, iCore %.0f ns (%.2fx, goal <= 1.5x); p99 plain %.0f ns, iCore %.0f ns\n",
                get("plain.median"), get("icore.median"), get("plain.median") > 0 ? get("icore.median") / get("plain.median") : 0.0,
                get("plain.p99"), get("icore.p99"));
    if (!filtered) TimerDrift();
    benchmark::Shutdown();
    return 0;
}
