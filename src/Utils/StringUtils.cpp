/*
 * Stateless helpers that convert, change case, trim, pad, split and format text. They return new
 * strings, except the two-argument StringUpCase and Split, which write into a string or vector
 * supplied by the caller. The case helpers differ in reach: StringUpCase touches ASCII letters
 * only, whereas the wide versions follow the C locale.
 */
#include "Utils/StringUtils.h"

#include <cstdint>
#include <cwctype>
#include <sstream>

#include <QString>
#include <QTextCodec>
#include <boost/algorithm/string/predicate.hpp>

#include "ESS/Assert.h"

namespace Utils
{
    std::string UnicodeToCp1251(const QString& s)
    {
        QTextCodec* pC = QTextCodec::codecForName("Windows-1251");
        ESS_ASSERT(pC != 0);
        QByteArray bytes = pC->fromUnicode(s);
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    std::string ThreadIdToString(unsigned int id)
    {
        std::ostringstream ss;
        ss << id;
        return ss.str();
    }

    // Bytes from 0x80 up are copied unchanged and make the result false, so UTF-8 sequences
    // survive. The output is written by index and must already have the input's size.
    bool StringUpCase(const std::string& in, std::string& out)
    {
        ESS_ASSERT(in.size() == out.size());
        bool allAscii = true;
        for (std::size_t i = 0; i < in.size(); ++i)
        {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (c >= 0x80) allAscii = false;
            out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : in[i];
        }
        return allAscii;
    }

    std::string StringUpCase(const std::string& in, bool* allAscii)
    {
        std::string out(in.size(), '\0');
        bool res = StringUpCase(in, out);
        if (allAscii != nullptr) *allAscii = res;
        return out;
    }

    // Maps one wchar_t at a time, so the length stays the same and mappings to several characters
    // are not possible.
    std::wstring ToLower(const std::wstring& s)
    {
        std::wstring res(s);
        for (auto& c : res) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return res;
    }

    std::wstring ToUpper(const std::wstring& s)
    {
        std::wstring res(s);
        for (auto& c : res) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        return res;
    }

    std::string Trim(const std::string& s)
    {
        static const char* const blanks = " \n\r\t";
        auto first = s.find_first_not_of(blanks);
        // An empty or all-blank text must leave here, since substr throws when it starts at npos.
        // For "  ab " first is 2 and last is 3, giving length 2.
        if (first == std::string::npos) return {};
        auto last = s.find_last_not_of(blanks);
        return s.substr(first, last - first + 1);
    }

    std::string PadLeft(const std::string& s, int width, char fill)
    {
        // The size is cast to int so that a text longer than width gives a negative n and is
        // returned whole, not cut.
        int n = width - static_cast<int>(s.size());
        return n > 0 ? std::string(static_cast<std::size_t>(n), fill) + s : s;
    }

    std::string PadRight(const std::string& s, int width, char fill)
    {
        int n = width - static_cast<int>(s.size());
        return n > 0 ? s + std::string(static_cast<std::size_t>(n), fill) : s;
    }

    bool StartsWithNoCase(const std::string& s, const std::string& prefix)
    {
        if (s.size() < prefix.size()) return false;
        return boost::algorithm::iequals(s.substr(0, prefix.size()), prefix);
    }

    // Appends to the vector without clearing it and drops empty parts. The result is the vector's
    // total size, earlier entries included: "a,,b" added to one existing entry returns 3.
    unsigned int Split(std::vector<std::string>& out, const std::string& text, const std::string& delim)
    {
        // An empty delimiter would match at pos every time without advancing it, and the loop
        // would never end.
        ESS_ASSERT(!delim.empty());
        std::size_t pos = 0;
        while (true)
        {
            std::size_t next = text.find(delim, pos);
            std::string part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (!part.empty()) out.push_back(part);
            if (next == std::string::npos) break;
            pos = next + delim.size();
        }
        return static_cast<unsigned int>(out.size());
    }

    QString SizeToString(long long size, int base, int precision, const QString& pattern)
    {
        // Each arg() fills the lowest-numbered place marker left, so the pattern needs one for the
        // number and a later one for the unit, which is empty below base.
        if (size < base) return pattern.arg(size).arg(QString());
        static const char units[] = "KMGTP";
        long long divisor = base;
        int index = 0;
        // With base 1024, 5000000 / 1024 = 4882 moves on to M, where the quotient 4 stops the
        // loop; precision 2 prints 4.77. The index limit keeps larger sizes at P.
        while (size / divisor >= base && index < 4)
        {
            divisor *= base;
            ++index;
        }
        return pattern.arg(QString::number(static_cast<double>(size) / static_cast<double>(divisor), 'f', precision))
            .arg(QString(QChar(units[index])));
    }
}
