#pragma once

// The CSV and quick formatters and the record collector.

#include <memory>
#include <string>
#include <vector>

#include "CvLogV2/CvLogDirectionsV2.h"

namespace CvLogV2
{
    // "HH:MM:SS.mmm MM/DD" of a record's time, appended.
    void AppendTimeText(std::wstring& out, const boost::posix_time::ptime& time);

    class CsvFormatter : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& rec) override;
        std::wstring Header() const override;
    };

    class QuickFormatter : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& rec) override;
    };

    // Keeps a copy of every record; its list is given up whole to the log set-up.
    class FormatterCollector : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& rec) override;
        std::wstring Info() const override;

        std::size_t Count() const { return m_records.size(); }
        const std::vector<LogRecord>& Records() const { return m_records; }
        // Call under the log root's mutex (LogRoot::ReplayDefaultConfig does).
        std::vector<LogRecord> TakeRecords();

    private:
        std::vector<LogRecord> m_records;
    };

    std::shared_ptr<IFormatter> CreateCsvFormatter();
    std::shared_ptr<IFormatter> CreateQuickFormatter();
}
