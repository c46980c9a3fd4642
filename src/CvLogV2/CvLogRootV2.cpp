/*
 * Takes finished records to the outputs and manages the output list, the level options and the
 * change from the default set-up. Records are written one at a time under a recursive mutex; a
 * record logged by an output while it writes is queued and written after the current one. A
 * changed output list is prepared as a copy and then put in place. The root's own messages are
 * built as records directly, so they work before the root node exists.
 */
#include "CvLogV2/CvLogRootV2.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "ESS/Assert.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace
    {
        // Clears the writing flag on every way out of PutRecord, exceptions included: a flag
        // left set would queue every later record for good.
        class WritingScope
        {
        public:
            explicit WritingScope(bool& flag) : m_flag(flag) { m_flag = true; }
            ~WritingScope() { m_flag = false; }
            WritingScope(const WritingScope&) = delete;
            WritingScope& operator=(const WritingScope&) = delete;

        private:
            bool& m_flag;
        };
    }

    LogRoot::LogRoot() : m_directions(std::make_unique<LogDirections>())
    {
        try
        {
            ChangeDirections(DefaultLogConfig);
        }
        catch (const std::exception& e)
        {
            // Without a temporary file the records are still kept in memory for the set-up.
            ChangeDirections(DefaultLogConfigMemoryOnly);
            // Runs after the fallback is installed, so the memory store receives this error too.
            PutOwnText(LegacyTags::Instance().LogError,
                       L"Default log config without temp file; " + Utils::LocaleStringToUnicode(e.what()));
        }
        m_rootLog = std::make_unique<Log>(*this, "R");
    }

    LogRoot::~LogRoot() = default;

    void LogRoot::WriteToDirections(const LogRecord& rec)
    {
        for (const auto& dir : *m_directions) dir.device->Write(dir.formatter->Format(rec));
    }

    void LogRoot::PutRecord(const LogRecord& rec)
    {
        std::lock_guard lock(m_mutex);
        // The mutex is recursive and makes other threads wait, so a set flag can only mean a
        // nested call on this same thread.
        if (m_writing)
        {
            // Logged from inside a formatter or a device on this thread: written after the
            // current record.
            m_queue.push_back(rec);
            m_queue.back().Text += L" [CvLog recursive call]";
            return;
        }
        WritingScope scope(m_writing);
        WriteToDirections(rec);
        int maxCounter = c_maxRecursiveRecords;
        while (!m_queue.empty())
        {
            // Taken off the queue before the write, which may itself append records.
            LogRecord next = std::move(m_queue.front());
            m_queue.pop_front();
            WriteToDirections(next);
            // The check follows the write: 32 queued records pass, and a 33rd is written before
            // the assertion fails.
            ESS_ASSERT(maxCounter > 0);
            --maxCounter;
        }
    }

    boost::optional<std::uint32_t> LogRoot::FindConfiguredLevel(const Path& path)
    {
        std::lock_guard lock(m_mutex);
        if (!m_levelMapper) return boost::none;
        return m_levelMapper(path);
    }

    void LogRoot::TrimText(const std::wstring& in, std::wstring& out)
    {
        if (m_trim)
            m_trim(in, out);
        else
            out = in;
    }

    // With a trim function set, the text is passed by const reference; only the untrimmed case
    // takes over the buffer.
    void LogRoot::TrimText(std::wstring&& in, std::wstring& out)
    {
        if (m_trim)
            m_trim(in, out);
        else
            out = std::move(in);
    }

    void LogRoot::SetTrimFunction(TrimFn fn)
    {
        std::lock_guard lock(m_mutex);
        m_trim = std::move(fn);
    }

    void LogRoot::ChangeDirections(const DirectionsFn& fn)
    {
        ESS_ASSERT(fn);
        // Declared before the lock, so that outputs dropped here (replaced ones, or new ones
        // of a change that throws) are destroyed after it is released: an output may stop a
        // thread that logs.
        LogDirections old;
        LogDirections work;
        std::lock_guard lock(m_mutex);
        work = *m_directions;
        std::wstring before = work.Describe();
        fn(work);
        // Holds the replaced devices until the lock is gone, and serves below to tell new devices
        // from kept ones.
        old = *m_directions;
        *m_directions = work;
        for (const auto& dir : *m_directions)
        {
            // Compared by device pointer, so a kept device gets no second header even when its
            // formatter has changed.
            bool known = std::any_of(old.begin(), old.end(),
                                     [&](const LogDirections::Direction& d) { return d.device == dir.device; });
            if (known) continue;
            std::wstring header = dir.formatter->Header();
            if (!header.empty()) dir.device->Write(header);
        }
        // Written after the change, so it reaches the new outputs, behind their headers.
        PutOwnText(LegacyTags::Instance().LogInfo,
                   fmt::format(L"Log directins switch\nbefore:\n{}\nafter:\n{}", before, m_directions->Describe()));
    }

    LogDirections LogRoot::Directions()
    {
        std::lock_guard lock(m_mutex);
        return *m_directions;
    }

    bool LogRoot::SetLevelOptions(const std::string& options)
    {
        LevelParseResult res;
        try
        {
            // Parsed before anything is changed, so options that fail leave the current levels as
            // they are.
            res = ParseLogLevelOptions(options);
        }
        catch (const std::exception& e)
        {
            PutOwnText(LegacyTags::Instance().LogError,
                       fmt::format(L"Failed to set log level options '{}'; exception:\n{}",
                                   Utils::LocaleStringToUnicode(options), Utils::LocaleStringToUnicode(e.what())));
            return false;
        }
        {
            std::lock_guard lock(m_mutex);
            // The new lookup goes in before the tree is updated, so that a lookup made on the way
            // finds it. The swap also puts off destroying the former one until res goes, after the
            // lock is released.
            std::swap(m_levelMapper, res.lookup);
            if (m_rootLog) m_rootLog->SetLevel(0xFFFFFFFFu, true, true);
        }
        PutOwnText(LegacyTags::Instance().LogInfo,
                   L"New log levels set:\n" + Utils::LocaleStringToUnicode(res.description));
        return true;
    }

    // Makes no level test and names the path itself, so no node is needed. The mutex passed to
    // Name guards the first filling of a tag name that was left open.
    void LogRoot::PutOwnText(const Tag& tag, const std::wstring& text)
    {
        LogRecord rec(*this, tag.Level(), tag.Name(m_mutex), tag.KeepWhole(), "R", text);
        PutRecord(rec);
    }

    void LogRoot::PutOwnText(const Tag& tag, const std::string& text)
    {
        PutOwnText(tag, Utils::LocaleStringToUnicode(text));
    }

    // Must run after the new directions are in place, since the records go out through them. A
    // missing temporary file is logged but does not stop the replay; a missing memory store ends
    // it with 0.
    std::size_t LogRoot::ReplayDefaultConfig(const LogDirections& previous)
    {
        const LegacyTags& tags = LegacyTags::Instance();
        const LogDirections::Direction* pFile = previous.Find(c_defaultTmpFileId);
        const LogDirections::Direction* pStore = previous.Find(c_defaultMemStoreId);

        if (pFile == nullptr)
        {
            PutOwnText(tags.LogError, std::string("Unable to find temp file"));
        }
        else if (auto* pDev = dynamic_cast<LogFileOutputBase*>(pFile->device.get()))
        {
            // The records are safe in memory; the plain copy must not outlive the set-up.
            std::wstring path = pDev->FilePath();
            pDev->Close();
            std::wstring err;
            if (!path.empty() && !Utils::RemoveFile(boost::filesystem::path(path), &err))
                PutOwnText(tags.LogError, fmt::format(L"Unable to remove file '{}'", path));
        }
        else
        {
            PutOwnText(tags.LogError, std::string("Unable to find temp file"));
        }

        // The records sit in the direction's formatter, not in its device. A missing direction and
        // a formatter of another type both end up as null here.
        auto* pCollector = pStore ? dynamic_cast<FormatterCollector*>(pStore->formatter.get()) : nullptr;
        if (pCollector == nullptr)
        {
            PutOwnText(tags.LogError, std::string("Unable to find memory record store"));
            return 0;
        }
        std::vector<LogRecord> records = pCollector->TakeRecords();
        PutOwnText(tags.LogInfo, fmt::format("--- going to copy {} records from default log config ---", records.size()));
        for (auto& rec : records)
        {
            // "R.Net" becomes "_R.Net". Only the path is changed: the record is not rebuilt, so it
            // keeps its first time, thread and trimmed text.
            rec.Path = "_" + rec.Path;
            PutRecord(rec);
        }
        PutOwnText(tags.LogInfo, fmt::format("--- {} records are copied from default log config ---", records.size()));
        return records.size();
    }
}
