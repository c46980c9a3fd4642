#pragma once

// The log root, through which every record leaves the program.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRecordV2.h"
#include "Platform/Mutex.h"
#include "Utils/IBasicInterface.h"

namespace CvLogV2
{
    class ILogRoot : public Utils::IBasicInterface
    {
    public:
        virtual void PutRecord(const LogRecord& rec) = 0;
        virtual Platform::MutexRecursive& GetMutex() = 0;
        virtual boost::optional<std::uint32_t> FindConfiguredLevel(const Path& path) = 0;
        virtual void TrimText(const std::wstring& in, std::wstring& out) = 0;
        // Moves the text when no trimming applies.
        virtual void TrimText(std::wstring&& in, std::wstring& out) = 0;
    };

    class LogRoot : public ILogRoot
    {
    public:
        using DirectionsFn = std::function<void(LogDirections&)>;
        using TrimFn = std::function<void(const std::wstring& in, std::wstring& out)>;

        // Most records written while a record is being written (recursion from an output)
        // before the fatal "maxCounter > 0".
        static constexpr int c_maxRecursiveRecords = 32;

        // Installs the default directions ("tmp-file", "mem-store"; "mem-store" alone when the
        // temporary file cannot be made), then creates the root node "R".
        LogRoot();
        ~LogRoot() override;
        LogRoot(const LogRoot&) = delete;
        LogRoot& operator=(const LogRoot&) = delete;

        void PutRecord(const LogRecord& rec) override;
        Platform::MutexRecursive& GetMutex() override { return m_mutex; }
        boost::optional<std::uint32_t> FindConfiguredLevel(const Path& path) override;
        void TrimText(const std::wstring& in, std::wstring& out) override;
        void TrimText(std::wstring&& in, std::wstring& out) override;

        // Replaces the directions by fn applied to a copy of them; new devices get their
        // formatter's header first. If fn throws, nothing changes.
        void ChangeDirections(const DirectionsFn& fn);
        // A copy of the current list (shares formatters and devices).
        LogDirections Directions();

        // Parses "node = mode; ..." and applies it to the whole tree; false (and a logged
        // error) when the text does not parse.
        bool SetLevelOptions(const std::string& options);

        void PutOwnText(const Tag& tag, const std::wstring& text);
        void PutOwnText(const Tag& tag, const std::string& text);

        // Whether the marker "debug.mode" is present; start-up sets it from
        // AppUtils::IsDebugMode (this module must not link AppUtils).
        void SetDebugMode(bool debugMode) { m_debugMode.store(debugMode); }
        bool DebugMode() const { return m_debugMode.load(); }

        // The cut of long texts (AppUtils::TrimmLogMsg with its parameter); empty: none.
        void SetTrimFunction(TrimFn fn);

        Log& RootLog() { return *m_rootLog; }

        // The second half of the switch from the default configuration: `previous` is the
        // direction list taken before the switch. Removes the temporary file of "tmp-file" and
        // writes every record kept by "mem-store" again with "_" before its path. Returns the
        // number of records replayed.
        std::size_t ReplayDefaultConfig(const LogDirections& previous);

    private:
        void WriteToDirections(const LogRecord& rec);

        Platform::MutexRecursive m_mutex;
        std::unique_ptr<LogDirections> m_directions;
        std::unique_ptr<Log> m_rootLog;
        std::function<boost::optional<std::uint32_t>(const Path&)> m_levelMapper;
        std::atomic<bool> m_debugMode{false};
        bool m_writing = false;
        std::deque<LogRecord> m_queue;
        TrimFn m_trim;
    };
}
