/*
 * Turns log records into lines of text, or keeps them for later. The CSV and quick formatters
 * share one scheme: size a string for the worst case, let small writers fill it through a moving
 * pointer that they return, then cut the string to the length used. The writers check no bounds,
 * so the size estimate must grow with anything added to a line. The calendar day is cached per
 * thread, which lets threads format times without a lock.
 */
#include "CvLogV2/CvLogFormattersV2.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogNodeV2.h"

namespace CvLogV2
{
    namespace
    {
        // Writers over a buffer that the caller sized for the worst case.
        inline wchar_t* PutDigits(wchar_t* p, unsigned value, int width)
        {
            // An unsigned 32-bit value has at most 10 digits, and the do-while makes 0 give one
            // digit. Digits come out lowest first and are copied back in reverse; 7 with width 3
            // becomes "007", and 1234 stays "1234".
            wchar_t tmp[12];
            int n = 0;
            do
            {
                tmp[n++] = static_cast<wchar_t>(L'0' + value % 10);
                value /= 10;
            } while (value != 0);
            for (int i = n; i < width; ++i) *p++ = L'0';
            while (n > 0) *p++ = tmp[--n];
            return p;
        }

        // Writes just the last two digits, so 5 gives "05" and 123 gives "23".
        inline wchar_t* Put2(wchar_t* p, unsigned v)
        {
            *p++ = static_cast<wchar_t>(L'0' + v / 10 % 10);
            *p++ = static_cast<wchar_t>(L'0' + v % 10);
            return p;
        }

        template <std::size_t N>
        inline wchar_t* PutLit(wchar_t* p, const wchar_t (&lit)[N])
        {
            // N counts the closing zero of the literal, which must not be copied.
            for (std::size_t i = 0; i + 1 < N; ++i) *p++ = lit[i];
            return p;
        }

        bool IsAscii(const std::string& s)
        {
            for (char ch : s)
                if (static_cast<unsigned char>(ch) >= 0x80) return false;
            return true;
        }

        // Narrow names widened; non-ASCII through the code page (never longer than the bytes).
        inline wchar_t* PutNarrow(wchar_t* p, const std::string& s)
        {
            if (IsAscii(s))
            {
                for (char ch : s) *p++ = static_cast<wchar_t>(ch);
                return p;
            }
            std::wstring w = detail::WidenLocale(s);
            for (wchar_t c : w) *p++ = c;
            return p;
        }

        inline wchar_t* PutThreadText(wchar_t* p, const LogRecord& rec)
        {
            // Thread 42 appears as "42" without a name and as "main [42]" with the name "main".
            if (rec.ThreadName.empty()) return PutDigits(p, rec.ThreadId, 1);
            p = PutNarrow(p, rec.ThreadName);
            p = PutLit(p, L" [");
            p = PutDigits(p, rec.ThreadId, 1);
            return PutLit(p, L"]");
        }

        // Pads but does not cut: "ab" with width 8 gets six spaces, and a longer name shifts what
        // follows.
        inline wchar_t* PutPadded(wchar_t* p, const std::string& s, std::size_t width)
        {
            wchar_t* start = p;
            p = PutNarrow(p, s);
            while (static_cast<std::size_t>(p - start) < width) *p++ = L' ';
            return p;
        }

        // Room for the time text, the thread text, the two names and the separators.
        std::size_t PrefixRoom(const LogRecord& rec)
        {
            // The fixed 64 covers 18 characters of time, up to 10 of thread number and the
            // separators. In the CSV line these come to 18 + 10 + 15 = 43.
            return 64 + rec.ThreadName.size() + rec.Path.size() + rec.TagName.size();
        }

        // Month and day of the last day seen: the calendar conversion is costly.
        struct DayCache
        {
            std::int64_t dayNumber = 0;
            unsigned month = 0;
            unsigned day = 0;
        };

