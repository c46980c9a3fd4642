/*
 * Declares the profile that describes one run, the Bench that prepares and times it, and the two
 * entry functions that start runs.
 */
#pragma once

// The log benchmark behind the entries "CvLogBenchV2" and "CvLogBenchLoopV2".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CvLogV2/CvLogNodeV2.h"
#include "Utils/AppEntry.h"

namespace CvLogV2
{
    enum class LoadMode : int
    {
        CharFormat = 0,
        CharStr = 1,
        WCharStr = 2,
    };

    const char* LoadModeToStr(LoadMode mode);

    struct BenchProfile
    {
        // The three switches are numbers used as flags: zero is off, any other value is on.
        std::uint32_t nonActive = 0;
        std::uint32_t nullDevice = 0;
        std::uint32_t nullFormatter = 0;
        LoadMode loadMode = LoadMode::CharFormat;
        std::uint32_t count = 0;

        std::string ToString() const;
    };

    class Bench
    {
    public:
        explicit Bench(const BenchProfile& profile);
        ~Bench();
        // Copying is ruled out because m_load captures this: a copy would run the loop of the
        // source object.
        Bench(const Bench&) = delete;
        Bench& operator=(const Bench&) = delete;

        std::string RunProfile();

    private:
        void LoopCharFormat();
        void LoopCharStr();
        void LoopWCharStr();

        BenchProfile m_profile;
        std::unique_ptr<Log> m_log;
        std::function<void()> m_load;
    };

    int CvLogBenchEntry(const Utils::ArgStringList& args);
    int CvLogBenchLoopEntry(const Utils::ArgStringList& args);
}
