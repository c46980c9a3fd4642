/*
 * Measures how many records per second the log takes under a given profile. Building a Bench
 * replaces the log root's directions, sets the level of its own node and picks one of three loops;
 * RunProfile then times that loop and returns the result as text. The entry functions run their
 * profiles in turn, each in a fresh Bench. The directions belong to the shared log root, so a
 * Bench changes the output of the whole tree.
 */
#include "CvLogV2/CvLogBenchmarkV2.h"

#include <iostream>

#include <QDir>
#include <QString>
#include <fmt/format.h>

#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/TimerBase.h"

namespace CvLogV2
{
    namespace
    {
        const Utils::AppEntry::Registrar g_bench("CvLogBenchV2", CvLogBenchEntry, true);
        const Utils::AppEntry::Registrar g_benchLoop("CvLogBenchLoopV2", CvLogBenchLoopEntry, true);

        void RunOne(const BenchProfile& profile)
        {
            Bench bench(profile);
            std::cout << bench.RunProfile() << std::endl;
        }
    }

    const char* LoadModeToStr(LoadMode mode)
    {
        switch (mode)
        {
        case LoadMode::CharFormat: return "CharFormat";
        case LoadMode::CharStr: return "CharStr";
        case LoadMode::WCharStr: return "WCharStr";
        }
        return "?";
    }

    std::string BenchProfile::ToString() const
    {
        return fmt::format("{} for load {}; dev {}; fmt {}", nonActive ? "non-active" : "active",
                           LoadModeToStr(loadMode), nullDevice ? "null" : "file", nullFormatter ? "null" : "csv");
    }

    Bench::Bench(const BenchProfile& profile) : m_profile(profile)
    {
        // Generator mode numbers the node, so "Bench" can be used again by later profiles without
        // a name conflict.
        m_log = std::make_unique<Log>(GetRootLog(), "Bench", CtorMode::Generator);
        GetLogRoot().ChangeDirections([&](LogDirections& dirs) {
            // Add halts on an id already in the list, and each Bench adds "bench-dir", so the list
            // is emptied first.
            dirs.Clear();
            std::shared_ptr<IFormatter> formatter =
                m_profile.nullFormatter ? std::shared_ptr<IFormatter>(std::make_shared<NullFormatter>())
                                        : CreateCsvFormatter();
            std::shared_ptr<IOutputDevice> device =
                m_profile.nullDevice ? std::shared_ptr<IOutputDevice>(std::make_shared<DevNull>())
                                     : CreateLogFileOutput(QDir::tempPath().toStdWString()).m_device;
            dirs.Add("bench-dir", formatter, device);
        });
        m_log->SetLevel(m_profile.nonActive ? LevelMask(1) : LevelMask(16), true);
        switch (m_profile.loadMode)
        {
        case LoadMode::CharFormat: m_load = [this] { LoopCharFormat(); }; break;
        case LoadMode::CharStr: m_load = [this] { LoopCharStr(); }; break;
        case LoadMode::WCharStr: m_load = [this] { LoopWCharStr(); }; break;
        }
        m_log->Add(LegacyTags::Instance().Important, "Profile: {}", m_profile.ToString());
    }

    Bench::~Bench() = default;

    void Bench::LoopCharFormat()
    {
        const Tag& tag = LegacyTags::Instance().Info;
        for (std::uint32_t i = 0; i < m_profile.count; ++i) m_log->Add(tag, "loop {} value", i);
    }

    void Bench::LoopCharStr()
    {
        const Tag& tag = LegacyTags::Instance().Info;
        // Nothing is passed for the braces: the text goes alone, unlike in LoopCharFormat, so the
        // two loops differ in argument handling.
        for (std::uint32_t i = 0; i < m_profile.count; ++i) m_log->Add(tag, "loop {} value");
    }

    void Bench::LoopWCharStr()
    {
        const Tag& tag = LegacyTags::Instance().Info;
        for (std::uint32_t i = 0; i < m_profile.count; ++i) m_log->Add(tag, L"loop {} value");
    }

    std::string Bench::RunProfile()
    {
        Utils::TimerTicks timer;
        timer.Start();
        m_load();
        std::uint32_t elapsed = timer.Elapsed();
        // Runs under 100 ms give no rate, which also keeps the divisor away from zero. For
        // example, 131072 records in 500 ms are 131072 / 0.5 = 262144 per second.
        if (elapsed > 99)
        {
            double rate = m_profile.count / (elapsed / 1000.0);
            QString text = Utils::SizeToString(static_cast<long long>(rate), 1000, 2, "%1%2");
            return fmt::format("{} rec/sec for profile '{}'; elapsed {} ms", text.toStdString(), m_profile.ToString(),
                               elapsed);
        }
        return fmt::format("Too fast for profile '{}'", m_profile.ToString());
    }

    int CvLogBenchEntry(const Utils::ArgStringList&)
    {
        const std::uint32_t c = 131072;
        // The first three fields are nonActive, nullDevice and nullFormatter. The first four runs
        // drop the file, then the formatting, then the argument.
        RunOne({0, 0, 0, LoadMode::CharFormat, c});
        RunOne({0, 1, 0, LoadMode::CharFormat, c});
        RunOne({0, 1, 1, LoadMode::CharFormat, c});
        RunOne({0, 1, 1, LoadMode::CharStr, c});
        RunOne({0, 1, 1, LoadMode::WCharStr, c});
        // This is 320 * 131072 records, since a run that ends within 99 ms would report no rate.
        RunOne({1, 0, 0, LoadMode::CharFormat, 41943040});
        return 0;
    }

    int CvLogBenchLoopEntry(const Utils::ArgStringList& args)
    {
        std::uint32_t count = 4294967295u;
        // One argument replaces the count; with none or several the largest 32-bit value stays.
        // The loop still ends there, because i reaches 4294967295 without wrapping.
        if (args.size() == 1) count = LexicalCastImpl<std::uint32_t, std::string>(args[0]);
        RunOne({0, 1, 0, LoadMode::WCharStr, count});
        return 0;
    }
}