        inline wchar_t* PutTime(wchar_t* p, const boost::posix_time::ptime& time, DayCache& cache)
        {
            if (time.is_special()) return PutLit(p, L"--:--:--.--- --/--");
            // ptime::date() goes through the calendar both ways; the day is taken from the
            // tick count and the calendar asked only when it changes.
            static const boost::posix_time::ptime c_epoch(boost::gregorian::date(1970, 1, 1));
            std::int64_t dn = (time - c_epoch).total_microseconds() / 86400000000LL;
            // Month 0 marks an empty cache; without that test, day number 0 would look like a hit
            // before anything was stored.
            if (dn != cache.dayNumber || cache.month == 0)
            {
                boost::gregorian::date d = time.date();
                cache.dayNumber = dn;
                cache.month = d.month().as_number();
                cache.day = d.day().as_number();
            }
            boost::posix_time::time_duration tod = time.time_of_day();
            p = Put2(p, static_cast<unsigned>(tod.hours()));
            *p++ = L':';
            p = Put2(p, static_cast<unsigned>(tod.minutes()));
            *p++ = L':';
            p = Put2(p, static_cast<unsigned>(tod.seconds()));
            *p++ = L'.';
            // With microsecond ticks, 45678 ticks give 45678 * 1000 / 1000000 = 45, written as
            // "045".
            long long ms = tod.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second();
            p = PutDigits(p, static_cast<unsigned>(ms), 3);
            *p++ = L' ';
            p = Put2(p, cache.month);
            *p++ = L'/';
            return Put2(p, cache.day);
        }

        thread_local DayCache t_dayCache;
    }

    void AppendTimeText(std::wstring& out, const boost::posix_time::ptime& time)
    {
        // Both forms PutTime can write are 18 characters long, so they fit.
        wchar_t buf[32];
        wchar_t* end = PutTime(buf, time, t_dayCache);
        out.append(buf, static_cast<std::size_t>(end - buf));
    }

    std::wstring CsvFormatter::Format(const LogRecord& rec)
    {
        const std::wstring& t = rec.Text;
        // A line break costs at most five characters ("\n||||") per input character.
        std::size_t breaks = 0;
        for (wchar_t c : t)
            if (c == L'\n' || c == L'\r') ++breaks;
        std::wstring out;
        // One character per line break is already in t.size(), hence 4 more for each.
        out.resize(PrefixRoom(rec) + t.size() + breaks * 4);
        wchar_t* const begin = out.data();
        wchar_t* p = PutTime(begin, rec.Time, t_dayCache);
        *p++ = L'|';
        p = PutThreadText(p, rec);
        p = PutLit(p, L"| [");
        p = PutNarrow(p, rec.Path);
        p = PutLit(p, L"] | [");
        p = PutNarrow(p, rec.TagName);
        p = PutLit(p, L"] |");
        const wchar_t* s = t.data();
        const wchar_t* const e = s + t.size();
        // A run of breaks becomes a single one: "a\r\n\r\nb" gives "a\n||||b". The four bars leave
        // time, thread, path and tag empty, so the rest stays in the data column.
        while (s != e)
        {
            if (*s == L'\r' || *s == L'\n')
            {
                while (s != e && (*s == L'\r' || *s == L'\n')) ++s;
                p = PutLit(p, L"\n||||");
                continue;
            }
            *p++ = *s++;
        }
        out.resize(static_cast<std::size_t>(p - begin));
        return out;
    }

    std::wstring CsvFormatter::Header() const
    {
        return L"time|thread|path|tag|data";
    }

    std::wstring QuickFormatter::Format(const LogRecord& rec)
    {
        std::wstring out;
        // The 26 is the padding of both names, 18 + 8, needed in full when they are empty.
        out.resize(PrefixRoom(rec) + 26 + rec.Text.size());
        wchar_t* const begin = out.data();
        wchar_t* p = PutTime(begin, rec.Time, t_dayCache);
        p = PutLit(p, L" [");
        p = PutPadded(p, rec.Path, 18);
        p = PutLit(p, L"] [");
        p = PutPadded(p, rec.TagName, 8);
        p = PutLit(p, L"] ");
        for (wchar_t c : rec.Text) *p++ = c;
        out.resize(static_cast<std::size_t>(p - begin));
        return out;
    }

    std::wstring FormatterCollector::Format(const LogRecord& rec)
    {
        m_records.push_back(rec);
        return {};
    }

    std::wstring FormatterCollector::Info() const
    {
        return fmt::format(L"stored {} record(s)", m_records.size());
    }

    std::vector<LogRecord> FormatterCollector::TakeRecords()
    {
        std::vector<LogRecord> res;
        // The swap hands over the whole list without copying records and leaves the collector
        // empty.
        res.swap(m_records);
        return res;
    }

    std::shared_ptr<IFormatter> CreateCsvFormatter()
    {
        return std::make_shared<CsvFormatter>();
    }

    std::shared_ptr<IFormatter> CreateQuickFormatter()
    {
        return std::make_shared<QuickFormatter>();
    }
}
