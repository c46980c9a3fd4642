// Records per second through a log tag: CvLogV2 to a plain file, to an enciphered file and to
// a null direction, beside spdlog's synchronous file logger writing the same message; from 1
// and from 4 threads. Plus the cost of a record below the tag's level.

#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/Output/LogEncFileOutputV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"

namespace
{
    namespace fs = boost::filesystem;
    using namespace CvLogV2;

    // The first call creates the directory and later calls return the same path; C++ runs the
    // initialiser of a function's static once even when several threads arrive together. The
    // process id in the name keeps two runs at the same time apart.
    fs::path BenchDir()
    {
        static fs::path dir = [] {
            fs::path p = fs::temp_directory_path() / ("cvlog-bench-" + std::to_string(::getpid()));
            fs::create_directories(p);
            return p;
        }();
        return dir;
    }

    struct Cleanup
    {
        ~Cleanup()
        {
            boost::system::error_code ec;
            fs::remove_all(BenchDir(), ec);
        }
    } g_cleanup;

    Log& BenchLog()
    {
        // Held by pointer and never deleted, so the log stays valid for every benchmark and thread
        // until the process ends. Threads that come here during the first call wait until the
        // setup below is done.
        static Log* p = [] {
            // Nothing from the default configuration: no temp file growth, no kept records;
            // its temporary CSV file is removed.
            LogDirections defaults = GetLogRoot().Directions();
            // The directions are copied above before this clears them, because the lookup of
            // "tmp-file" still needs the entry.
            GetLogRoot().ChangeDirections([](LogDirections& d) { d.Clear(); });
            if (const auto* dir = defaults.Find("tmp-file"))
                if (auto* dev = dynamic_cast<LogFileOutputBase*>(dir->device.get()))
                {
                    // With an error_code a failed removal is ignored instead of throwing out of
                    // the static's initialiser.
                    boost::system::error_code ec;
                    fs::remove(fs::path(dev->FilePath()), ec);
                }
            auto* log = new Log(GetRootLog(), "Bench");
            log->SetLevel(LevelMask(7), true);  // up to "Info"
            return log;
        }();
        return *p;
    }

    enum class Target
    {
        PlainFile,
        EncFile,
        Null,
    };

    // Makes the given target the only direction. The three cases share the name and the CSV
    // formatter, so their setups differ in the output device alone.
    void Install(Target target)
    {
        // Forces the one-time setup first. It clears the directions, so if it ran after the change
        // below it would wipe the target just installed.
        BenchLog();
        GetLogRoot().ChangeDirections([target](LogDirections& d) {
            d.Clear();
            switch (target)
            {
            case Target::PlainFile:
                d.Add("bench-dir", CreateCsvFormatter(), CreateLogFileOutput(BenchDir().wstring()).m_device);
                break;
            case Target::EncFile:
                d.Add("bench-dir", CreateCsvFormatter(), CreateLogEncFileOutput(BenchDir().wstring()).m_device);
                break;
            case Target::Null:
                d.Add("bench-dir", CreateCsvFormatter(), std::make_shared<DevNull>());
                break;
            }
        });
    }

    void Uninstall()
    {
        // The directions go before the files, so no record is routed to an output whose file is
        // being deleted. The directory itself stays, since BenchDir() creates it only once.
        GetLogRoot().ChangeDirections([](LogDirections& d) { d.Clear(); });
        boost::system::error_code ec;
        for (fs::directory_iterator it(BenchDir(), ec), end; it != end; it.increment(ec)) fs::remove(it->path(), ec);
    }

    void CvLogTo(benchmark::State& state, Target target)
    {
        // Every benchmark thread runs this function, but the library holds them all at the start
        // and at the end of the timed loop. Thread 0 can therefore install before any record is
        // written and uninstall after the last one.
        if (state.thread_index() == 0) Install(target);
        Log& log = BenchLog();
        const Tag& tag = LegacyTags::Instance().Info;
        int i = 0;
        for (auto _ : state) log.Add(tag, "loop {} value", i++);
        // Each thread gives its own iteration count; the library sums them and divides by the
        // elapsed time. Four threads with 1000 records each in 10 ms show 400000 rec/s.
        state.counters["rec/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
        if (state.thread_index() == 0) Uninstall();
    }

    void BM_CvLog_PlainFile(benchmark::State& state) { CvLogTo(state, Target::PlainFile); }
    void BM_CvLog_EncFile(benchmark::State& state) { CvLogTo(state, Target::EncFile); }
    void BM_CvLog_NullDirection(benchmark::State& state) { CvLogTo(state, Target::Null); }

    // Set and reset by thread 0 outside the timed loop; the other threads may touch it only inside
    // the loop, where it is sure to be set.
    std::shared_ptr<spdlog::logger> g_spd;

    void SpdlogTo(benchmark::State& state, bool flushEveryRecord)
    {
        if (state.thread_index() == 0)
        {
            // The _mt logger locks its sink, which the run with 4 threads needs. The last argument
            // truncates the file, so each run starts empty.
            g_spd = spdlog::basic_logger_mt("bench", (BenchDir() / "spdlog.log").string(), true);
            // Trace is the lowest level, so the info records below all trigger a flush.
            if (flushEveryRecord) g_spd->flush_on(spdlog::level::trace);
        }
        int i = 0;
        for (auto _ : state) g_spd->info("loop {} value", i++);
        state.counters["rec/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
        if (state.thread_index() == 0)
        {
            // Both this pointer and spdlog's registry own the logger. Both must let go before
            // Uninstall() deletes its file, and the name must be free again, as registering
            // "bench" twice throws.
            g_spd.reset();
            spdlog::drop("bench");
            Uninstall();
        }
    }

    void BM_Spdlog_File(benchmark::State& state) { SpdlogTo(state, false); }
    // The same durability as CvLog's file output: every record reaches the file at once.
    void BM_Spdlog_FileFlushEach(benchmark::State& state) { SpdlogTo(state, true); }

    // A record below the tag's level: one lock-free bit test, nothing formatted.
    void BM_CvLog_BelowLevel(benchmark::State& state)
    {
        if (state.thread_index() == 0) Install(Target::Null);
        Log& log = BenchLog();
        const Tag& tag = LegacyTags::Instance().LogTrace;
        int i = 0;
        for (auto _ : state)
        {
            // No record comes out of this call, so the counter is passed to DoNotOptimize to keep
            // the loop's work observable.
            log.Add(tag, "loop {} value", i);
            benchmark::DoNotOptimize(++i);
        }
        if (state.thread_index() == 0) Uninstall();
    }
}

// Wall time is used because threads that share one output can spend time waiting, which CPU time
// would not show.
BENCHMARK(BM_CvLog_PlainFile)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_File)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_FileFlushEach)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CvLog_EncFile)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CvLog_NullDirection)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CvLog_BelowLevel)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
