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
    namespace
    {
        // The system code page is UTF-8 here, whatever locale the process was started with.
        QTextCodec* LocaleCodec()
        {
            static QTextCodec* pC = QTextCodec::codecForName("UTF-8");
            return pC;
        }

        // Qt takes a leading U+FEFF for a byte order mark and drops it when it reads UTF-8 or
        // UCS-4. In our strings it is text like any other: a round trip must keep it, and a
        // wide text of nothing but U+FEFF must not encode to nothing.
        const QChar c_bom(0xFEFF);
        const char c_utf8Bom[] = "\xEF\xBB\xBF";

        template <class Decode>
        QString FromUtf8Bytes(const std::string& s, Decode decode)
        {
            QString res;
            std::size_t pos = 0;
            while (s.compare(pos, 3, c_utf8Bom) == 0)
            {
                res += c_bom;
                pos += 3;
            }
            return res + decode(s.data() + pos, static_cast<int>(s.size() - pos));
        }

        QString FromWide(const std::wstring& s)
        {
            std::size_t n = 0;
            while (n < s.size() && s[n] == static_cast<wchar_t>(c_bom.unicode())) ++n;
            return QString(static_cast<int>(n), c_bom) + QString::fromStdWString(s.substr(n));
        }
    }

    std::wstring LocaleStringToUnicode(const std::string& s)
    {
        QTextCodec* pC = LocaleCodec();
        ESS_ASSERT(pC != 0);
        return FromUtf8Bytes(s, [pC](const char* p, int n) { return pC->toUnicode(p, n); }).toStdWString();
    }

    std::string UnicodeToLocaleString(const std::wstring& s)
    {
        if (s.empty()) return {};
        QTextCodec* pC = LocaleCodec();
        ESS_ASSERT(pC != 0);
        QByteArray bytes = pC->fromUnicode(FromWide(s));
        std::string res(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        ESS_ASSERT(res.size() != 0);
        return res;
    }

    std::wstring Utf8ToUnicode(const std::string& s)
    {
        return FromUtf8Bytes(s, [](const char* p, int n) { return QString::fromUtf8(p, n); }).toStdWString();
    }

    std::string UnicodeToUtf8(const std::wstring& s)
    {
        std::string res;
        AppendUtf8(res, s);
        return res;
    }

    void AppendUtf8(std::string& out, const std::wstring& text, bool crlf)
    {
        // Sized for the worst case once, filled through a pointer, cut to the length.
        const std::size_t old = out.size();
        out.resize(old + text.size() * 4);
        char* p = out.data() + old;
        for (wchar_t wc : text)
        {
            std::uint32_t c = static_cast<std::uint32_t>(wc);
            if (c < 0x80)
            {
                if (crlf && c == '\n') *p++ = '\r';
                *p++ = static_cast<char>(c);
                continue;
            }
            if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
            if (c < 0x800)
            {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            else if (c < 0x10000)
            {
                *p++ = static_cast<char>(0xE0 | (c >> 12));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            else
            {
                *p++ = static_cast<char>(0xF0 | (c >> 18));
                *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
    }

    std::wstring AsciiToUnicode(const std::string& s)
    {
        std::wstring res;
        res.reserve(s.size());
        for (char c : s) res += static_cast<wchar_t>(static_cast<unsigned char>(c));
        return res;
    }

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
        if (first == std::string::npos) return {};
        auto last = s.find_last_not_of(blanks);
        return s.substr(first, last - first + 1);
    }

    std::string PadLeft(const std::string& s, int width, char fill)
    {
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

    unsigned int Split(std::vector<std::string>& out, const std::string& text, const std::string& delim)
    {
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
        if (size < base) return pattern.arg(size).arg(QString());
        static const char units[] = "KMGTP";
        long long divisor = base;
        int index = 0;
        while (size / divisor >= base && index < 4)
        {
            divisor *= base;
            ++index;
        }
        return pattern.arg(QString::number(static_cast<double>(size) / static_cast<double>(divisor), 'f', precision))
            .arg(QString(QChar(units[index])));
    }
}
