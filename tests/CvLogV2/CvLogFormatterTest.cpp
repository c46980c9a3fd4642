/*
 * Compares formatted text character by character against a record with fixed time, thread and
 * path. The CSV and quick formatters turn a record into a line, while the collector returns an
 * empty string and keeps the record until TakeRecords hands the stored ones over.
 */
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"

using namespace CvLogV2;
using namespace CvLogTest;
namespace pt = boost::posix_time;

namespace
{
    // The 45999 microseconds tell cutting from rounding: the expected text is .045, not .046.
    LogRecord Rec(const std::wstring& text, const std::string& path = "R", const std::string& threadName = "main")
    {
        LogRecord r(GetLogRoot(), 6, "LogInfo", false, path, text);
        r.Time = pt::ptime(boost::gregorian::date(2023, 12, 11), pt::time_duration(14, 3, 7) + pt::microseconds(45999));
        r.ThreadId = 4321;
        r.ThreadName = threadName;
        return r;
    }
}

TEST(CvLogFormatter, CsvLine)
{
    CsvFormatter f;
    EXPECT_EQ(f.Format(Rec(L"New log levels set:\nx = Off")),
              L"14:03:07.045 12/11|main [4321]| [R] | [LogInfo] |New log levels set:\n||||x = Off");
    // The fixed columns before the text take 49 characters. A run of line breaks collapses into
    // one, and each continued line starts with four separators so that its text stays in the data
    // column.
    EXPECT_EQ(f.Format(Rec(L"a\r\n\r\nb")).substr(49), L"a\n||||b");
    EXPECT_EQ(f.Format(Rec(L"\n")).substr(49), L"\n||||");
    // Without a thread name the bare id is shown, with no brackets.
    EXPECT_EQ(f.Format(Rec(L"x", "R", "")), L"14:03:07.045 12/11|4321| [R] | [LogInfo] |x");
    EXPECT_EQ(f.Header(), L"time|thread|path|tag|data");
}

TEST(CvLogFormatter, TimeText)
{
    std::wstring out;
    AppendTimeText(out, pt::ptime(boost::gregorian::date(2024, 3, 2), pt::time_duration(9, 5, 3) + pt::microseconds(7)));
    EXPECT_EQ(out, L"09:05:03.000 03/02");
}

TEST(CvLogFormatter, QuickLine)
{
    QuickFormatter f;
    EXPECT_EQ(f.Format(Rec(L"New log levels set:")),
              L"14:03:07.045 12/11 [R                 ] [LogInfo ] New log levels set:");
    std::string longPath = "R.Abcdefghijklmnopqrstuvw";
    ASSERT_EQ(longPath.size(), 25u);
    // A path longer than its column is printed whole, not cut; short paths and tags are padded
    // with spaces.
    EXPECT_EQ(f.Format(Rec(L"t", longPath)), L"14:03:07.045 12/11 [R.Abcdefghijklmnopqrstuvw] [LogInfo ] t");
}

TEST(CvLogFormatter, Collector)
{
    FormatterCollector c;
    EXPECT_EQ(c.Info(), L"stored 0 record(s)");
    EXPECT_EQ(c.Format(Rec(L"a")), L"");
    c.Format(Rec(L"b"));
    EXPECT_EQ(c.Info(), L"stored 2 record(s)");
    auto recs = c.TakeRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].Text, L"b");
    EXPECT_EQ(c.Count(), 0u);
}
