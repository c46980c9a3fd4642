// Cross-thread hand-off of N work items, three ways side by side in one run:
//   Plain        std::mutex + std::condition_variable + std::deque<std::function<void()>>,
//                consumed by a std::thread (the reference);
//   MutexedQueue Utils::MutexedQueue<boost::function<void()>>, consumed by a Utils::ThreadRunFn thread;
//   RunAsync     Utils::ThreadContext::RunAsync onto a Utils::CreateWorkerThread worker (the alive
//                flag wrapper, the worker's queue and its task loop).
// Each iteration posts N items from the benchmark thread as fast as it can and waits until
// the consumer has run the last one. The summary at the end gives each way's median cost per
// item as a multiple of the plain queue's (goal: at most 1.5x).

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "Utils/BackgroundThread.h"
#include "Utils/ThreadContext.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/ThreadSync.h"

namespace
{
    constexpr int c_items = 10000;

    // The last item of an iteration sets the flag; the producer waits on it.
    struct Done
    {
        std::atomic<bool> flag{false};
        void Set()
        {
            flag.store(true, std::memory_order_release);
            flag.notify_one();
        }
        void WaitAndReset()
        {
            flag.wait(false, std::memory_order_acquire);
            flag.store(false, std::memory_order_relaxed);
        }
    };

    void SetCounters(benchmark::State& state)
    {
        state.SetItemsProcessed(state.iterations() * c_items);
        // Seconds per item (shown with an SI prefix, e.g. "150n").
        state.counters["per_item"] = benchmark::Counter(
            static_cast<double>(c_items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    class PlainQueue
    {
    public:
        void Put(std::function<void()> f)
        {
            {
                std::lock_guard lock(m_mutex);
                m_queue.push_back(std::move(f));
            }
            m_cond.notify_one();
        }
        std::function<void()> Get()
        {
            std::unique_lock lock(m_mutex);
            m_cond.wait(lock, [this] { return !m_queue.empty(); });
            std::function<void()> f = std::move(m_queue.front());
            m_queue.pop_front();
            return f;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::deque<std::function<void()>> m_queue;
    };

    void BM_Plain(benchmark::State& state)
    {
        PlainQueue q;
        bool stop = false;
        std::thread consumer([&] {
            while (!stop) q.Get()();
        });
        Done done;
        long counter = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < c_items - 1; ++i) q.Put([&counter] { ++counter; });
            q.Put([&] {
                ++counter;
                done.Set();
            });
            done.WaitAndReset();
        }
        q.Put([&] { stop = true; });
        consumer.join();
        benchmark::DoNotOptimize(counter);
        SetCounters(state);
    }

    void BM_MutexedQueue(benchmark::State& state)
    {
        Utils::MutexedQueue<boost::function<void()>> q;
        bool stop = false;
        auto consumer = Utils::ThreadRunFn(
            [&] {
                while (!stop) q.Get(Utils::c_infiniteTimeout).get()();
            },
            "BenchConsumer");
        Done done;
        long counter = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < c_items - 1; ++i) q.Put([&counter] { ++counter; });
            q.Put([&] {
                ++counter;
                done.Set();
            });
            done.WaitAndReset();
        }
        q.Put([&] { stop = true; });
        consumer.reset();
        benchmark::DoNotOptimize(counter);
        SetCounters(state);
    }

    void BM_RunAsync(benchmark::State& state)
    {
        auto worker = Utils::CreateWorkerThread("BenchWorker");
        Utils::IWorkerThread& w = *worker;
        Utils::ThreadContext ctx([&w](Utils::ThreadContext::Fn f, int) { w.Exec(std::move(f)); }, false);
        Done done;
        long counter = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < c_items - 1; ++i) ctx.RunAsync([&counter] { ++counter; });
            ctx.RunAsync([&] {
                ++counter;
                done.Set();
            });
            done.WaitAndReset();
        }
        worker.reset();
        benchmark::DoNotOptimize(counter);
        SetCounters(state);
    }

    BENCHMARK(BM_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    BENCHMARK(BM_MutexedQueue)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    BENCHMARK(BM_RunAsync)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

    // The console report, then the cost per item of each way against the plain queue.
    class SummaryReporter : public benchmark::ConsoleReporter
    {
    public:
        using benchmark::ConsoleReporter::ConsoleReporter;

        void ReportRuns(const std::vector<Run>& runs) override
        {
            benchmark::ConsoleReporter::ReportRuns(runs);
            for (const Run& r : runs)
                if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                    m_median[r.run_name.function_name] = r.GetAdjustedRealTime() * 1000.0 / c_items;   // us -> ns per item
        }

        void Finalize() override
        {
            benchmark::ConsoleReporter::Finalize();
            auto plain = m_median.find("BM_Plain");
            if (plain == m_median.end() || plain->second <= 0) return;
            std::printf("\nHand-off of %d items, median cost per item (goal: at most 1.5x Plain)\n", c_items);
            for (const char* name : {"BM_Plain", "BM_MutexedQueue", "BM_RunAsync"})
            {
                auto it = m_median.find(name);
                if (it == m_median.end()) continue;
                std::printf("  %-16s %8.1f ns/item  %5.2fx\n", name, it->second, it->second / plain->second);
            }
        }

    private:
        std::map<std::string, double> m_median;
    };
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
